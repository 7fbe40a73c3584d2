// The daemon's own context for records that are never routed (the reject
// queue's entries derive from it): nothing to encode, fetch or insert.
#pragma once

#include "zvapi/net/Context.h"

class cmContext : public Context {
public:
    cmContext() = default;
    ~cmContext() override = default;

    int encode(ZvStream& s) override;
    Element* fetch(ZV_Specification spec) override;
    Element* fetch(const char* name) override;
    int insert(ZV_Specification spec, Element* e) override;
};
