// Target clusters of -X.
#pragma once

#include "util/SimpleVector.h"
#include "zvapi/core/String.h"

class ZvCluster;

// Adds the cluster names at the cursor to `list`, each once, in the order
// first given, up to a null word or one that begins with '-'. "all" stands
// for the local multicluster's own name and its remote clusters that have
// schedd hosts on both sides (nothing outside a multicluster configuration);
// "any" is refused: the message is printed and the command ends with 1.
void GetClusters(char*** cursor, const ZvCluster* local, SimpleVector<string>& list);

// The names that "all" stands for, added to `list` unless present. The
// cluster configuration carries no multicluster yet, so this adds nothing.
void AddAllClusters(const ZvCluster* local, SimpleVector<string>& list);
