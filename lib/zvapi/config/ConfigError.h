// A fault found while reading a configuration or administration file.
#pragma once

#include <vector>

#include "zvapi/core/String.h"

struct ConfigError {
    string file;   // file name as given, or a label for in-memory text
    int line = 0;  // 1-based; 0 when the fault concerns no single line
    string message;

    // "file:line: message" (or "file: message" without a line).
    string text() const;
};

using ConfigErrors = std::vector<ConfigError>;

// One logical line: continuation lines are joined, the line number is
// that of the first physical line.
struct LogicalLine {
    string text;
    int line = 0;
};

// Splits `text` into logical lines. A line ending in a backslash continues
// on the next one; comment lines (first non-blank character '#') and blank
// lines are dropped. Carriage returns before a newline are ignored.
std::vector<LogicalLine> split_logical_lines(const std::string& text);

// Reads a whole file. False (with an error appended) when it cannot be read.
bool read_text_file(const string& path, std::string& out, ConfigErrors& errs);
