/*
 * Looks up a named stanza or user sub-stanza, then the "default" one, and hands the result over as
 * a labelled reference.
 */
#include "cm/records/RecordStanza.h"

#include "zvapi/core/Log.h"

StanzaRef record_stanza(const string& name, int type, const char* missing, const char* label) {
    if (const ZvStanza* s = ZvConfig::find_stanza(name, type)) return StanzaRef::adopt(s, label);
    if (const ZvStanza* s = ZvConfig::find_stanza("default", type)) return StanzaRef::adopt(s, label);
    dprintfx(D_ALWAYS, "%s", missing);
    return StanzaRef::adopt(ZvConfig::get_stanza("default", type), label);
}

StanzaRef record_substanza(const ZvStanza* cls, const string& user, const char* missing, const char* label) {
    // A null class stanza skips both look-ups, so it ends in the log line and an empty reference
    // that the caller must test.
    if (cls) {
        if (const ZvStanza* s = ZvConfig::find_substanza(cls, user)) return StanzaRef::adopt(s, label);
        if (const ZvStanza* s = ZvConfig::find_substanza(cls, "default")) return StanzaRef::adopt(s, label);
    }
    dprintfx(D_ALWAYS, "%s", missing);
    return {};
}
