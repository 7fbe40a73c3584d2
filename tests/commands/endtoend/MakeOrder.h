// The make-reservation request (123) as the command sends it: the
// parameters, then one int back.
#pragma once

#include "zvapi/net/UserRequest.h"

struct MakeOrder : looptest::UserRequest {
    explicit MakeOrder(Element* parms) : UserRequest(123, parms) {}
};
