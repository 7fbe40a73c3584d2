// Argument lists of the commands: host, text and job-step identifier lists,
// the step and job lists of the query interface, the ASCII check.
//
// Every parser takes the address of the caller's cursor into a
// null-terminated array of argument texts and leaves the cursor on the first
// argument it did not consume. Text lists are null-terminated heap arrays of
// heap texts (malloc); the caller frees them with FreeTextList.
#pragma once

#include "zvapi/model/api/ZvApi.h"

// A text list under construction: room for `capacity` entries and the
// terminator. It starts with 128 and grows by 32, the new slots cleared.
struct TextList {
    char** items = nullptr;
    int capacity = 0;
    int count = 0;

    static constexpr int INITIAL = 128;
    static constexpr int GROWTH = 32;

    // Allocates the first 129 slots, all null; false when memory runs out.
    bool init();
    // Appends a heap text that the list takes over (growing when full);
    // false when memory runs out (the text is then freed).
    bool append(char* text);
    // Gives the array away; the list becomes empty.
    char** release();
    // Frees the array and its texts.
    void destroy();
};

void FreeTextList(char** list);
int TextListCount(char** list);

char** GetHosts(char*** cursor, int adjust);
char** GetHosts2(char*** cursor, int* count);
char** GetStrings(char*** cursor);
char** GetStrings2(char*** cursor, int* count);

// Identifier arrays: heap arrays of PROC_ID ending with job number 0; the
// hosts are heap texts. Free them with FreeProcIds.
int GetProcs(char*** cursor, PROC_ID** ids);
int GetProcs2(char*** cursor, PROC_ID** ids, int* count);
void FreeProcIds(PROC_ID* ids);

// Builds the step list (host.job.step) and the job list (host.job) of an
// identifier array.
int CreateSteplistJoblist(char*** steplist, char*** joblist, PROC_ID* ids);
int CreateSteplistJoblist2(char*** steplist, char*** joblist, PROC_ID* ids, int* nsteps, int* njobs);

// 0 when every argument is ASCII text, else the first nonzero check result.
int NLS_CommandLineCheck(int argc, char** argv, const char* command);
