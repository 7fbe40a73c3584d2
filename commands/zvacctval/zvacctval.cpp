// zvacctval: answers by its exit status whether the requested account (the
// third argument) is one of the allowed accounts (the fourth and later).
// The first two arguments are not looked at. "-v" as the only argument
// prints the version line; anywhere else every argument is data, so an
// account that begins with "-v" is compared like any other.
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdPrinters.h"
#include "commands/lib/CmdStart.h"
#include "zvapi/core/String.h"

int main(int argc, char** argv) {
    MyName = "zvacctval";
    CommandPrinters printers;
    printers.init(MyName);
    printers.use_null();

    if (argc == 2 && std::strncmp(argv[1], "-v", 2) == 0) {
        printers.use_out();
        print_version(MyName);
        printers.release();
        return 0;
    }
    int rc = -1;
    if (argc > 4) {
        for (int i = 4; i < argc; ++i)
            if (strcmpx(argv[3], argv[i]) == 0) {
                rc = 0;
                break;
            }
    }
    printers.release();
    std::exit(rc);
}
