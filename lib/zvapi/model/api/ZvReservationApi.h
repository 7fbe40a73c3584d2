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
// Completes "[host.]rid[.r[.oid]]" with the local host and ".r"; the type:
// 1 a reservation, 3 one occurrence, 4 not valid.
int parseReservationIdType(const char* id);
char* formFullRid(const char* id, const char* local_host);
