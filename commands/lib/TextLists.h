// Text lists grown one entry at a time without duplicates, and the join of a
// vector of strings: null-terminated heap arrays of heap texts (malloc), as
// the argument lists are (FreeTextList frees them).
#pragma once

#include <vector>

#include "util/Vector.h"
#include "zvapi/core/String.h"

// Entries before the first null; 0 for a null array.
int size_of_list(char** list);
// A new list holding a copy of the text; null for a null text.
char** create_new_list(const char* text);
// Appends a copy of the text unless an equal one is there already; nothing
// for a null text or a null list.
void add_string_to_list(char*** list, const char* text);
// The strings joined by single blanks, as a heap text; null for a null
// vector.
char* VectorStringToChar3(const Vector<string>* v);
char* VectorStringToChar3(const std::vector<string>* v);
