// Short and long names of step states.
#include <cstdio>
#include <cstring>

#include "commands/zvq/Zvq.h"

namespace {

// Shared by all calls of GetStepStatus: each call overwrites the previous result, so a caller that
// needs two names must copy the first.
char activity[64];

// Copies at most 63 characters, leaving room for the terminator.
const char* put(const char* text) {
    const size_t n = strnlen(text, sizeof activity - 1);
    memcpy(activity, text, n);
    activity[n] = '\0';
    return activity;
}

// The hold texts; null when no hold bit is set.
const char* hold_text(uint32_t flags, int form) {
    const bool user = flags & ZVQ_USER_HOLD;
    const bool move = flags & ZVQ_MOVEJOB_HOLD;
    // A move-job hold counts as a system hold even without the system bit. User plus move gives
    // "HS" in the short form and "User & System Hold (Move Job)" in the long one.
    const bool sys = (flags & ZVQ_SYSTEM_HOLD) || move;
    if (user && sys) return form == 1 ? (move ? "User & System Hold (Move Job)" : "User & System Hold") : "HS";
    if (user) return form == 1 ? "User Hold" : "H";
    if (sys) return form == 1 ? (move ? "System Hold (MoveJob)" : "System Hold") : "S";
    return nullptr;
}

}  // namespace

// Form 1 selects the long name, any other value the short code. Both flag pointers may be null, as
// may preempt_detail, which then counts as empty.
const char* GetStepStatus(int state, uint32_t flags, int form, int* running_like, int* idle_like,
                          const char* preempt_detail) {
    int rl = 0, il = 0;
    const bool lng = form == 1;
    const char* detail = preempt_detail ? preempt_detail : "";
    const char* r = nullptr;
    switch (state) {
    case 0:
    case 15:
        // Set before the hold test: a held step in state 0 or 15 shows its hold text but still
        // counts as idle-like.
        il = 1;
        r = hold_text(flags, form);
        if (!r) r = lng ? "Idle" : "I";
        break;
    case 1: rl = 1; r = lng ? "Pending" : "P"; break;
    case 2: rl = 1; r = lng ? "Starting" : "ST"; break;
    case 3:
        rl = 1;
        // Checkpointing changes the name only; the step stays running-like.
        if (flags & ZVQ_CKPT_IN_PROGRESS) r = lng ? "Checkpointing" : "CK";
        else r = lng ? "Running" : "R";
        break;
    case 4: r = lng ? "Complete Pending" : "CP"; break;
    case 5: r = lng ? "Reject Pending" : "XP"; break;
    case 6: r = lng ? "Remove Pending" : "RP"; break;
    case 7: r = lng ? "Vacate Pending" : "VP"; break;
    case 8: r = lng ? "Completed" : "C"; break;
    case 9: r = lng ? "Rejected" : "X"; break;
    case 10: r = lng ? "Removed" : "RM"; break;
    case 11: r = lng ? "Vacated" : "V"; break;
    case 12: r = lng ? "Canceled" : "CA"; break;
    case 13: r = lng ? "Not Run" : "NR"; break;
    case 14: r = lng ? "Terminated" : "TX"; break;
    case 16: r = lng ? "Submission Error" : "SX"; break;
    case 17:
        // Unlike states 0 and 15, this one falls back to a user hold when no hold bit is set, and
        // it is not idle-like.
        r = hold_text(flags, form);
        if (!r) r = lng ? "User Hold" : "H";
        break;
    case 18: r = lng ? "Deferred" : "D"; break;
    case 19: r = lng ? "Not Queued" : "NQ"; break;
    case 20:
        if (!lng) r = "E";
        else if (!*detail) r = "Preempted (user-initiated)";
        else {
            // Cut so that the closing parenthesis always fits the buffer.
            const char* head = "Preempted (system-initiated-";
            // The head takes 28 characters, and the 2 stand for the parenthesis and the
            // terminator: 64 - 28 - 2 leaves 34 for the detail. A longer detail is cut there.
            const int room = static_cast<int>(sizeof activity) - static_cast<int>(strlen(head)) - 2;
            snprintf(activity, sizeof activity, "%s%.*s)", head, room, detail);
            r = activity;
        }
        break;
    case 21:
        // Here the detail only decides the wording; its text is not shown.
        r = !lng ? "EP" : (*detail ? "Preempt Pending (system-initiated)" : "Preempt Pending (user-initiated)");
        break;
    case 22: r = lng ? "Resume Pending" : "MP"; break;
    default: r = lng ? "Unknown" : "?"; break;
    }
    if (running_like) *running_like = rl;
    if (idle_like) *idle_like = il;
    // The state 20 text may already be in the buffer, and put() must not memcpy the buffer onto
    // itself.
    return r == activity ? activity : put(r);
}
