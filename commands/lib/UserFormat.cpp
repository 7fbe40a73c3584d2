#include "commands/lib/UserFormat.h"

#include "commands/lib/CmdMessages.h"
#include "zvapi/core/Log.h"

int GetUserFormatList(char*** cursor, int* codes, int capacity, int* count) {
    *count = 0;
    if (!cursor || !*cursor || !**cursor) return -1;
    if (capacity < 0) capacity = 0;

    int result = 0;
    int stored = 0;
    while (**cursor && (**cursor)[0] == '%') {
        int code = -1;
        int rc = CheckUserFormat(**cursor + 1, codes, stored, &code);
        if (stored < capacity)
            codes[stored++] = code;
        else
            result = -1;   // no room: refused even when the keyword is good
        if (rc == -1) {
            dprintfx(0x83, 15, 88,
                     "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                     MyName);
            result = -1;
        } else if (rc == -2) {
            dprintfx(0x83, 15, 85,
                     "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
                     MyName);
            result = -1;
        }
        ++*cursor;
    }
    *count = stored;
    return result;
}
