// User-chosen listing categories ("-f %jn %st ...").
#pragma once

// The command's own keyword check, defined by every command that reads
// categories: looks `keyword` (without its '%') up in its table and stores its
// code; -1 (code -1) for an unknown keyword, -2 when the code is among the
// first `nchosen` entries of `codes`, else 0.
int CheckUserFormat(char* keyword, int* codes, int nchosen, int* code);

// Reads the words at the cursor while they begin with '%', storing each
// category's code in `codes`, which has room for `capacity` codes. Prints
// 2512-296 for an unknown category and 2512-293 for a repeated one. A word
// beyond the capacity is checked but not stored, and makes the result -1.
// `count` is the number of codes stored. Returns -1 without words or after
// any refusal, else 0.
int GetUserFormatList(char*** cursor, int* codes, int capacity, int* count);
