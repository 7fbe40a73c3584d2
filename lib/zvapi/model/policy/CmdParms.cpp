/*
 * Gives the base parameter object its two wire fields, and has every construction ask for the
 * policy specifications to be registered first.
 */
#include "zvapi/model/policy/CmdParms.h"

#include "zvapi/model/policy/PolicySpecs.h"

CmdParms::CmdParms(int kind) : cmd_type(kind) { register_policy_specifications(); }

int CmdParms::sub_type() const { return ZV_KIND_CMD_PARMS; }

const FieldTable<CmdParms>& CmdParms::fields() {
    static const FieldTable<CmdParms> t = {
        {ZV_CmdParmsUserName, &CmdParms::user_name},
        {ZV_CmdParmsCmdType, &CmdParms::cmd_type},
    };
    return t;
}
