// The request table: request number -> name and run function.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "zvapi/core/String.h"

class Machine;
class ZvStream;

using TransActionRun = int (*)(ZvStream& s, Machine* m, void* arg);

struct CommandTableEntry {
    string name;
    TransActionRun run = nullptr;
    void* arg = nullptr;
    // The largest record the request may send, bytes (0: MAX_REQUEST_SIZE).
    int64_t max_record = 0;
};

class CommandTable {
public:
    explicit CommandTable(int size);
    int size() const { return static_cast<int>(slots_.size()); }
    // Fills one slot; -1 for a number outside the table.
    int set(int number, const char* name, TransActionRun run, void* arg = nullptr);
    // Sets a slot's largest record; -1 for a number outside the table.
    int set_max_record(int number, int64_t bytes);
    // The slot of a number, or null outside the table.
    const CommandTableEntry* get(int number) const;

    // The table the process dispatches with (not owned here).
    static void install(CommandTable* t);
    static CommandTable* installed();
    // The name of a number in the installed table; the number as text when
    // it has none.
    static string name_of(int number);

private:
    std::vector<CommandTableEntry> slots_;
};
