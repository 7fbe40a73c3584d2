// zvclass: the job classes that the central manager knows, one row per
// class (the standard listing) or one block per class (-l), then the notes
// on classes whose slots are held down by starter or job limits.
#pragma once

#include <nl_types.h>

#include <cstdint>

#include "commands/lib/DisplayRecord.h"
#include "util/SimpleVector.h"
#include "util/Vector.h"
#include "zvapi/core/String.h"

class ZvQueryClasses;
struct ZvClassInfo;

// ---- the command's state
extern int Verbose;                 // -l
extern int W_option;                // -W
extern int Cmd_Debug;               // -D
extern char** Selected_Classes;     // the class list; null: every class
extern ZvQueryClasses* queryObject; // the class query of the current pass
extern ZvClassInfo* a_class;        // the class being read
extern int obj_count, err_code, rc;
extern nl_catd catd;
extern Vector<string>* classes_with_maxvalue_limited_by_max_starters;
extern Vector<string>* classes_with_freevalue_limited_by_max_starters;
extern Vector<string>* classes_with_freevalue_limited_by_max_jobs;
constexpr int ZVCLASS_COLUMNS = 13;
extern DISPLAY_RECORD dispRecs[ZVCLASS_COLUMNS];

// The program: options, cluster passes, exit code.
int ZvclassMain(int argc, char** argv);

// ---- one pass (ZvclassListing.cpp)
// The host of the central manager to ask in this pass: the active one of
// the local cluster, or the first inbound host of a remote cluster of -X
// ("" when none is known).
string ZvclassCentralManager();
// Runs the pass's query, lists its classes and prints the notes.
void DisplayClassInformation();
// Lists the classes of a query that has run (standard or long listing),
// then the notes; the driver's pass calls it after getObjs.
void ListClasses(ZvClassInfo* first);
void init_default_disp_recs();
string FormatClassShortRecord(int mode, const char* name, int64_t job_cpu, int64_t proc_cpu, int free_slots,
                              int max_slots, const char* description, const char* restart);
void DisplayClassLong(const ZvClassInfo& c);
const char* RemoveQuotes(const char* text);
char* pad_class_user_name(const char* name, int width);
const char* strings_to_string(char** list);

// The renderers of times, sizes and limits.
string AbbreviatedTimeFormat(int64_t seconds);
string AbbreviatedByteFormat3(int64_t bytes);
string FormatTimeLimits(int64_t hard, int64_t soft);
string FormatByteLimits(int64_t hard, int64_t soft);
string FormatUnitLimits(int64_t hard, int64_t soft);

// ---- the notes (ZvclassNotes.cpp)
// Files the class in the note lists of its constraint bits.
void FileConstrainedClass(const string& name, int constraints);
void DisplayConstrainedGlobalInfo();
void DisplayConstrainedClassListInfo();
void ClearConstrainedLists();
