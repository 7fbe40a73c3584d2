// Per-schedd records of -x: which schedd to ask for which identifiers.
#include <cstdlib>
#include <cstring>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdMessages.h"
#include "commands/lib/TextLists.h"
#include "commands/zvq/Zvq.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvQueryJobs.h"
#include "zvapi/model/job/Job.h"

namespace {

// Allocates one entry more than asked for. calloc zeroes the array, so the entry after the last
// record stays null and ends every walk over it.
SCHEDD_RECORD** new_records(int slots) {
    auto** r = static_cast<SCHEDD_RECORD**>(calloc(slots + 1, sizeof(SCHEDD_RECORD*)));
    if (!r) OutOfMemory();
    return r;
}

// Finds the record of a host, or appends a zeroed one at the first null entry. There is no bounds
// check here, so the caller must have sized the array for as many distinct hosts as it can pass.
// The comparison is case-sensitive: "n1" and "N1" get two records.
SCHEDD_RECORD* record_for(SCHEDD_RECORD** recs, const char* host) {
    int i = 0;
    for (; recs[i]; i++)
        if (strcmp(recs[i]->schedd_host, host) == 0) return recs[i];
    auto* r = static_cast<SCHEDD_RECORD*>(calloc(1, sizeof(SCHEDD_RECORD)));
    if (!r) OutOfMemory();
    // The record owns its own copy of the name, which FreeScheddRecords releases with free().
    r->schedd_host = strdup(host);
    if (!r->schedd_host) OutOfMemory();
    recs[i] = r;
    return r;
}

// The list is passed by address because the record's field starts out null and the first
// identifier has to create the list in it.
void add_to(char*** list, const char* id) {
    if (!*list) *list = create_new_list(id);
    else add_string_to_list(list, id);
}

// The result points into held, so it is valid only while that vector is unchanged. The first match
// wins; an unknown job gives null.
const string* schedd_of(const std::vector<std::pair<string, string>>& held, const string& job) {
    for (const auto& p : held)
        if (p.first == job) return &p.second;
    return nullptr;
}

}  // namespace

// Sorts identifiers by the schedd that holds their job. With held = {a.12, s1}, {a.13, s2}, job
// a.13 goes to the job_list of s2 and step a.12.0 to the step_list of s1. Identifiers without a
// match are dropped, so the result can be an empty but non-null array.
SCHEDD_RECORD** GroupScheddRecords(char** jobs, char** steps, const std::vector<std::pair<string, string>>& held) {
    // An identifier adds at most one record, so the two list sizes together bound the number of
    // hosts.
    SCHEDD_RECORD** recs = new_records(size_of_list(jobs) + size_of_list(steps));
    for (char** j = jobs; j && *j; ++j) {
        const string* s = schedd_of(held, *j);
        if (s) add_to(&record_for(recs, s->c_str())->job_list, *j);
    }
    for (char** st = steps; st && *st; ++st) {
        string id(*st);
        // A step is looked up by its job: a.12.0 is cut at the last dot to a.12. With no dot, or
        // with a dot only at the start, the whole text is looked up.
        int dot = id.rfind('.');
        const string* s = schedd_of(held, dot > 0 ? id.substr(0, dot) : id);
        if (s) add_to(&record_for(recs, s->c_str())->step_list, *st);
    }
    return recs;
}

// With jobs or steps the central manager is asked who holds them; otherwise there is one record
// per host, with empty lists. Null is returned when the query object cannot be built. The caller
// releases the result with FreeScheddRecords.
SCHEDD_RECORD** CreateScheddRecords(char** jobs, char** steps, char** hosts) {
    if (jobs || steps) {
        ZvQueryJobs* q = nullptr;
        try {
            q = new ZvQueryJobs();
        } catch (ZvError* e) {
            delete e;
            return nullptr;
        }
        if (jobs) q->setRequest(ZvQueryJobs::QUERY_JOBID, jobs, 0, 0);
        if (steps) q->setRequest(ZvQueryJobs::QUERY_STEPID, steps, 0, 0);
        q->setRequestNumber(ZvQueryJobs::REQUEST_QUERY_JOB_SCHEDD);
        int count = 0, status = 0;
        std::vector<std::pair<string, string>> held;
        Job* j = q->getObjs(ZvQueryJobs::DAEMON_CM, activeCM, &count, &status);
        // STATUS_NO_OBJECTS is not an error: held stays empty and so does the record array. Other
        // negative statuses without an object end the program.
        if (!j && status < 0 && status != ZvQueryJobs::STATUS_NO_OBJECTS) {
            dprintfx(0x83, 15, 112,
                     "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                     MyName, "Zorv_negotiator", activeCM ? activeCM : "");
            exit(1);
        }
        // held keeps its own strings, so the grouping below no longer needs the query.
        for (; j; j = q->nextObj()) held.emplace_back(j->id(), j->scheddHost);
        delete q;
        return GroupScheddRecords(jobs, steps, held);
    }
    const char* local[] = {zv_local_hostname(), nullptr};
    // The cast lets both cases share one loop. Without a host list, the local host is the single
    // entry.
    char** list = hosts ? hosts : const_cast<char**>(local);
    SCHEDD_RECORD** recs = new_records(size_of_list(list));
    // record_for is called for its side effect; a host named twice still gets one record.
    for (int i = 0; list[i]; i++) record_for(recs, list[i]);
    return recs;
}

// Accepts a null array. The members go before their record, and the array goes last because the
// loop still reads it.
void FreeScheddRecords(SCHEDD_RECORD** recs) {
    for (int i = 0; recs && recs[i]; i++) {
        free(recs[i]->schedd_host);
        FreeTextList(recs[i]->job_list);
        FreeTextList(recs[i]->step_list);
        free(recs[i]);
    }
    free(recs);
}
