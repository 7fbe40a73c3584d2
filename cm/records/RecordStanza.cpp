#include "cm/records/RecordStanza.h"

#include "zvapi/core/Log.h"

const ZvStanza* record_stanza(const string& name, int type, const char* missing) {
    if (const ZvStanza* s = ZvConfig::find_stanza(name, type)) return s;
    if (const ZvStanza* s = ZvConfig::find_stanza("default", type)) return s;
    dprintfx(D_ALWAYS, "%s", missing);
    return ZvConfig::get_stanza("default", type);
}

const ZvStanza* record_substanza(const ZvStanza* cls, const string& user, const char* missing) {
    if (cls) {
        if (const ZvStanza* s = ZvConfig::find_substanza(cls, user)) return s;
        if (const ZvStanza* s = ZvConfig::find_substanza(cls, "default")) return s;
    }
    dprintfx(D_ALWAYS, "%s", missing);
    return nullptr;
}
