/*
 * Builds, copies, prints and checks access to advance reservation records, and turns their state,
 * mode and result codes into text. A field table ties the members that travel to their numeric
 * codes, and the context factory creates empty objects by kind number. The constructors here
 * register those kinds themselves, so building one object makes all three kinds known. Identifiers
 * are made in one place as "<host>.<number>.r" and may carry an occurrence number behind that,
 * which the parsing and comparing functions strip again. Alternates are held in two parallel lists
 * that must grow together.
 */
#include "zvapi/model/reservation/Reservation.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "zvapi/net/ContextFactory.h"

const char* reservation_state(int state) {
    switch (state) {
    case RESERVATION_WAITING: return "WAITING";
    case RESERVATION_SETUP: return "SETUP";
    case RESERVATION_ACTIVE: return "ACTIVE";
    case RESERVATION_ACTIVE_SHARED: return "ACTIVE_SHARED";
    case RESERVATION_CANCEL: return "CANCEL";
    case RESERVATION_COMPLETE: return "COMPLETE";
    default: return "UNDEFINED";
    }
}

// Joins the names of the set bits with "|", so 5 (1 + 4) gives "SHARED|FIRM". Bits without a name
// are dropped: 17 gives "SHARED", while 0 and 16 both give "DEFAULT".
string reservation_mode(int mode) {
    string out;
    auto add = [&out](const char* t) {
        if (!out.empty()) out += "|";
        out += t;
    };
    if (mode & RESERVATION_SHARED) add("SHARED");
    if (mode & RESERVATION_REMOVE_ON_IDLE) add("REMOVE_ON_IDLE");
    if (mode & RESERVATION_FIRM) add("FIRM");
    if (mode & RESERVATION_SOFT) add("SOFT");
    if (out.empty()) out = "DEFAULT";
    return out;
}

// The numbering has gaps, such as -4 and -8 to -10; those codes and any other unlisted number get
// the default text. The result is a string literal, so the caller must not free it.
const char* reservation_rc(int rc) {
    switch (rc) {
    case RESERVATION_OK: return "RESERVATION_OK";
    case RESERVATION_LIMIT_EXCEEDED: return "RESERVATION_LIMIT_EXCEEDED";
    case RESERVATION_TOO_CLOSE: return "RESERVATION_TOO_CLOSE";
    case RESERVATION_NO_STORAGE: return "RESERVATION_NO_STORAGE";
    case RESERVATION_REQUEST_NOT_RECEIVED: return "RESERVATION_REQUEST_NOT_RECEIVED";
    case RESERVATION_GROUP_LIMIT_EXCEEDED: return "RESERVATION_GROUP_LIMIT_EXCEEDED";
    case RESERVATION_USER_LIMIT_EXCEEDED: return "RESERVATION_USER_LIMIT_EXCEEDED";
    case RESERVATION_HOST_NOT_FOUND: return "RESERVATION_HOST_NOT_FOUND";
    case RESERVATION_HOST_NOT_PERMITTED: return "RESERVATION_HOST_NOT_PERMITTED";
    case RESERVATION_NO_RESOURCE: return "RESERVATION_NO_RESOURCE";
    case RESERVATION_SCHEDULER_NOT_SUPPORTED: return "RESERVATION_SCHEDULER_NOT_SUPPORTED";
    case RESERVATION_JOBSTEP_NOT_EXIST: return "RESERVATION_JOBSTEP_NOT_EXIST";
    case RESERVATION_JOBSTEP_NOT_IDLE: return "RESERVATION_JOBSTEP_NOT_IDLE";
    case RESERVATION_NOT_EXIST: return "RESERVATION_NOT_EXIST";
    case RESERVATION_REQUEST_DATA_NOT_VALID: return "RESERVATION_REQUEST_DATA_NOT_VALID";
    case RESERVATION_NO_PERMISSION: return "RESERVATION_NO_PERMISSION";
    case RESERVATION_TOO_LONG: return "RESERVATION_TOO_LONG";
    case RESERVATION_WRONG_STATE: return "RESERVATION_WRONG_STATE";
    case RESERVATION_COSCHEDULE_STEP: return "RESERVATION_COSCHEDULE_STEP";
    case RESERVATION_EXPIRE_TOO_LONG: return "RESERVATION_EXPIRE_TOO_LONG";
    case RESERVATION_ALTERNATE_FAILED: return "RESERVATION_ALTERNATE_FAILED";
    case RESERVATION_OCCURRENCE_OVERLAP: return "RESERVATION_OCCURRENCE_OVERLAP";
    case RESERVATION_RECURRING_STEP_SOFT_BIND: return "RESERVATION_RECURRING_STEP_SOFT_BIND";
    case RESERVATION_SCALE_ACROSS_STEP: return "RESERVATION_SCALE_ACROSS_STEP";
    default: return "RESERVATION_UNKNOWN_RC";
    }
}

// Takes "c1.5.r.12" apart into "c1.5.r" and 12. "c1.5.r" comes back whole with -1 because "r" is
// not a digit, and so does "c1.5" because its last dot does not follow an "r" word.
string cut_occurrence_id(const string& id, int& occurrence) {
    occurrence = -1;
    std::string s(id.c_str());
    // An occurrence part follows the "r" word: "...r.<digits>".
    size_t dot = s.rfind('.');
    // Besides a missing or trailing dot, this turns away a dot at index 0 or 1, as in "r.5"; the
    // later look at s[dot - 2] relies on it.
    if (dot == std::string::npos || dot + 1 >= s.size() || dot < 2) return id;
    for (size_t i = dot + 1; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9') return id;
    if (s[dot - 1] != 'r' || s[dot - 2] != '.') return id;
    // Nine digits reach at most 999999999, which fits an int, so atoi cannot overflow. A longer
    // number leaves the identifier whole and the occurrence at -1.
    if (s.size() - dot - 1 > 9) return id;
    occurrence = std::atoi(s.c_str() + dot + 1);
    return string(s.substr(0, dot).c_str());
}

// Compares bytes, not numbers: "c1.5.r.3" and "c1.5.r" give 0, but "c1.10.r" sorts before
// "c1.9.r". The occurrence numbers are needed only as output arguments and play no part in the
// order.
int reservation_id_compare(const string& a, const string& b) {
    int oa, ob;
    string ba = cut_occurrence_id(a, oa), bb = cut_occurrence_id(b, ob);
    return strcmp(ba.c_str(), bb.c_str());
}

Reservation::Reservation() { register_reservation_records(); }

// The base is default-constructed rather than copied, so only what setData names is taken from the
// other record.
Reservation::Reservation(const Reservation& o) : Routed() {
    register_reservation_records();
    setData(o);
}

// Members are copied one by one, so a member added to the class must be added here too, or copies
// silently keep its old or default value.
void Reservation::setData(const Reservation& o) {
    id = o.id;
    reserved_nodes = o.reserved_nodes;
    bound_step_ids = o.bound_step_ids;
    bound_step_occurrences = o.bound_step_occurrences;
    schedd_host = o.schedd_host;
    submit_host = o.submit_host;
    number = o.number;
    owner = o.owner;
    group = o.group;
    start_time = o.start_time;
    setup_time = o.setup_time;
    duration = o.duration;
    mode = o.mode;
    state = o.state;
    creation_time = o.creation_time;
    last_modified_by = o.last_modified_by;
    modification_time = o.modification_time;
    update_count = o.update_count;
    actual_start_time = o.actual_start_time;
    actual_end_time = o.actual_end_time;
    occurrence_id = o.occurrence_id;
    occurrence_flag = o.occurrence_flag;
    setup_lead = o.setup_lead;
    expiration = o.expiration;
    skipped_occurrences = o.skipped_occurrences;
    HistoryPendingOccurrences = o.HistoryPendingOccurrences;
    reservation_type = o.reservation_type;
    provision_flag = o.provision_flag;
    machine_type = o.machine_type;
    users = o.users;
    groups = o.groups;
    schedule_text = o.schedule_text;
    schedule_anchor = o.schedule_anchor;
    alternate_start_times = o.alternate_start_times;
    alternate_host_lists = o.alternate_host_lists;
    // The old link is dropped first, so a source without an occurrence leaves this one null.
    // Otherwise a separate object is made, and later changes to either record's occurrence do not
    // show in the other.
    first_occurrence = Ref<Reservation>();
    // The second test covers a source whose occurrence is this very record: its fields have just
    // been overwritten above, so it must not be copied into its own link.
    if (o.first_occurrence && o.first_occurrence.get() != this)
        first_occurrence = Ref<Reservation>::make("Reservation::setData", *o.first_occurrence);
}

bool Reservation::skipped(int occurrence) const {
    for (int k : skipped_occurrences)
        if (k == occurrence) return true;
    return false;
}

// Both lists get one entry even when hosts is empty, which stores "" and keeps the indexes
// aligned. The hosts "n1" and "n2" are stored as "n1 n2", so a name must not contain a blank.
void Reservation::addAlternate(int64_t start, const std::vector<string>& hosts) {
    string joined;
    for (const string& h : hosts) {
        if (!joined.empty()) joined += " ";
        joined += h;
    }
    alternate_start_times.push_back(start);
    alternate_host_lists.push_back(joined);
}

// With duplicate start times the lowest index wins. The index can be handed straight to
// alternate_hosts, which accepts -1 as well.
int Reservation::alternate_at(int64_t start) const {
    for (size_t k = 0; k < alternate_start_times.size(); ++k)
        if (alternate_start_times[k] == start) return static_cast<int>(k);
    return -1;
}

std::vector<string> Reservation::alternate_hosts(int k) const {
    std::vector<string> out;
    // A negative or too large index, including the -1 of alternate_at, yields an empty list
    // instead of an out-of-range access.
    if (k < 0 || k >= static_cast<int>(alternate_host_lists.size())) return out;
    std::string s(alternate_host_lists[static_cast<size_t>(k)].c_str());
    size_t at = 0;
    while (at < s.size()) {
        size_t sp = s.find(' ', at);
        if (sp == std::string::npos) sp = s.size();
        // An empty piece, from two blanks in a row, is skipped. For "n1 n2" the pieces start at 0
        // and 3, and the position then becomes 6, past the length of 5, which ends the loop.
        if (sp > at) out.push_back(string(s.substr(at, sp - at).c_str()));
        at = sp + 1;
    }
    return out;
}

// Has to stay the same kind number under which the allocator for this class is registered below.
int Reservation::sub_type() const { return ZV_KIND_RESERVATION; }

// The table is built on the first call and shared by all records. It holds member pointers, not
// values, so one table serves every instance.
const FieldTable<Reservation>& Reservation::fields() {
    typedef Reservation R;
    static const FieldTable<Reservation> t = {
        {ZV_ResId, &R::id},
        {ZV_ResReservedNodes, &R::reserved_nodes},
        {ZV_ResBoundStepIds, &R::bound_step_ids},
        {ZV_ResBoundStepOccurrences, &R::bound_step_occurrences},
        {ZV_ResScheddHost, &R::schedd_host},
        {ZV_ResOwner, &R::owner},
        {ZV_ResGroup, &R::group},
        {ZV_ResStartTime, &R::start_time},
        {ZV_ResSetupTime, &R::setup_time},
        {ZV_ResDuration, &R::duration},
        {ZV_ResMode, &R::mode},
        {ZV_ResState, &R::state},
        {ZV_ResCreationTime, &R::creation_time},
        {ZV_ResLastModifiedBy, &R::last_modified_by},
        {ZV_ResModificationTime, &R::modification_time},
        {ZV_ResUpdateCount, &R::update_count},
        {ZV_ResActualStartTime, &R::actual_start_time},
        {ZV_ResActualEndTime, &R::actual_end_time},
        {ZV_ResOccurrenceId, &R::occurrence_id},
        {ZV_ResSetupLead, &R::setup_lead},
        {ZV_ResExpiration, &R::expiration},
        {ZV_ResHistoryPending, &R::HistoryPendingOccurrences},
        {ZV_ResType, &R::reservation_type},
        {ZV_ResProvision, &R::provision_flag},
        {ZV_ResMachineType, &R::machine_type},
        {ZV_ResUsers, &R::users},
        {ZV_ResGroups, &R::groups},
        {ZV_ResSubmitHost, &R::submit_host},
        {ZV_ResNumber, &R::number},
        {ZV_ResSchedule, &R::schedule_text},
        {ZV_ResScheduleAnchor, &R::schedule_anchor},
        {ZV_ResSkipped, &R::skipped_occurrences},
        {ZV_ResAltStartTimes, &R::alternate_start_times},
        {ZV_ResAltHostLists, &R::alternate_host_lists},
        {ZV_ResFirstOccurrence, &R::first_occurrence},
    };
    return t;
}

// Sets only what is known at make time. The schedule, bound steps, reserved nodes, occurrence
// number and update count keep their present values, so a recurring reservation needs its schedule
// set separately.
void Reservation::setReservationAttributes(const string& host, int num, const string& submit, const string& o,
                                           const string& g, int64_t start, int dur, int mode_word,
                                           const std::vector<string>& user_list,
                                           const std::vector<string>& group_list, int state_code, int64_t expiry,
                                           int type, bool provision, const string& mtype, int64_t lead,
                                           int64_t now) {
    schedd_host = host;
    number = num;
    // Host "c1" with number 5 gives "c1.5.r", the base form that cut_occurrence_id returns.
    id = host;
    id += ".";
    id += string(std::to_string(num).c_str());
    id += ".r";
    submit_host = submit;
    owner = o;
    group = g;
    start_time = start;
    setup_lead = lead;
    // A start of 1000 with a lead of 300 puts the setup at 700. The value is stored, not computed
    // on demand, so changing start_time or setup_lead later means setting setup_time again.
    setup_time = start - lead;
    duration = dur;
    mode = mode_word;
    users = user_list;
    groups = group_list;
    state = state_code;
    expiration = expiry;
    reservation_type = type;
    provision_flag = provision ? 1 : 0;
    machine_type = mtype;
    creation_time = now;
    modification_time = now;
}

// The planned end, from start_time and duration; actual_end_time is not consulted.
int64_t Reservation::end_time() const { return start_time + static_cast<int64_t>(duration); }

// Tests run from cheap to costly: owner and listed users need only string compares, and the system
// databases are asked only when groups are listed. Any failed user lookup ends in a refusal.
bool Reservation::canUse(const string& user) const {
    // Without this, an empty name would match a record whose owner is not set.
    if (user.empty()) return false;
    if (user == owner) return true;
    for (const string& u : users)
        if (u == user) return true;
    if (groups.empty()) return false;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    // getpwnam_r returns 0 with a null result for an unknown user, so both values have to be
    // tested.
    if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &res) != 0 || !res) return false;
    int n = 64;
    std::vector<gid_t> gids(n);
    // When 64 entries are too few, the call returns -1 and puts the needed count in n, so the
    // second try has the right size.
    if (getgrouplist(user.c_str(), pw.pw_gid, gids.data(), &n) < 0) {
        gids.resize(n);
        if (getgrouplist(user.c_str(), pw.pw_gid, gids.data(), &n) < 0) return false;
    }
    // On success n is the number of groups found. Without the cut, the unused zero entries would
    // be looked up as group 0 and could grant access through it.
    gids.resize(n);
    for (gid_t gid : gids) {
        struct group gr, *gres = nullptr;
        char gbuf[8192];
        // A group id that cannot be resolved to a name is passed over, so the user's remaining
        // groups still count.
        if (getgrgid_r(gid, &gr, gbuf, sizeof gbuf, &gres) != 0 || !gres) continue;
        for (const string& g : groups)
            if (g == gres->gr_name) return true;
    }
    return false;
}

// Appends to out without clearing it.
void Reservation::to_string(string& out) const {
    char line[512];
    // The arguments go on to snprintf, so strings must be passed as c_str() and 64-bit values cast
    // to match %lld. A line is cut at 511 characters.
    auto add = [&out, &line](const char* fmt, auto... v) {
        snprintf(line, sizeof line, fmt, v...);
        out += line;
    };
    add("Reservation %s: owner=%s group=%s schedd=%s\n", id.c_str(), owner.c_str(), group.c_str(),
        schedd_host.c_str());
    add("\t start_time=%lld setup_time=%lld duration=%d mode=%s state=%s\n", (long long)start_time,
        (long long)setup_time, duration, reservation_mode(mode).c_str(), reservation_state(state));
    add("\t update_count=%d actual_start=%lld actual_end=%lld nodes=%d\n", update_count,
        (long long)actual_start_time, (long long)actual_end_time, (int)reserved_nodes.size());
}

int ZvMakeReservationParms::sub_type() const { return ZV_KIND_MKRES_PARMS; }

// As with the reservation's table, a new parameter travels only once it has a code in the header
// and an entry here.
const FieldTable<ZvMakeReservationParms>& ZvMakeReservationParms::fields() {
    typedef ZvMakeReservationParms P;
    static const FieldTable<ZvMakeReservationParms> t = {
        {ZV_MkresStartTime, &P::start_time},
        {ZV_MkresDuration, &P::duration},
        {ZV_MkresDataType, &P::data_type},
        {ZV_MkresNodes, &P::number_of_nodes},
        {ZV_MkresCnodes, &P::number_of_jx_cnodes},
        {ZV_MkresHostList, &P::host_list},
        {ZV_MkresJobStep, &P::job_step},
        {ZV_MkresMode, &P::mode},
        {ZV_MkresUsers, &P::users},
        {ZV_MkresGroups, &P::groups},
        {ZV_MkresGroup, &P::group},
        {ZV_MkresScheddHost, &P::schedd_host},
        {ZV_MkresSubmitHost, &P::submit_host},
        {ZV_MkresNumber, &P::reservation_number},
        {ZV_MkresExpiration, &P::expiration},
        {ZV_MkresProvision, &P::provision_flag},
        {ZV_MkresMachineType, &P::machine_type},
        {ZV_MkresSchedule, &P::schedule},
    };
    return t;
}

int ZvBindParms::sub_type() const { return ZV_KIND_BIND_PARMS; }

const FieldTable<ZvBindParms>& ZvBindParms::fields() {
    typedef ZvBindParms P;
    static const FieldTable<ZvBindParms> t = {
        {ZV_BindJobList, &P::job_list},
        {ZV_BindStepList, &P::step_list},
        {ZV_BindReservationId, &P::reservation_id},
        {ZV_BindUnbind, &P::unbind},
        {ZV_BindMethod, &P::binding_method},
    };
    return t;
}

// May be called any number of times and from several threads; the allocators are added once.
void register_reservation_records() {
    static std::once_flag once;
    // The allocators must not run inside this call: the constructors come back to this function,
    // and re-entering call_once on the same flag would deadlock.
    std::call_once(once, [] {
        ContextFactory& f = context_factory();
        f.add_context_allocator(ZV_KIND_RESERVATION, []() -> Context* { return new Reservation(); });
        f.add_context_allocator(ZV_KIND_MKRES_PARMS, []() -> Context* { return new ZvMakeReservationParms(); });
        f.add_context_allocator(ZV_KIND_BIND_PARMS, []() -> Context* { return new ZvBindParms(); });
    });
}
