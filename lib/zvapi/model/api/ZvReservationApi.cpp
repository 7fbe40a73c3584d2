/*
 * Builds the make and bind reservation requests from plain parameter records, sends them to the
 * central manager, and converts the times, crontab texts and identifiers they use. Each request
 * checks version and pointers, needs a loaded configuration, fills a reference-counted parameter
 * object, sends it through one ZvRequestCommand and returns the answer. A check that fails here
 * leaves a ZvError text in err, while a refusal by the central manager comes back as its code
 * alone. The conversion helpers return heap memory that the caller must free.
 */
#include "zvapi/model/api/ZvReservationApi.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvJobControl.h"
#include "zvapi/model/reservation/Reservation.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {
// Lets a check fail in one return statement: the new ZvError goes to the caller through err, and
// rc is passed straight back. With a null err the text is dropped and the code alone reports the
// failure.
int fail(ZvError** err, int rc, const char* text) {
    if (err) *err = new ZvError(text);
    return rc;
}

// An empty text does not count as digits, so "12:" or "3/" is refused here before atoi could turn
// the missing part into 0. Signs and blanks are refused as well.
bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A reservation number from the clock: positive, below 2^31, new every
// hundredth of a second; a repeat of a used number is refused by the
// central manager, never merged.
int reservation_number() {
    // Microseconds divided by 10000 give hundredths of a second. With us = 1700000000000000 that
    // is 170000000000, and the remainder by 2147483647 is 348791887. The remainder starts over
    // after about 248 days, and a remainder of 0 becomes 1 to keep the number positive.
    int64_t us = Clock::now_us();
    int64_t n = (us / 10000) % 2147483647LL;
    return n > 0 ? static_cast<int>(n) : 1;
}

// Copies the null-terminated array into strings of its own, so the request does not depend on the
// caller's memory. A null list gives an empty vector, the same as a list without entries.
std::vector<string> texts(char** list) {
    std::vector<string> out;
    for (char** p = list; p && *p; ++p) out.push_back(string(*p));
    return out;
}
}  // namespace

// Starts from the current local time and overwrites what the text gives, so missing parts come
// from today: "14:30" means today at 14:30 even if that has passed, and "03/15 14:30" takes the
// current year. Every failure, a null text included, gives -1.
int64_t cvt_dateTime_to_utc(const char* text) {
    if (!text) return -1;
    std::string s(text);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t b = 0;
    while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) b++;
    s = s.substr(b);
    std::string date, hm;
    size_t sp = s.find(' ');
    if (sp == std::string::npos) {
        hm = s;
    } else {
        date = s.substr(0, sp);
        // The end was trimmed above, so a character other than a space must follow;
        // find_first_not_of therefore cannot return npos, on which substr would throw.
        hm = s.substr(s.find_first_not_of(' ', sp));
    }
    size_t colon = hm.find(':');
    if (colon == std::string::npos) return -1;
    std::string hh = hm.substr(0, colon), mm = hm.substr(colon + 1);
    // The hour may have one digit but the minutes need two: "7:05" passes and "7:5" does not. The
    // size limits also keep the numbers small enough for atoi.
    if (!all_digits(hh) || !all_digits(mm) || hh.size() > 2 || mm.size() != 2) return -1;
    int hour = std::atoi(hh.c_str()), minute = std::atoi(mm.c_str());
    if (hour > 23 || minute > 59) return -1;
    time_t now = Clock::now();
    struct tm t;
    localtime_r(&now, &t);
    if (!date.empty()) {
        std::string parts[3];
        int n = 0;
        size_t start = 0;
        // Cuts the date at its slashes, so "03/15/27" gives 03, 15 and 27. The count is tested
        // before the store, so a fourth part is refused instead of being written past the end of
        // parts.
        for (;;) {
            size_t slash = date.find('/', start);
            if (n >= 3) return -1;
            parts[n++] = date.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        if (n < 2) return -1;
        for (int i = 0; i < n; i++)
            if (!all_digits(parts[i])) return -1;
        int month = std::atoi(parts[0].c_str()), day = std::atoi(parts[1].c_str());
        if (month < 1 || month > 12 || day < 1 || day > 31) return -1;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        if (n == 3) {
            int y = std::atoi(parts[2].c_str());
            // A two-digit year belongs to this century: "27" becomes 2027, stored as 127 because
            // tm_year counts from 1900. Four digits are taken as written, and other lengths are
            // refused.
            if (parts[2].size() == 2) y += 2000;
            else if (parts[2].size() != 4) return -1;
            t.tm_year = y - 1900;
        }
    }
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 0;
    // The flag copied from localtime_r describes today. With -1, mktime works out daylight saving
    // for the target date; otherwise a summer time entered in winter could come out an hour off.
    t.tm_isdst = -1;
    time_t out = mktime(&t);
    if (out == static_cast<time_t>(-1)) return -1;
    // mktime normalises 02/31 to March: such a date is not valid.
    if (!date.empty() && t.tm_mday != std::atoi(date.substr(date.find('/') + 1).c_str())) return -1;
    return static_cast<int64_t>(out);
}

// Tells the forms apart by counting blank-separated words, without checking that a crontab text is
// valid. "0 8 * * 1" has five and gives 1, and so does a longer word with a first-occurrence time
// behind the schedule.
int isRecurringReservation(const char* word) {
    if (!word || !*word) return -1;
    // Five crontab fields in one word.
    int fields = 0;
    bool in = false;
    for (const char* p = word; *p; ++p) {
        if (std::isspace(static_cast<unsigned char>(*p))) {
            in = false;
        } else if (!in) {
            in = true;
            fields++;
        }
    }
    if (fields >= 5) return 1;
    // A ':' or '/' is enough for the one-time form, so 0 does not promise a valid time: "25:00"
    // gives 0 although cvt_dateTime_to_utc refuses it, while "tomorrow" gives -1.
    return cvt_dateTime_to_utc(word) >= 0 || std::strchr(word, ':') || std::strchr(word, '/') ? 0 : -1;
}

// Both outputs are set to null before anything can fail, so after -1 the caller has nothing to
// free.
int parseCmdTimeInput(const char* word, char** schedule, char** first) {
    if (schedule) *schedule = nullptr;
    if (first) *first = nullptr;
    if (!word || !schedule || !first) return -1;
    std::string w(word), sched, rest;
    int fields = 0;
    size_t at = 0;
    // Takes five words and joins them with single blanks, whatever spacing the input had. From "0
    // 8 * * 1 03/15 08:00" the schedule becomes "0 8 * * 1".
    while (at < w.size() && fields < 5) {
        while (at < w.size() && std::isspace(static_cast<unsigned char>(w[at]))) at++;
        size_t end = at;
        while (end < w.size() && !std::isspace(static_cast<unsigned char>(w[end]))) end++;
        if (end == at) break;
        if (!sched.empty()) sched += " ";
        sched += w.substr(at, end - at);
        fields++;
        at = end;
    }
    if (fields < 5) return -1;
    // The rest keeps its leading blank, here " 03/15 08:00", which cvt_dateTime_to_utc trims.
    rest = w.substr(at);
    *schedule = strdup(sched.c_str());
    *first = strdup(rest.c_str());
    return 0;
}

namespace {
// The values of one crontab field, -1 ended, from its parsed schedule.
int* field_list(const RecurringSchedule& s, int field) {
    std::vector<int> v = s.field_values(field);
    // One slot more than there are values holds the closing -1, so an empty field still gives a
    // list that can be walked. The memory comes from calloc because free_crontab releases it with
    // free.
    int* out = static_cast<int*>(std::calloc(v.size() + 1, sizeof(int)));
    if (!out) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) out[i] = v[i];
    out[v.size()] = -1;
    return out;
}
}  // namespace

// Returns a record even for a bad text, so the caller must pass it to free_crontab in both cases;
// after *err = 1 its lists and text are all null. For "0 8 * * 1" the minutes list is 0, -1 and
// the hours list is 8, -1.
ZV_crontab_time* cvt_string_to_crontab(const char* text, int* err) {
    if (err) *err = 0;
    auto* c = new ZV_crontab_time;
    RecurringSchedule s(string(text ? text : ""), 0);
    if (!s.valid()) {
        if (err) *err = 1;
        return c;
    }
    c->minutes = field_list(s, 0);
    c->hours = field_list(s, 1);
    c->dom = field_list(s, 2);
    c->months = field_list(s, 3);
    c->dow = field_list(s, 4);
    c->text = strdup(s.text().c_str());
    return c;
}

// The lists and the text come from calloc and strdup and need free, whereas the record comes from
// new and needs delete. Fields left null by a failed conversion do no harm, since free ignores
// null.
void free_crontab(ZV_crontab_time* c) {
    if (!c) return;
    std::free(c->minutes);
    std::free(c->hours);
    std::free(c->dom);
    std::free(c->months);
    std::free(c->dow);
    std::free(c->text);
    delete c;
}

// Parses the record's text again and does not look at its lists. The result is -1 when the record
// has no text, as after a failed conversion, or when the time is not valid; 1 means a valid time
// that the schedule does not give.
int compareFirstOccurrence(const char* first, const ZV_crontab_time* c) {
    if (!c || !c->text) return -1;
    int64_t t = cvt_dateTime_to_utc(first);
    if (t < 0) return -1;
    return RecurringSchedule(string(c->text), 0).matches(t) ? 0 : 1;
}

int parseReservationIdType(const char* id) {
    if (!id || !*id) return 4;
    for (const char* p = id; *p; ++p)
        if (std::isspace(static_cast<unsigned char>(*p)) || !std::isprint(static_cast<unsigned char>(*p))) return 4;
    int occ = -1;
    string base = cut_occurrence_id(string(id), occ);
    // occ keeps its -1 unless cut_occurrence_id finds an occurrence number. Without one,
    // "nodea.12.r" loses its ".r", the part after the last dot is "12", and the type is 1;
    // "nodea.abc.r" ends as 4.
    if (occ >= 0) return 3;
    std::string s(id);
    // [host.]rid[.r]: the rid is digits.
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".r") == 0) s.resize(s.size() - 2);
    size_t dot = s.rfind('.');
    std::string rid = dot == std::string::npos ? s : s.substr(dot + 1);
    return all_digits(rid) ? 1 : 4;
}

// Returns a heap text that the caller frees. With the local host "nodea", "12" becomes "12.r" and
// then "nodea.12.r". An occurrence number is taken off first and put back at the very end, so ".r"
// lands in front of it.
char* formFullRid(const char* id, const char* local_host) {
    std::string s(id ? id : "");
    int occ = -1;
    string base = cut_occurrence_id(string(s.c_str()), occ);
    std::string b(base.c_str());
    std::string tail = occ >= 0 ? "." + std::to_string(occ) : "";
    if (b.size() < 2 || b.compare(b.size() - 2, 2, ".r") != 0) b += ".r";
    // The dots are counted after ".r" was added, so a name with a host has at least two and stays
    // as it is. Counting earlier would give "nodea.12" a second host.
    if (std::count(b.begin(), b.end(), '.') < 2 && local_host && *local_host) b = std::string(local_host) + "." + b;
    return strdup((b + tail).c_str());
}

// param must point to a pointer to a record the caller already has; none is allocated here. Call
// it before filling in fields, because the assignment overwrites them all and does not free the
// pointers it replaces.
int zv_init_reservation_param(int version, ZvError** err, ZV_reservation_param** param) {
    if (err) *err = nullptr;
    if (version != ZV_API_VERSION) return fail(err, -1, "The request interface version is not supported.\n");
    if (!param || !*param) return fail(err, -1, "No reservation parameters were given.\n");
    **param = ZV_reservation_param();
    (*param)->mode = 0;
    return 0;
}

// All checks come before the request is sent, so a failure among them leaves the central manager
// untouched. ID is written only after the answer 0.
int zv_make_reservation(int version, ZvError** err, ZV_reservation_param** param) {
    if (err) *err = nullptr;
    if (version != ZV_API_VERSION) return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "The request interface version is not supported.\n");
    if (!param || !*param) return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "No reservation parameters were given.\n");
    ZV_reservation_param& p = **param;
    if (!ZvNetProcess::theConfig) return fail(err, RESERVATION_REQUEST_NOT_RECEIVED, "The configuration could not be read.\n");
    auto parms = Ref<ZvMakeReservationParms>::make("zv_make_reservation", 0);
    int64_t start;
    if (p.recurrence) {
        // recurrence is an untyped pointer and must come from cvt_string_to_crontab or be built
        // alike. Only its text is used here, and it is parsed again.
        const auto* c = static_cast<const ZV_crontab_time*>(p.recurrence);
        RecurringSchedule sched(string(c->text ? c->text : ""), 0);
        if (!sched.valid()) return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "The recurring schedule is not valid.\n");
        parms->schedule = sched.text();
        if (p.start_time) {
            start = cvt_dateTime_to_utc(p.start_time);
            if (start < 0 || !sched.matches(start))
                return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID,
                            "The first occurrence's start time is not a time the schedule gives.\n");
        } else {
            // The first start the central manager can still set up.
            const ZvCluster& k = ZvNetProcess::theConfig->cluster();
            // The advance time is multiplied by 60 to give seconds, the setup time is used as it
            // stands, and the larger one wins: 10 and 900 give max(600, 900) = 900 seconds from
            // now. A negative result counts as 0 below.
            int64_t lead = std::max<int64_t>(static_cast<int64_t>(k.get_int("RESERVATION_MIN_ADVANCE_TIME")) * 60,
                                             k.get_int("RESERVATION_SETUP_TIME"));
            start = sched.nextOccurrence(static_cast<int64_t>(Clock::now()) + std::max<int64_t>(lead, 0));
            if (start < 0) return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "The schedule gives no start time.\n");
        }
        if (p.expiration) {
            int64_t e = cvt_dateTime_to_utc(p.expiration);
            if (e < 0) return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "The expiration time is not valid.\n");
            parms->expiration = e;
        }
    } else {
        if (p.expiration)
            return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID,
                        "The expiration time cannot be set for a one-time reservation.\n");
        // A null start_time needs no check of its own, since the conversion gives -1 for it.
        start = cvt_dateTime_to_utc(p.start_time);
        if (start < 0) return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "The start time is not valid.\n");
    }
    // Minutes to seconds in 64 bits; the wire's duration is an int.
    int64_t seconds = static_cast<int64_t>(p.duration) * 60;
    // The longest duration accepted is 35791394 minutes, or 2147483640 seconds; one minute more
    // gives 2147483700 and is refused, so the cast below cannot overflow.
    if (p.duration < 1 || seconds > 2147483647LL)
        return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "The duration is not valid.\n");
    parms->start_time = start;
    parms->duration = static_cast<int>(seconds);
    parms->mode = p.mode;
    parms->users = texts(p.users);
    parms->groups = texts(p.groups);
    if (p.group) parms->group = p.group;
    parms->provision_flag = p.provision_flag;
    if (p.machine_type) parms->machine_type = p.machine_type;
    // data is a void pointer, and data_type alone decides whether it is read as an int, an array
    // of texts or one text. The caller must set the two together.
    switch (p.data_type) {
    case RESERVATION_BY_NODE:
    case RESERVATION_BY_JX_CNODE: {
        int n = p.data ? *static_cast<int*>(p.data) : 0;
        if (n < 1) return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "The number of nodes is not valid.\n");
        parms->data_type = p.data_type;
        if (p.data_type == RESERVATION_BY_NODE) parms->number_of_nodes = n;
        else parms->number_of_jx_cnodes = n;
        break;
    }
    case RESERVATION_BY_HOSTLIST:
        parms->data_type = RESERVATION_BY_HOSTLIST;
        parms->host_list = texts(static_cast<char**>(p.data));
        break;
    case RESERVATION_BY_HOSTFILE: {
        // The file is read on this machine and its names are sent as an ordinary host list, so the
        // request carries no path.
        parms->data_type = RESERVATION_BY_HOSTLIST;
        std::ifstream in(static_cast<const char*>(p.data ? p.data : ""));
        if (!in) return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "The host file cannot be read.\n");
        std::string word;
        while (in >> word) {
            // A word starting with '#' drops the rest of its line: "nodea nodeb # spare" gives two
            // hosts. A '#' inside a word stays part of the name.
            if (word[0] == '#') {
                std::string rest;
                std::getline(in, rest);
                continue;
            }
            parms->host_list.push_back(string(word.c_str()));
        }
        break;
    }
    case RESERVATION_BY_JOBSTEP:
        parms->data_type = RESERVATION_BY_JOBSTEP;
        parms->job_step = static_cast<const char*>(p.data ? p.data : "");
        break;
    default:
        return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID,
                    "Reserving by a job command file needs the job submission, which this interface does not do.\n");
    }
    // One check covers both sources of hosts, a list without entries and a file holding nothing
    // but comments.
    if (parms->data_type == RESERVATION_BY_HOSTLIST && parms->host_list.empty())
        return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "The host list is empty.\n");
    parms->schedd_host = OfficialHostname[0] ? OfficialHostname : ApiCommand::hostname();
    parms->submit_host = parms->schedd_host;
    // The number is chosen here and not by the central manager, which is why the identifier can be
    // put together from the request itself once the answer is 0.
    parms->reservation_number = reservation_number();
    ZvRequestCommand cmd("zv_make_reservation", 123);
    int rc = cmd.sendTransaction(parms.get(), ZV_CM, nullptr);
    // A return of 0 means there is no answer to read, so it must be tested before cmd.answer() is
    // used.
    if (rc == 0)
        return fail(err, RESERVATION_REQUEST_NOT_RECEIVED, "The central manager could not be reached or did not answer.\n");
    int answer = cmd.answer();
    if (answer != 0) return answer;
    std::string id = std::string(parms->schedd_host.c_str()) + "." + std::to_string(parms->reservation_number) + ".r";
    // Two zeroed slots make a null-terminated array with one identifier, such as
    // "nodea.348791887.r". The array and its text are left to the caller.
    p.ID = static_cast<char**>(std::calloc(2, sizeof(char*)));
    if (p.ID) p.ID[0] = strdup(id.c_str());
    return 0;
}

// Sorts the given names into whole jobs and single steps, adding the local host where none is
// given, and sends both lists in one request that binds or unbinds as p.unbind says.
int zv_bind(int version, ZvError** err, ZV_bind_param** param) {
    if (err) *err = nullptr;
    if (version != ZV_API_VERSION) return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "The request interface version is not supported.\n");
    if (!param || !*param) return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "No bind parameters were given.\n");
    ZV_bind_param& p = **param;
    if (!ZvNetProcess::theConfig) return fail(err, RESERVATION_REQUEST_NOT_RECEIVED, "The configuration could not be read.\n");
    auto parms = Ref<ZvBindParms>::make("zv_bind", 0);
    const char* local = OfficialHostname[0] ? OfficialHostname : ApiCommand::hostname();
    for (char** s = p.jobsteplist; s && *s; ++s) {
        // host.job.step names a step; host.job (or job) every step of it.
        std::string w(*s);
        int dots = static_cast<int>(std::count(w.begin(), w.end(), '.'));
        size_t last = w.rfind('.');
        // Both of the last two parts must be digits. "nodea.12.3" is a step, but "nodea.site.12"
        // is job 12 on a host with a dot in its name, although it has just as many dots.
        bool step = dots >= 2 && last != std::string::npos && all_digits(w.substr(last + 1)) &&
                    all_digits(w.substr(w.rfind('.', last - 1) + 1, last - w.rfind('.', last - 1) - 1));
        if (dots == 0 || (dots == 1 && all_digits(w.substr(last + 1)) && all_digits(w.substr(0, last)))) {
            // "job" or "job.step" of the local host.
            w = std::string(local) + "." + w;
            // Adds only the dot that was put in, not those inside the local host's name. "12" thus
            // ends with one dot and stays a job even on host "nodea.site", while "12.3" ends with
            // two and is a step. last is looked up again because the prefix moved every position.
            dots++;
            last = w.rfind('.');
            step = dots >= 2 && all_digits(w.substr(last + 1)) &&
                   all_digits(w.substr(w.rfind('.', last - 1) + 1, last - w.rfind('.', last - 1) - 1));
        }
        if (step) parms->step_list.push_back(string(w.c_str()));
        else parms->job_list.push_back(string(w.c_str()));
    }
    if (p.ID) {
        // formFullRid returns a heap text; it is copied into the request and then freed here.
        char* full = formFullRid(p.ID, local);
        parms->reservation_id = full ? full : "";
        std::free(full);
    }
    parms->unbind = p.unbind;
    parms->binding_method = p.binding_method;
    ZvRequestCommand cmd("zv_bind", 126);
    int rc = cmd.sendTransaction(parms.get(), ZV_CM, nullptr);
    if (rc == 0)
        return fail(err, RESERVATION_REQUEST_NOT_RECEIVED, "The central manager could not be reached or did not answer.\n");
    return cmd.answer();
}
