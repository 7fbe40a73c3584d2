// zvqres: lists the advance reservations the central manager holds, as a
// table (the standard listing), as blocks of labelled lines (-l) or as one
// line of "!"-separated fields per reservation (-r).
#pragma once

#include <nl_types.h>

#include <cstdint>
#include <vector>

#include "commands/lib/DisplayRecord.h"
#include "zvapi/core/String.h"
#include "zvapi/model/reservation/Reservation.h"

extern const char* cmdName;
extern nl_catd catd;
extern int query_mode;
extern int s_option, W_option, R_option, b_option, e_option;
extern string begin_time_str, end_time_str;
extern int64_t begin_time_int, end_time_int;
extern char** userlist;
extern char** grouplist;
extern char** hostlist;
extern char** basepartitionlist;
extern char** reservationlist;
extern int userlist_len, grouplist_len, hostlist_len, basepartitionlist_len, reservationlist_len;
extern std::vector<string> reservationlist_with_oid;
extern int res_rec_size;
extern int display_record_number;
constexpr int ZVQRES_COLUMNS = 6;
extern DISPLAY_RECORD dispRecs[ZVQRES_COLUMNS];

// The reservation objects of the query's answer, in order.
class ReservationCursor {
public:
    virtual ~ReservationCursor() = default;
    virtual Reservation* next() = 0;
};

// The driver (the command's main).
int ZvqresMain(int argc, char** argv);

// ---- the standard table
void init_default_disp_recs();
// mode 1 header, 2 separator, 4 rows (collected first unless -W or -R), 8
// collects the rows.
void DisplayStandardList(int mode, Reservation* first, ReservationCursor* rest);

// ---- the long and raw listings (query_mode 2 blocks, 4 raw lines)
void DisplayLongList(Reservation* first, ReservationCursor* rest);

// The short state name (standard table) or the full one.
const char* reservation_state_string(int state, bool short_form);
// The binding-method text of a mode word.
const char* binding_method_text(int mode);
// Shortens a name in place: kind 4 a host to its first component, kind 8 a
// job-step name host.job.step to its host's first component and the last
// two parts. Other kinds, and step names with fewer than two dots, stay.
void chop_domain(string& name, int kind);
// The first and last occurrence numbers of a recurring reservation that
// fall in the window [*begin, *end] (a null bound is open; with neither, the
// occurrence running now and on): the first, -1 when there is none (the
// out-arguments then untouched only for a refused window). A one-time
// reservation gives 0 and 0. The last is -2 when there is no last.
int CalculateOid(const Reservation* r, const int64_t* begin, const int64_t* end, int& first, int& last);
// The requested entry of `reservationlist_with_oid` for an identifier (its
// base, completed), taken out of the list; "" when none names it.
string take_requested_entry(const string& id);
