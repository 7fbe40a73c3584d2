/*
 * Turns the text of a job command file into a Job with its steps, or into a list of faults.
 * parse_job_command_file gathers keyword values line by line in one map, and at each queue
 * statement Builder::make_step turns the map's present contents into a step, which is then added
 * to the job. The map lives on afterwards, so a later step inherits what it does not restate,
 * except step_name and dependency. Faults collect in one vector shared with the Builder, and only
 * the step limit ends the reading early, so one pass can report many mistakes. A single fault is
 * enough for no job to be handed back.
 */
#include "zvapi/model/job/JobCommandFile.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>

#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Step.h"
#include "zvapi/model/job/StepVars.h"

namespace {

// The casts here and in lower are needed because the cctype functions are undefined for negative
// char values, which bytes above 127 can give.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A whole decimal number in [lo, hi].
bool parse_int(const std::string& t, int64_t lo, int64_t hi, int64_t& out) {
    // Eighteen digits fit in 64 bits, so strtoll cannot overflow. Signs, inner blanks and empty
    // text are refused, and out is written only on success, which lets callers keep their defaults
    // after a fault.
    if (t.empty() || t.size() > 18) return false;
    for (char c : t)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    int64_t v = std::strtoll(t.c_str(), nullptr, 10);
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// What the keywords said so far.
struct Keywords {
    std::map<std::string, std::string> values;  // by keyword, lower case
};

// Spelled in lower case because keys are lowered before the lookup. A keyword that make_step reads
// must also stand here, or its statement is refused before it reaches the map. The queue statement
// is absent because it has no value and is handled apart.
const char* const known[] = {"job_name",   "step_name",      "class",       "group",        "account_no",
                             "comment",    "executable",     "arguments",   "input",        "output",
                             "error",      "initialdir",     "shell",       "job_type",     "node",
                             "tasks_per_node", "total_tasks", "wall_clock_limit", "user_priority", "hold",
                             "notification", "notify_user",  "dependency",  "environment",  "requirements",
                             "preferences", "node_usage",    "restart",     "checkpoint",   "resources",
                             "node_resources"};

bool is_known(const std::string& k) {
    return std::find_if(std::begin(known), std::end(known), [&](const char* n) { return k == n; }) !=
           std::end(known);
}

// Keeps a reference to the caller's fault vector, which must outlive the Builder.
class Builder {
public:
    explicit Builder(std::vector<std::string>& errors) : errors_(errors) {}

    void fault(int line, const std::string& what) { errors_.push_back("line " + std::to_string(line) + ": " + what); }

    // Makes the step of a queue statement on `line`; null after a fault.
    Step* make_step(const Keywords& k, int number, int line) {
        // An absent keyword reads as empty text; has tells it apart from one given an empty value.
        auto get = [&](const char* key) -> std::string {
            auto it = k.values.find(key);
            return it == k.values.end() ? std::string() : it->second;
        };
        auto has = [&](const char* key) { return k.values.count(key) > 0; };
        // Faults are counted from here, so one from an earlier line does not keep this step from
        // being built.
        const size_t before = errors_.size();
        // Owned by this pointer until the release at the end, so the return after a fault frees
        // the step.
        std::unique_ptr<Step> s(Step::allocate());
        s->number = number;
        // Unnamed steps are called by their number, the first one "0".
        s->name = has("step_name") ? string(get("step_name").c_str()) : string(std::to_string(number).c_str());
        StepVars* v = s->stepVars();
        v->jobClass = get("class").c_str();
        v->group = get("group").c_str();
        v->account = get("account_no").c_str();
        v->comment = get("comment").c_str();
        v->shell = get("shell").c_str();
        v->initialDir = get("initialdir").c_str();
        v->inputFile = get("input").c_str();
        v->outputFile = get("output").c_str();
        v->errorFile = get("error").c_str();
        v->notifyUser = get("notify_user").c_str();
        TaskVars* tv = s->taskVars();
        tv->executable = get("executable").c_str();
        tv->execArgs = get("arguments").c_str();
        {
            const std::string exe = get("executable");
            // "/usr/bin/sort" splits into base "sort" and path "/usr/bin"; "a.out" has no slash
            // and gets an empty path.
            const size_t slash = exe.rfind('/');
            tv->execBase = (slash == std::string::npos ? exe : exe.substr(slash + 1)).c_str();
            tv->execPath = (slash == std::string::npos ? std::string() : exe.substr(0, slash)).c_str();
        }
        s->dependency = get("dependency").c_str();
        if (has("dependency") && !get("dependency").empty()) s->flags |= Step::HAS_DEPENDENCY;

        const std::string type = lower(get("job_type"));
        if (type.empty() || type == "serial") s->jobType = Step::SERIAL;
        else if (type == "parallel") s->jobType = Step::PARALLEL;
        else fault(line, "job_type \"" + get("job_type") + "\" is not serial or parallel");

        int64_t minN = 1, maxN = 1;
        if (has("node")) {
            // "4" means exactly four nodes, "2,8" a range; blanks around the comma are dropped.
            // minN stays at least 1 even after a fault, because parse_int leaves it alone on
            // failure, so the division by it for total_tasks cannot be by zero.
            const std::string n = get("node");
            const size_t comma = n.find(',');
            if (comma == std::string::npos) {
                if (!parse_int(trim(n), 1, 1 << 20, minN)) fault(line, "node \"" + n + "\" is not a node count");
                maxN = minN;
            } else if (!parse_int(trim(n.substr(0, comma)), 1, 1 << 20, minN) ||
                       !parse_int(trim(n.substr(comma + 1)), 1, 1 << 20, maxN) || minN > maxN) {
                fault(line, "node \"" + n + "\" is not min,max with 1 <= min <= max");
            }
            if (s->jobType == Step::SERIAL && maxN > 1) fault(line, "a serial step runs on one node");
        }
        int64_t perNode = 1;
        if (has("tasks_per_node") && !parse_int(get("tasks_per_node"), 1, 1 << 20, perNode))
            fault(line, "tasks_per_node \"" + get("tasks_per_node") + "\" is not a task count");
        // The total is turned into a count per node: 12 tasks on 3 nodes give 4 each. That needs
        // one fixed node count that divides the total evenly, so node "2,4" or 10 tasks on 3 nodes
        // are faults.
        if (has("total_tasks")) {
            int64_t total = 0;
            if (has("tasks_per_node")) fault(line, "total_tasks and tasks_per_node exclude each other");
            else if (!parse_int(get("total_tasks"), 1, 1 << 26, total))
                fault(line, "total_tasks \"" + get("total_tasks") + "\" is not a task count");
            else if (minN != maxN) fault(line, "total_tasks needs a fixed node count");
            else if (total % minN != 0) fault(line, "total_tasks is not a multiple of the node count");
            else perNode = total / minN;
        }
        // Stating a count of 1 is accepted for a serial step.
        if ((has("tasks_per_node") || has("total_tasks")) && s->jobType == Step::SERIAL && perNode > 1)
            fault(line, "a serial step has one task");
        if (has("wall_clock_limit")) {
            const std::string w = get("wall_clock_limit");
            const size_t comma = w.find(',');
            int64_t hard = -1, soft = -1;
            bool ok = parse_jcf_time(trim(w.substr(0, comma)), hard);
            // A limit without a comma serves as both hard and soft: "1:00:00" gives 3600 for each,
            // "1:00:00,50:00" gives 3600 and 3000.
            soft = hard;
            if (ok && comma != std::string::npos) ok = parse_jcf_time(trim(w.substr(comma + 1)), soft);
            // -1 stands for unlimited. Under an unlimited hard limit each readable soft limit
            // passes; under a finite one the soft limit must be finite too and no larger.
            if (!ok || (hard >= 0 && (soft < 0 || soft > hard)))
                fault(line, "wall_clock_limit \"" + w + "\" is not hard[,soft] with soft <= hard");
            v->limits[LIMIT_WALL_CLOCK] = {hard, soft};
        }
        if (has("user_priority")) {
            int64_t p = 0;
            if (!parse_int(get("user_priority"), 0, 100, p))
                fault(line, "user_priority \"" + get("user_priority") + "\" is not between 0 and 100");
            // The priority is kept in both the step's variables and the step itself; a change to
            // one must be made to the other.
            v->userPriority = static_cast<int>(p);
            s->userPriority = static_cast<int>(p);
        }
        if (has("hold")) {
            // A hold is also recorded twice, as a value in the variables and as step flags, where
            // usersys sets both flags.
            const std::string h = lower(get("hold"));
            if (h == "user") {
                v->hold = StepVars::USER_HOLD;
                s->flags |= Step::USER_HOLD;
            } else if (h == "system") {
                v->hold = StepVars::SYSTEM_HOLD;
                s->flags |= Step::SYSTEM_HOLD;
            } else if (h == "usersys") {
                v->hold = StepVars::USERSYS_HOLD;
                s->flags |= Step::USER_HOLD | Step::SYSTEM_HOLD;
            } else {
                fault(line, "hold \"" + get("hold") + "\" is not user, system or usersys");
            }
        }
        if (has("notification")) {
            static const std::map<std::string, int> n = {{"always", StepVars::NOTIFY_ALWAYS},
                                                         {"error", StepVars::NOTIFY_ERROR},
                                                         {"start", StepVars::NOTIFY_START},
                                                         {"never", StepVars::NOTIFY_NEVER},
                                                         {"complete", StepVars::NOTIFY_COMPLETE}};
            auto it = n.find(lower(get("notification")));
            if (it == n.end()) fault(line, "notification \"" + get("notification") + "\" is not known");
            else v->notification = it->second;
        }
        if (has("environment")) {
            // Items are split at each semicolon, so a value cannot contain one, and empty items
            // are skipped: "A=1; B=x=y;" gives "A=1" and "B=x=y". Only the first equals sign
            // matters, and it needs a name before it.
            std::istringstream in(get("environment"));
            for (std::string item; std::getline(in, item, ';');) {
                item = trim(item);
                if (item.empty()) continue;
                const size_t eq = item.find('=');
                if (eq == 0 || eq == std::string::npos) fault(line, "environment item \"" + item + "\" is not NAME=value");
                else v->environment.push_back(string(item.c_str()));
            }
        }
        if (has("node_usage")) {
            const std::string u = lower(get("node_usage"));
            if (u == "shared") s->nodeUsage = Step::SHARED;
            else if (u == "not_shared") s->nodeUsage = Step::NOT_SHARED;
            else if (u == "slice_not_shared") s->nodeUsage = Step::SLICE_NOT_SHARED;
            else fault(line, "node_usage \"" + get("node_usage") + "\" is not known");
        }
        if (has("restart")) {
            const std::string r = lower(get("restart"));
            if (r == "yes") v->flags |= StepVars::RESTART;
            else if (r != "no") fault(line, "restart \"" + get("restart") + "\" is not yes or no");
        }
        if (has("checkpoint")) {
            const std::string c = lower(get("checkpoint"));
            if (c == "yes") v->checkpoint = StepVars::CKPT_YES;
            else if (c == "no") v->checkpoint = StepVars::CKPT_NO;
            else if (c == "interval") v->checkpoint = StepVars::CKPT_INTERVAL;
            else fault(line, "checkpoint \"" + get("checkpoint") + "\" is not yes, no or interval");
        }
        // Consumable resources: of each task instance, and of each node.
        std::vector<ResourceListEntry> task_res, node_res;
        for (auto [key, list] : {std::pair{"resources", &task_res}, std::pair{"node_resources", &node_res}}) {
            if (!has(key)) continue;
            std::string bad;
            if (!parse_resource_list(get(key), *list, bad))
                fault(line, std::string(key) + " \"" + get(key) + "\" is not a list of name(amount): \"" + bad + "\"");
        }
        // A resource is counted either for each task or for each node, not both. Names compare
        // without regard to case, so "Memory" in one list clashes with "memory" in the other.
        for (const ResourceListEntry& t : task_res)
            for (const ResourceListEntry& n : node_res)
                if (strcasecmp(t.name.c_str(), n.name.c_str()) == 0)
                    fault(line, "the consumable resource \"" + t.name +
                                    "\" is specified by both the resources and node_resources statements");
        // The checks all come before this point, so a queue statement reports its faults together.
        // The raw allocations start only below it, where no fault return can leak them.
        if (errors_.size() != before) return nullptr;

        Node* n = new Node;
        for (const ResourceListEntry& r : node_res)
            n->resourceReqs.insert_last(new ResourceReq(string(r.name.c_str()), r.amount));
        n->minInstances = static_cast<int>(minN);
        n->maxInstances = static_cast<int>(maxN);
        n->requirements = get("requirements").c_str();
        n->preferences = get("preferences").c_str();
        // A parallel node starts its tasks from a master task of its own.
        if (s->jobType == Step::PARALLEL) {
            // The master comes on top of the counted tasks: tasks_per_node = 4 gives one master
            // and four parallel tasks. It runs the same executable, carries none of the resource
            // requirements and is added ahead of the parallel task.
            Task* m = new Task;
            m->setParallelType(Task::MASTER);
            m->setNumTasks(1);
            m->taskVars()->executable = tv->executable;
            m->taskVars()->execArgs = tv->execArgs;
            m->taskVars()->execBase = tv->execBase;
            m->taskVars()->execPath = tv->execPath;
            n->addTask(m);
        }
        Task* t = new Task;
        t->setParallelType(s->jobType == Step::PARALLEL ? Task::PARALLEL : Task::UNSPECIFIED);
        // The count fits an int, as it is at most 1 << 26, the bound on total_tasks.
        t->setNumTasks(static_cast<int>(perNode));
        TaskVars* ttv = t->taskVars();
        ttv->executable = tv->executable;
        ttv->execArgs = tv->execArgs;
        ttv->execBase = tv->execBase;
        ttv->execPath = tv->execPath;
        for (const ResourceListEntry& r : task_res)
            t->resourceReqs.insert_last(new ResourceReq(string(r.name.c_str()), r.amount));
        n->addTask(t);
        s->addNode(n);
        // Ownership passes to the caller.
        return s.release();
    }

private:
    std::vector<std::string>& errors_;
};

}  // namespace

// Reads one to three numbers parted by colons, each step multiplying the total by 60: "1:30:00"
// goes 1, 90, 5400. Later parts may exceed 59, so "0:90" is 90 seconds. "unlimited" in any case
// gives -1, and seconds is left untouched when the text is refused.
bool parse_jcf_time(const std::string& text, int64_t& seconds) {
    if (lower(text) == "unlimited") {
        seconds = -1;
        return true;
    }
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string p; std::getline(in, p, ':');) parts.push_back(p);
    // getline yields no last empty part, so a trailing colon has to be looked for in the text
    // itself. Empty text fails on parts.empty() first, which keeps back() from being called on it.
    if (parts.empty() || parts.size() > 3 || text.back() == ':') return false;
    int64_t total = 0;
    for (const std::string& p : parts) {
        int64_t v = 0;
        if (!parse_int(p, 0, INT32_MAX, v)) return false;
        total = total * 60 + v;
        // Tested after each part, so the next multiplication stays well within 64 bits.
        if (total > INT32_MAX) return false;
    }
    seconds = total;
    return true;
}

JobCommandFileResult parse_job_command_file(const std::string& text) {
    JobCommandFileResult r;
    Builder b(r.errors);
    std::unique_ptr<Job> job(Job::allocate());
    Keywords k;
    std::istringstream in(text);
    int line = 0, steps = 0;
    bool queued_last = false;
    for (std::string raw; std::getline(in, raw);) {
        line++;
        // The length is tested on the raw line, before blanks are trimmed and whether or not it is
        // a keyword line. Only that line is skipped.
        if (raw.size() > JCF_MAX_LINE) {
            b.fault(line, "the line is longer than " + std::to_string(JCF_MAX_LINE) + " bytes");
            continue;
        }
        std::string l = trim(raw);
        // Lines without a leading # belong to the script. Blanks between # and @ are allowed, so
        // "#@ class = x" and "# @ class = x" read the same.
        if (l.empty() || l[0] != '#') continue;
        l = trim(l.substr(1));
        if (l.empty() || l[0] != '@') continue;  // a comment of the script
        l = trim(l.substr(1));
        // Split at the first equals sign, so "arguments = a=b" keeps "a=b" as its value. Without
        // one, substr takes the whole statement as the key, which is how a bare "queue" is
        // recognized.
        const size_t eq = l.find('=');
        const std::string key = lower(trim(l.substr(0, eq)));
        if (eq == std::string::npos) {
            if (key == "queue") {
                if (steps >= JCF_MAX_STEPS) {
                    b.fault(line, "more than " + std::to_string(JCF_MAX_STEPS) + " steps");
                    break;
                }
                // A step with faults is not added but is still counted, so later steps keep their
                // numbers and the missing queue fault below does not appear by mistake.
                if (Step* s = b.make_step(k, steps, line)) job->steps().addStep(s);
                steps++;
                // These two belong to a single step; inherited, they would repeat its name or its
                // dependency in the next one.
                k.values.erase("step_name");
                k.values.erase("dependency");
                queued_last = true;
                continue;
            }
            b.fault(line, "\"" + trim(l) + "\" is not a keyword statement");
            continue;
        }
        const std::string value = trim(l.substr(eq + 1));
        if (!is_known(key)) {
            b.fault(line, "\"" + key + "\" is not a job command file keyword");
            continue;
        }
        // The job name goes straight to the job and never enters the map, since it does not vary
        // by step.
        if (key == "job_name") {
            if (steps > 0) b.fault(line, "job_name must come before the first queue statement");
            else job->jobName = value.c_str();
            continue;
        }
        if (key == "step_name") {
            // Compared with the steps queued so far, default names included: after an unnamed
            // first step, step_name "0" is refused.
            StepList::cursor_t c = nullptr;
            while (Step* s = job->steps().next(c))
                if (s->name == string(value.c_str())) b.fault(line, "step_name \"" + value + "\" is used twice");
        }
        // A keyword repeated before a queue statement replaces its earlier value.
        k.values[key] = value;
        queued_last = false;
    }
    // Keywords left over at the end are reported only when nothing else was wrong.
    if (steps == 0) r.errors.push_back("the file has no queue statement");
    else if (!queued_last && r.errors.empty())
        r.errors.push_back("keywords after the last queue statement belong to no step");
    // The job is still owned by its unique_ptr here, so it is freed on this return.
    if (!r.errors.empty()) return r;
    job->jobCommandFile = text.c_str();
    // Runs after the last step is in, because the order kind depends on the dependencies of them
    // all.
    job->steps().initialize();
    // From here on the job is the caller's to release.
    r.job = job.release();
    return r;
}
