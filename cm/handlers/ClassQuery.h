// The class query (119) of the class command: for every class, its free
// and maximum job slots and the limits that hold them down, summed over the
// machines that reported (or, on the main cluster of a scale-across setup,
// from the class records' task limits).
//
// The query runs without the control lock: it copies what it needs of the
// class records once, under "Update Queues" (read) and "classpath" (read),
// then reads one machine at a time under its read lock, and writes the
// answer after every lock is released.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/UserRequest.h"
#include "util/Vector.h"
#include "zvapi/model/policy/QueryParms.h"

class ZvMachine;
class cmMachine;

constexpr unsigned QUERY_CLASSES_ANSWER_ROUTE = 0x38000077;

class QueryClassesInboundTransaction : public UserRequest<QueryParms> {
public:
    static constexpr AllCommands requests[] = {CMD_QUERY_CLASSES};
    using UserRequest::UserRequest;

    // Constraint bits of an entry.
    enum : int { FREE_BY_STARTERS = 0x1, MAX_BY_STARTERS = 0x2, FREE_BY_MAXJOBS = 0x4 };

    // What the query keeps of a class record.
    struct ClassFacts {
        string name;
        int maxjobs = -1;
        int steps_running = 0;
        int max_total_tasks = -1;
        int tasks_in_use = 0;
        // The class's maxjobs limit is reached (0 counts as reached).
        bool at_maxjobs() const { return maxjobs == 0 || (maxjobs > 0 && steps_running >= maxjobs); }
    };

    // Fills the entries from the copied class records (the scale-across
    // main cluster).
    void AddClusterClasses();
    // Adds one machine's run classes; the caller holds its read lock.
    void AddMachineClasses(cmMachine* m);

    // The answer as it will be sent (tests).
    Vector<string> class_names{0, 5};
    Vector<int> free_slots{0, 5};
    Vector<int> maximum_slots{0, 5};
    Vector<int> constraints{0, 5};

    // Copies the class records (index order) and the scheduler's kind.
    void take_classes();
    void set_query(int flags, const Vector<string>& classes);

protected:
    void arrived() override;
    int serve(QueryParms& q) override;
    int refused(Refusal why) override;
    bool answer(ZvStream& s, int result) override;

private:
    static constexpr int NO_ANSWER = -1;
    // The entry of a class name, appended when new.
    size_t entry(const string& name, const char* added_line, uint64_t line_flags);
    bool selected(const string& name) const;
    // Sums kept in 64 bits, sent clamped to an int.
    void settle();

    int query_flags = 0;
    std::unordered_set<std::string> classlist_;
    std::vector<ClassFacts> classes_;
    std::unordered_map<std::string, size_t> class_index_;
    std::unordered_map<std::string, size_t> entries_;
    std::vector<int64_t> free_, max_;
    std::vector<int> constraint_;
    std::unordered_set<std::string> maxjobs_logged_;
    int scheduler_kind_ = -1;
};
