#include "commands/lib/Clusters.h"

#include <cstdlib>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"

namespace {

void add_once(SimpleVector<string>& list, const string& name) {
    if (!list.find(name)) list.insert(name);
}

bool is_cluster(const ZvStanza* s) { return !s->is_builtin() && s->name() != "default"; }

}  // namespace

void GetClusters(char*** cursor, const ZvConfig* config, SimpleVector<string>& list) {
    if (!cursor || !*cursor) return;
    while (**cursor && (**cursor)[0] != '-') {
        string name(**cursor);
        name.strip();
        if (name == "any") {
            dprintfx(1, "The reserved word \"%1$s\" is not a valid value for -X for this command.\n", "any");
            std::exit(1);
        }
        if (name == "all")
            AddAllClusters(config, list);
        else
            add_once(list, name);
        ++*cursor;
    }
}

const ZvStanza* LocalClusterStanza(const ZvConfig* config) { return config ? config->local_cluster() : nullptr; }

void AddAllClusters(const ZvConfig* config, SimpleVector<string>& list) {
    const ZvStanza* local = LocalClusterStanza(config);
    if (!local) return;
    add_once(list, local->name());
    for (const ZvStanza* s : config->stanzas(STANZA_CLUSTER)) {
        if (s == local || !is_cluster(s) || s->get_bool("local")) continue;
        if (!s->get_list("inbound_hosts").empty() && !s->get_list("outbound_hosts").empty())
            add_once(list, s->name());
    }
}
