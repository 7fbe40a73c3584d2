// The notes after a pass's listing on classes whose slots are held down
// by the MAX_STARTERS or the MAXJOBS limit.
#include <cstring>

#include "commands/zvclass/Zvclass.h"
#include "zvapi/core/Log.h"

namespace {

struct Note {
    Vector<string>** list;
    int one_number;
    const char* one;
    int several_number;
    const char* several;
};

const Note kNotes[] = {
    {&classes_with_maxvalue_limited_by_max_starters, 56,
     "\"Maximum Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n", 55,
     "\"Maximum Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n"},
    {&classes_with_freevalue_limited_by_max_starters, 58,
     "\"Free Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n", 57,
     "\"Free Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n"},
    {&classes_with_freevalue_limited_by_max_jobs, 60,
     "\"Free Slots\" value of the class %1$s is constrained by the MAXJOBS limit.\n", 59,
     "\"Free Slots\" values of the classes %1$s are constrained by the MAXJOBS limit(s).\n"},
};

// Prints the notes, each naming the classes `names` gives for its list.
template <class Names>
void print_notes(Names names) {
    bool separated = false;
    for (const Note& n : kNotes) {
        std::vector<string> named = names(**n.list);
        if (named.empty()) continue;
        if (!separated) {
            dprintfx(0x83, 14, 366, "%1$s\n", std::string(80, '-').c_str());
            separated = true;
        }
        string joined;
        for (size_t i = 0; i < named.size(); ++i) {
            if (i) joined += ", ";
            joined += "\"";
            joined += named[i];
            joined += "\"";
        }
        if (named.size() < 2) dprintfx(0x83, 7, n.one_number, n.one, joined.c_str());
        else dprintfx(0x83, 7, n.several_number, n.several, joined.c_str());
    }
}

bool contains(Vector<string>& v, const char* name) {
    for (int i = 0; i < v.size(); ++i)
        if (v[i] == name) return true;
    return false;
}

}  // namespace

void FileConstrainedClass(const string& name, int constraints) {
    if (constraints & 0x1) classes_with_freevalue_limited_by_max_starters->insert(name);
    if (constraints & 0x2) classes_with_maxvalue_limited_by_max_starters->insert(name);
    if (constraints & 0x4) classes_with_freevalue_limited_by_max_jobs->insert(name);
}

void DisplayConstrainedGlobalInfo() {
    print_notes([](Vector<string>& v) {
        std::vector<string> out;
        for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
        return out;
    });
}

void DisplayConstrainedClassListInfo() {
    print_notes([](Vector<string>& v) {
        std::vector<string> out;
        for (char** c = Selected_Classes; c && *c; ++c)
            if (contains(v, *c)) out.push_back(string(*c));
        return out;
    });
}

void ClearConstrainedLists() {
    for (const Note& n : kNotes) (*n.list)->clear();
}
