#include "commands/lib/Clusters.h"

#include <cstdlib>

#include "zvapi/core/Log.h"

namespace {

void add_once(SimpleVector<string>& list, const string& name) {
    if (!list.find(name)) list.insert(name);
}

}  // namespace

void GetClusters(char*** cursor, const ZvCluster* local, SimpleVector<string>& list) {
    if (!cursor || !*cursor) return;
    while (**cursor && (**cursor)[0] != '-') {
        string name(**cursor);
        name.strip();
        if (name == "any") {
            dprintfx(1, "The reserved word \"%1$s\" is not a valid value for -X for this command.\n", "any");
            std::exit(1);
        }
        if (name == "all")
            AddAllClusters(local, list);
        else
            add_once(list, name);
        ++*cursor;
    }
}

void AddAllClusters(const ZvCluster* local, SimpleVector<string>& list) {
    // Outside a multicluster configuration "all" adds nothing.
    (void)local;
    (void)list;
}
