// Listing columns.
#pragma once

#include <cstdint>

#include "zvapi/core/String.h"

// One column of a listing. Width above 0: fixed, longer values are cut;
// below 0: minimum of its magnitude, values are never cut; 0: no width.
struct DISPLAY_RECORD {
    const char* header;   // default heading text (not owned)
    int32_t set;          // catalogue set of the heading
    int32_t number;       // message number of the heading
    int32_t width;
};

void set_disp_rec(DISPLAY_RECORD* rec, const char* header, int set, int number, int width);
// The value formatted to the column's width (left-justified unless `right`).
void print_with_width(string& out, DISPLAY_RECORD* rec, const char* value, int right);
// The piece repeated |width| times, at least once.
void print_separator(string& out, DISPLAY_RECORD* rec, const char* piece);
// Widens the column to the value's length, keeping the width's sign.
void resize_disp_rec(DISPLAY_RECORD* rec, const char* value);
