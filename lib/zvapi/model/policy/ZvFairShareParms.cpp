#include "zvapi/model/policy/ZvFairShareParms.h"

#include "zvapi/core/Log.h"
#include "zvapi/model/policy/PolicySpecs.h"

ZvFairShareParms::ZvFairShareParms(int kind) : CmdParms(kind) {}

int ZvFairShareParms::sub_type() const { return ZV_KIND_FAIRSHARE_PARMS; }

int ZvFairShareParms::encode(ZvStream& s) {
    if (!CmdParms::encode(s)) return 0;
    for (ZV_Specification c : {ZV_FairShareOperation, ZV_FairShareSaveDirGiven, ZV_FairShareSaveDir, ZV_FairShareFileName,
                               ZV_FairShareFileNameGiven})
        if (!route_variable(s, c)) return 0;
    return 1;
}

Element* ZvFairShareParms::fetch(ZV_Specification spec) {
    switch (static_cast<int>(spec)) {
    case ZV_FairShareOperation: return Element::allocate_int(operation);
    case ZV_FairShareSaveDirGiven: return Element::allocate_int(savedir_given);
    case ZV_FairShareSaveDir: return Element::allocate_string(savedir);
    case ZV_FairShareFileName: return Element::allocate_string(file_name);
    case ZV_FairShareFileNameGiven: return Element::allocate_int(file_name_given);
    default: return CmdParms::fetch(spec);
    }
}

int ZvFairShareParms::do_insert(ZV_Specification spec, Element* e) {
    switch (static_cast<int>(spec)) {
    case ZV_FairShareOperation: return take_int(e, operation);
    case ZV_FairShareSaveDirGiven: return take_int(e, savedir_given);
    case ZV_FairShareSaveDir: return take_string(e, savedir);
    case ZV_FairShareFileName: return take_string(e, file_name);
    case ZV_FairShareFileNameGiven: return take_int(e, file_name_given);
    default: return CmdParms::do_insert(spec, e);
    }
}

void ZvFairShareParms::printData() const {
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: ZvFairShareParms: user=%s, operation=%d, savedir_given=%d, savedir=%s, file_name_given=%d, "
             "file_name=%s\n",
             user_name.c_str(), operation, savedir_given, savedir.c_str(), file_name_given, file_name.c_str());
}
