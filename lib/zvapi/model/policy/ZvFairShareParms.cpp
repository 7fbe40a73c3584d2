/*
 * Maps the members of a fair-share order to their specification codes and writes them to the log,
 * together with the user name inherited from the base class.
 */
#include "zvapi/model/policy/ZvFairShareParms.h"

#include "zvapi/core/Log.h"
#include "zvapi/model/policy/PolicySpecs.h"

int ZvFairShareParms::sub_type() const { return ZV_KIND_FAIRSHARE_PARMS; }

const FieldTable<ZvFairShareParms>& ZvFairShareParms::fields() {
    typedef ZvFairShareParms P;
    static const FieldTable<ZvFairShareParms> t = {
        {ZV_FairShareOperation, &P::operation},
        {ZV_FairShareSaveDirGiven, &P::savedir_given},
        {ZV_FairShareSaveDir, &P::savedir},
        {ZV_FairShareFileName, &P::file_name},
        {ZV_FairShareFileNameGiven, &P::file_name_given},
    };
    return t;
}

// The strings go through c_str() because the format takes plain C strings; the operation appears
// as its number, 1 for a save.
void ZvFairShareParms::printData() const {
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: ZvFairShareParms: user=%s, operation=%d, savedir_given=%d, savedir=%s, file_name_given=%d, "
             "file_name=%s\n",
             user_name.c_str(), operation, savedir_given, savedir.c_str(), file_name_given, file_name.c_str());
}
