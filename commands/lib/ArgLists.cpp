#include "commands/lib/ArgLists.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdMessages.h"
#include "zvapi/core/Log.h"

bool TextList::init() {
    items = static_cast<char**>(std::calloc(INITIAL + 1, sizeof(char*)));
    capacity = items ? INITIAL : 0;
    count = 0;
    return items != nullptr;
}

bool TextList::append(char* text) {
    if (!text) return false;
    if (count == capacity) {
        char** grown = static_cast<char**>(std::realloc(items, sizeof(char*) * (capacity + GROWTH + 1)));
        if (!grown) {
            std::free(text);
            return false;
        }
        items = grown;
        for (int i = capacity; i < capacity + GROWTH + 1; ++i) items[i] = nullptr;
        capacity += GROWTH;
    }
    items[count++] = text;
    return true;
}

char** TextList::release() {
    char** l = items;
    items = nullptr;
    capacity = count = 0;
    return l;
}

void TextList::destroy() { FreeTextList(release()); }

void FreeTextList(char** list) {
    if (!list) return;
    for (char** p = list; *p; ++p) std::free(*p);
    std::free(list);
}

int TextListCount(char** list) {
    int n = 0;
    while (list && list[n]) ++n;
    return n;
}

namespace {

bool is_option(const char* arg) { return arg[0] == '-'; }

// The shared body of GetHosts, GetHosts2, GetStrings and GetStrings2.
char** copy_words(char*** cursor, bool adjust, int* count) {
    if (count) *count = 0;
    if (!cursor || !*cursor || !**cursor) return nullptr;

    TextList list;
    if (!list.init()) {
        print_no_memory();
        return nullptr;
    }
    while (**cursor && !is_option(**cursor)) {
        char* copy;
        if (adjust) {
            string name(**cursor);
            adjustHostName(name);
            copy = strdupx(name.c_str());
        } else {
            copy = strdupx(**cursor);
        }
        if (!list.append(copy)) {
            print_no_memory();
            list.destroy();
            if (count) *count = 0;
            return nullptr;
        }
        ++*cursor;
    }
    if (count) *count = list.count;
    return list.release();
}

// An identifier array under construction, grown like a text list.
struct ProcArray {
    PROC_ID* items = nullptr;
    int capacity = 0;
    int count = 0;

    bool init() {
        items = static_cast<PROC_ID*>(std::calloc(TextList::INITIAL + 1, sizeof(PROC_ID)));
        capacity = items ? TextList::INITIAL : 0;
        return items != nullptr;
    }
    bool append(const PROC_ID& id) {
        if (count == capacity) {
            auto* grown = static_cast<PROC_ID*>(
                std::realloc(items, sizeof(PROC_ID) * (capacity + TextList::GROWTH + 1)));
            if (!grown) return false;
            items = grown;
            std::memset(items + capacity, 0, sizeof(PROC_ID) * (TextList::GROWTH + 1));
            capacity += TextList::GROWTH;
        }
        items[count++] = id;
        return true;
    }
};

int convert_procs(char*** cursor, PROC_ID** ids, int* count, bool stop_at_option) {
    if (count) *count = 0;
    if (ids) *ids = nullptr;
    if (!ids) return 0;

    ProcArray arr;
    if (!arr.init()) {
        print_no_memory();
        return 0;
    }
    while (cursor && *cursor && **cursor) {
        char* arg = **cursor;
        if (stop_at_option && is_option(arg)) break;
        if (stop_at_option) {
            // "host.12.0@name": the part from the '@' on is dropped.
            if (char* at = std::strchr(arg, '@')) *at = '\0';
        }
        PROC_ID* id = ConvertToProcId(arg);
        if (!id) {
            dprintfx(0x83, 12, 8,
                     "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a "
                     "Zorvane job or job step.\n",
                     MyName, arg);
            FreeProcIds(arr.items);
            return 0;
        }
        if (!arr.append(*id)) {
            std::free(id->host);
            print_no_memory();
            FreeProcIds(arr.items);
            return 0;
        }
        ++*cursor;
    }
    *ids = arr.items;
    if (count) *count = arr.count;
    return 1;
}

int make_lists(char*** steplist, char*** joblist, PROC_ID* ids, int* nsteps, int* njobs) {
    if (steplist) *steplist = nullptr;
    if (joblist) *joblist = nullptr;
    if (nsteps) *nsteps = 0;
    if (njobs) *njobs = 0;
    if (!steplist || !joblist || !ids || ids[0].job == 0) return 0;

    TextList steps, jobs;
    if (!steps.init() || !jobs.init()) {
        print_no_memory();
        steps.destroy();
        jobs.destroy();
        return 0;
    }
    for (PROC_ID* id = ids; id->job != 0; ++id) {
        if (id->job < 0 || !id->host || std::strlen(id->host) > 255) continue;
        char buf[300];
        bool ok = true;
        if (id->step == -1) {
            std::snprintf(buf, sizeof buf, "%s.%d", id->host, id->job);
            ok = jobs.append(strdupx(buf));
        } else if (id->step >= 0) {
            std::snprintf(buf, sizeof buf, "%s.%d.%d", id->host, id->job, id->step);
            ok = steps.append(strdupx(buf));
        }
        if (!ok) {
            print_no_memory();
            steps.destroy();
            jobs.destroy();
            return 0;
        }
    }
    if (nsteps) *nsteps = steps.count;
    if (njobs) *njobs = jobs.count;
    *steplist = steps.release();
    *joblist = jobs.release();
    return 1;
}

}  // namespace

char** GetHosts(char*** cursor, int adjust) { return copy_words(cursor, adjust == 1, nullptr); }
char** GetHosts2(char*** cursor, int* count) { return copy_words(cursor, true, count); }
char** GetStrings(char*** cursor) { return copy_words(cursor, false, nullptr); }
char** GetStrings2(char*** cursor, int* count) { return copy_words(cursor, false, count); }

int GetProcs(char*** cursor, PROC_ID** ids) { return convert_procs(cursor, ids, nullptr, false); }
int GetProcs2(char*** cursor, PROC_ID** ids, int* count) { return convert_procs(cursor, ids, count, true); }

void FreeProcIds(PROC_ID* ids) {
    if (!ids) return;
    for (PROC_ID* p = ids; p->job != 0; ++p) std::free(p->host);
    std::free(ids);
}

int CreateSteplistJoblist(char*** steplist, char*** joblist, PROC_ID* ids) {
    return make_lists(steplist, joblist, ids, nullptr, nullptr);
}

int CreateSteplistJoblist2(char*** steplist, char*** joblist, PROC_ID* ids, int* nsteps, int* njobs) {
    return make_lists(steplist, joblist, ids, nsteps, njobs);
}

int NLS_CommandLineCheck(int argc, char** argv, const char* command) {
    for (int i = 1; argv && i < argc && argv[i]; ++i) {
        int rc = nls_verify_string(command, argv[i]);
        if (rc != 0) return rc;
    }
    return 0;
}
