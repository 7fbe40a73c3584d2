// Target clusters of -X.
//
// A configuration is a multicluster one when its administration file holds a
// cluster stanza marked "local = true": that stanza names the local cluster,
// the other cluster stanzas (but "default") are the remote clusters.
#pragma once

#include "util/SimpleVector.h"
#include "zvapi/core/String.h"

class ZvConfig;
class ZvStanza;

// Adds the cluster names at the cursor to `list`, each once, in the order
// first given, up to a null word or one that begins with '-'. "all" stands
// for the local cluster and the remote clusters that have both inbound and
// outbound hosts (nothing outside a multicluster configuration, or with a
// null configuration); "any" is refused: the message is printed and the
// command ends with 1.
void GetClusters(char*** cursor, const ZvConfig* config, SimpleVector<string>& list);

// The names that "all" stands for, added to `list` unless present.
void AddAllClusters(const ZvConfig* config, SimpleVector<string>& list);

// The local cluster's stanza of a multicluster configuration, or null.
const ZvStanza* LocalClusterStanza(const ZvConfig* config);
