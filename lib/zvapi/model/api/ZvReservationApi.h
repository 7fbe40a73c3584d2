// The reservation side of the public command interface: the make request
// (123) and the bind request (126), their parameter records, and the time
// and identifier helpers the reservation commands share.
#pragma once

#include <cstdint>

class ZvError;

// The make-reservation parameter record (zv_init_reservation_param fills
// the defaults; zv_make_reservation fills ID on success).
struct ZV_reservation_param {
    char** ID = nullptr;           // output: the new reservation's identifier first
    char* start_time = nullptr;    // "[mm/dd[/[cc]yy] ]HH:MM"
    int duration = 0;              // minutes
    int data_type = 0;             // 4 nodes, 6 host list, 9 job step, 10 job command file, 21 c-nodes, 22 host file
    void* data = nullptr;          // int*, char** (null-terminated), or a text
    int mode = 0;                  // 1 SHARED, 2 REMOVE_ON_IDLE, 4 firm, 8 soft
    char** users = nullptr;
    char** groups = nullptr;
    char* group = nullptr;
    void* reserved = nullptr;
    char* expiration = nullptr;
    void* recurrence = nullptr;
    int provision_flag = 0;
    char* machine_type = nullptr;
};

// A converted crontab schedule: each field's values, -1 ending each list
// (minutes 0-59, hours 0-23, days of month 1-31, months 1-12, days of week
// 0-6 from Sunday), and the schedule's text. Freed with free_crontab.
struct ZV_crontab_time {
    int* minutes = nullptr;
    int* hours = nullptr;
    int* dom = nullptr;
    int* months = nullptr;
    int* dow = nullptr;
    char* text = nullptr;
};

struct ZV_bind_param {
    char** jobsteplist = nullptr;  // "[host.]jobid[.stepid]"
    char* ID = nullptr;            // null to unbind
    int unbind = 0;
    int binding_method = 0;        // 0, 4 firm, 8 soft
};

// 0, or -1 with the error filled.
int zv_init_reservation_param(int version, ZvError** err, ZV_reservation_param** param);
// 0 success, or a negative reservation result code (-5 when the request
// could not be delivered or answered).
int zv_make_reservation(int version, ZvError** err, ZV_reservation_param** param);
int zv_bind(int version, ZvError** err, ZV_bind_param** param);

// A one-time time "[mm/dd[/[cc]yy] ]HH:MM" (local time) as seconds since
// the epoch; negative when the text is not such a time.
int64_t cvt_dateTime_to_utc(const char* text);
// 0 one-time form, positive recurring (crontab) form, negative neither.
int isRecurringReservation(const char* word);
// Splits a recurring start word "minute hour day_of_month month day_of_week
// [first-occurrence time]" into the schedule and the first-occurrence time
// (empty when none; both heap texts the caller frees). 0, or -1 when the
// word holds fewer than five fields.
int parseCmdTimeInput(const char* word, char** schedule, char** first);
// The schedule of a crontab text; *err is nonzero (and the result's first
// list null) when the text is not a schedule.
ZV_crontab_time* cvt_string_to_crontab(const char* text, int* err);
void free_crontab(ZV_crontab_time* c);
// 0 when the one-time time `first` is a start the schedule gives.
int compareFirstOccurrence(const char* first, const ZV_crontab_time* c);
// Completes "[host.]rid[.r[.oid]]" with the local host and ".r"; the type:
// 1 a reservation, 3 one occurrence, 4 not valid.
int parseReservationIdType(const char* id);
char* formFullRid(const char* id, const char* local_host);
