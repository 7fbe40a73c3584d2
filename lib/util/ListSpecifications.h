// Specification codes of the self-routing lists.
#pragma once

#include "zvapi/net/Specification.h"

// AttributedList
ZV_SPECIFICATION(AttributedListEntries, 2001);
ZV_SPECIFICATION(AttributedListDecodeMode, 2002);
ZV_SPECIFICATION(AttributedListLocate, 2003);

// ContextList
ZV_SPECIFICATION(ContextListEntries, 5001);
ZV_SPECIFICATION(ContextListDecodeMode, 5002);
// Passed to route_setting, a code goes on the stream ahead of its integer value, so both ends must
// use the same number.
ZV_SPECIFICATION(ContextListDeleteFlag, 5003);
ZV_SPECIFICATION(ContextListLocateFlag, 5004);
