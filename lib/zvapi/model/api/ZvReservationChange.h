// The change (124) and remove (125) reservation requests of the public
// command interface, with their parameter records.
#pragma once

class ZvError;

// One change of zv_change_reservation: a kind (the command's change
// codes, 0 to 26) and its data (an int, a text or a null-terminated array
// of texts, as the kind says).
struct ZV_change_res_entry {
    int kind = 0;
    void* data = nullptr;
};
// The most change entries one request carries.
constexpr int ZV_CHANGE_RES_MAX_ENTRIES = 255;

// The remove-reservation parameter record (zv_init_remove_reservation_param
// empties it).
struct ZV_remove_reservation_param {
    char** ID = nullptr;           // identifiers, or "all" alone
    char** user_list = nullptr;
    char** group_list = nullptr;
    char** host_list = nullptr;
    char** bg_bp_list = nullptr;   // base partitions
    char* begin_time = nullptr;    // "[mm/dd[/[cc]yy] ]HH:MM"
    char* end_time = nullptr;
};

// 0 success, or a negative reservation result code (-5 when the request
// could not be delivered or answered, -18 for changes the library cannot
// carry).
int zv_change_reservation(int version, ZvError** err, char** id, ZV_change_res_entry** changes);
int zv_init_remove_reservation_param(int version, ZV_remove_reservation_param* param);
int zv_remove_reservation_xtnd(int version, ZvError** err, ZV_remove_reservation_param* param);
