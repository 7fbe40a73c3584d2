/*
 * Builds the field tables by which a cluster's machine set and each machine's status are routed by
 * code, each table created once, on first use.
 */
#include "zvapi/model/machine/ZvClusterAttribute.h"

const FieldTable<Status>& Status::fields() {
    static const FieldTable<Status> t = {
        {ZV_StatusState, &Status::state},
    };
    return t;
}

const FieldTable<ZvClusterAttribute>& ZvClusterAttribute::fields() {
    static const FieldTable<ZvClusterAttribute> t = {
        {ZV_ClusterAttributeMachines, &ZvClusterAttribute::machines},
    };
    return t;
}

Context* ZvClusterAttribute::createNew() {
    ZvClusterAttribute* c = new ZvClusterAttribute;
    c->machines.locate = 1;
    return c;
}
