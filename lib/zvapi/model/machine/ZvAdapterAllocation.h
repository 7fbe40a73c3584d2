// One adapter's share of a node selection on a machine: the windows and the
// adapter memory a step would take there. Each keeps a link to the table
// that holds it (a machine allocation's table, keyed by adapter).
#pragma once

#include <cstdint>

#include "util/Hashtable.h"
#include "zvapi/model/machine/ZvAdapter.h"

class ZvAdapter_Allocation {
public:
    typedef Hashtable<ZvAdapter*, ZvAdapter_Allocation*> Table;

    // A new allocation of the adapter held by `table` (the caller files it).
    static ZvAdapter_Allocation* createAdapterAllocation(ZvAdapter* a, Table* table) {
        return new ZvAdapter_Allocation(a, table);
    }

    ZvAdapter* adapter() const { return adapter_; }
    Table* table() const { return table_; }
    void set_table(Table* t) { table_ = t; }

    int windows = 0;
    int64_t memory = 0;

private:
    ZvAdapter_Allocation(ZvAdapter* a, Table* t) : adapter_(a), table_(t) {}
    ZvAdapter* adapter_ = nullptr;
    Table* table_ = nullptr;
};
