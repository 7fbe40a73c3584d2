// The common start of a command: the ASCII check of the arguments, the help
// pass over "?Hv" and the version line.
#pragma once

// Prints 2512-297 and ends with 1 when an argument is not ASCII text.
void check_command_line(int argc, char** argv);

// The first of -?, -H and -v on the command line ('?', 'H' or 'v'), or 0
// when none is given. Other letters and words are passed over.
char help_pass(int argc, char** argv);

// The version line "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d" (set 1, number 1).
// A null version or date gives the commands' common ones.
void print_version(const char* name, const char* version = nullptr, const char* date = nullptr);
