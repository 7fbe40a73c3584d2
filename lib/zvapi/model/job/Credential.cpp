/*
 * Maps the routed credential fields to their members in one table built on first use; the token
 * pointers stay out.
 */
#include "zvapi/model/job/Credential.h"

const FieldTable<Credential>& Credential::fields() {
    static const FieldTable<Credential> t = {
        {ZV_CredentialUserName, &Credential::uname},
        {ZV_CredentialUid, &Credential::uid},
        {ZV_CredentialGroupName, &Credential::gname},
        {ZV_CredentialGid, &Credential::gid},
        {ZV_CredentialDcePrincipal, &Credential::dcePrincipal},
    };
    return t;
}
