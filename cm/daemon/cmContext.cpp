/*
 * Gives fixed answers: 0 for encode and insert, null for every fetch.
 */
#include "cm/daemon/cmContext.h"

int cmContext::encode(ZvStream&) { return 0; }

Element* cmContext::fetch(ZV_Specification) { return nullptr; }

Element* cmContext::fetch(const char*) { return nullptr; }

int cmContext::insert(ZV_Specification, Element*) { return 0; }
