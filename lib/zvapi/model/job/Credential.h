// The owner of a job as the schedd recorded it at submission.
#pragma once

#include <sys/types.h>

#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/net/FieldTable.h"

class Credential : public Routed<Credential> {
public:
    using DirectDecoding = Credential;  // FieldTable.h
    Credential() = default;
    int sub_type() const override { return KIND_CREDENTIAL; }
    static const FieldTable<Credential>& fields();

    string uname;
    uid_t uid = static_cast<uid_t>(-1);
    string gname;
    gid_t gid = static_cast<gid_t>(-1);
    LeanString dcePrincipal;
    // Not routed: tokens of other security services (none here).
    void* afsToken = nullptr;
    void* dceEnv = nullptr;

protected:
    const char* ref_kind() const override { return "CREDENTIAL"; }
};
