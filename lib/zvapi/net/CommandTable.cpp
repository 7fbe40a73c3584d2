/*
 * Maps request numbers to slots in a vector whose size is fixed at construction, and keeps one
 * process-wide pointer to the table in use. Only that pointer is atomic, so a table is to be
 * filled before install publishes it to other threads.
 */
#include "zvapi/net/CommandTable.h"

#include <atomic>

namespace {
std::atomic<CommandTable*> installed_table{nullptr};
}

CommandTable::CommandTable(int size) : slots_(size > 0 ? static_cast<size_t>(size) : 0) {}

int CommandTable::set(int number, const char* name, TransActionRun run, void* arg) {
    if (number < 0 || number >= size()) return -1;
    // With an empty name, name_of falls back to the number.
    slots_[number].name = name ? name : "";
    slots_[number].run = run;
    slots_[number].arg = arg;
    return 0;
}

int CommandTable::set_max_record(int number, int64_t bytes) {
    if (number < 0 || number >= size()) return -1;
    slots_[number].max_record = bytes > 0 ? bytes : 0;
    return 0;
}

const CommandTableEntry* CommandTable::get(int number) const {
    if (number < 0 || number >= size()) return nullptr;
    return &slots_[number];
}

void CommandTable::install(CommandTable* t) { installed_table.store(t); }
CommandTable* CommandTable::installed() { return installed_table.load(); }

string CommandTable::name_of(int number) {
    CommandTable* t = installed_table.load();
    const CommandTableEntry* e = t ? t->get(number) : nullptr;
    if (e && !e->name.empty()) return e->name;
    return string(number);
}
