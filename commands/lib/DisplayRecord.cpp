#include "commands/lib/DisplayRecord.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvapi/core/Log.h"

void set_disp_rec(DISPLAY_RECORD* rec, const char* header, int set, int number, int width) {
    rec->header = header;
    rec->set = set;
    rec->number = number;
    rec->width = width;
}

void print_with_width(string& out, DISPLAY_RECORD* rec, const char* value, int right) {
    char fmt[512];
    int w = rec->width;
    const char* dash = right ? "" : "-";
    if (w > 0)
        std::snprintf(fmt, sizeof fmt, "%%%s%d.%ds", dash, w, w);
    else if (w < 0)
        std::snprintf(fmt, sizeof fmt, "%%%s%ds", dash, -w);
    else
        std::snprintf(fmt, sizeof fmt, "%%%ss", dash);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    dprintfToBuf(out, 3, fmt, value ? value : "");
#pragma GCC diagnostic pop
}

void print_separator(string& out, DISPLAY_RECORD* rec, const char* piece) {
    int n = std::abs(rec->width);
    out = piece;
    for (int i = 1; i < n; ++i) out += piece;
}

void resize_disp_rec(DISPLAY_RECORD* rec, const char* value) {
    int len = static_cast<int>(strlenx(value));
    int w = rec->width;
    if (len > std::abs(w)) rec->width = w < 0 ? -len : len;
}
