// The public calls of job modification (35) and of the external start (84).
#pragma once

#include <cstdint>

class ZvError;
class ZvStartParms;

// One modification: the type (1 to 21) and its value, a pointer to an int
// (types 1, 3, 6, 7, 8, 10, 12, 18), to an int64_t (type 2) or to a text
// (the rest). Type 20 takes the start date as seconds since 1970 or as
// "MM/DD/YYYY HH:MM[:SS]"; type 21 the hard and soft limits as
// "[[HH:]MM:]SS[,[[HH:]MM:]SS]" (the soft one is the hard one when not
// given).
struct ZV_MODIFY_PARM {
    int type = 0;
    void* data = nullptr;
};

// Asks the central manager to make the modification (the first record of
// the null-ended list) on the first step of the null-ended step list.
// 0 when it was made; otherwise a negative code (the central manager's
// first refusal code, or -2 not delivered, -3 a value that cannot be sent)
// and an error object in *err with the refusal's texts.
int zv_modify(int version, ZvError** err, ZV_MODIFY_PARM** parms, char** steps);

// The request of the external start: the parameters as given; the
// central manager's answer (0 started, else its negative code), or 1 when
// it could not be delivered.
int zv_start_step(ZvStartParms* parms);
