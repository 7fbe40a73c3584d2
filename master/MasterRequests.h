// The master's request table.
#pragma once

class CommandTable;

// Fills the master's 25 entries.
void fill_master_table(CommandTable& t);
