// Stanza look-ups of the records with the "default" fall-back.
#pragma once

#include "zvapi/config/ZvConfig.h"

// The stanza of `name` and `type`, else the "default" one; with neither,
// logs `missing` (always printed) and answers the built-in defaults, which
// set no limit. Held under `label`.
StanzaRef record_stanza(const string& name, int type, const char* missing, const char* label);
// The user sub-stanza of `user` in a class stanza, else its "default"
// sub-stanza; with neither, logs `missing` and answers none (no limits).
StanzaRef record_substanza(const ZvStanza* cls, const string& user, const char* missing, const char* label);
