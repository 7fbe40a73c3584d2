// Jobs built in a test for zvq's listings, held like a query's answer holds
// them (a reference on every job and step).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "commands/zvq/Zvq.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Step.h"
#include "zvapi/model/job/StepVars.h"

// Builds jobs with a credential, steps, and one node and task per step, so that listings can run
// without a query. add() takes a reference on the job and its steps, and the destructor gives them
// back, so pointers from add() and step() should not outlive the object. The functions below reset
// the globals that listings change and split their output into lines.
struct TestJobs {
    std::vector<Job*> jobs;
    std::vector<Step*> steps;

    // A job of `n` steps in the given states, queued at `queued`.
    Job* add(const std::string& host, int number, std::vector<int> states, int64_t queued = 1700000000,
             const char* owner = "alice") {
        Job* j = new Job;
        j->number = number;
        j->setName(string::format("%s.%d", host.c_str(), number));
        j->scheddHost = host.c_str();
        j->submitHost = host.c_str();
        j->queueDate = queued;
        Credential* c = new Credential;
        c->uname = owner;
        c->gname = "staff";
        j->credential(c);
        for (size_t k = 0; k < states.size(); ++k) {
            Step* s = new Step;
            // Set before createId(); steps count from 0 in the order of `states`.
            s->number = static_cast<int>(k);
            j->steps().addStep(s);
            s->createId();
            s->state = states[k];
            s->userPriority = 50;
            StepVars* v = s->stepVars();
            v->jobClass = "small";
            v->group = "staff";
            Node* n = new Node;
            Task* t = new Task;
            n->addTask(t);
            s->addNode(n);
            s->get_ref("TestJobs");
            steps.push_back(s);
        }
        j->get_ref("TestJobs");
        jobs.push_back(j);
        return j;
    }
    Step* step(Job* j, int k) {
        StepList::cursor_t c = nullptr;
        Step* s = nullptr;
        // Walks from the head on every call: k = 2 takes three next() calls.
        for (int i = 0; i <= k; i++) s = j->steps().next(c);
        return s;
    }
    ~TestJobs() {
        // Steps are released before the jobs that contain them.
        for (Step* s : steps) s->rel_ref("TestJobs");
        for (Job* j : jobs) j->rel_ref("TestJobs");
    }
};

// Resets the command state that the listings read.
inline void reset_zvq_state() {
    W_option = 0;
    schedd_query = 0;
    query_all_jobs = 1;
    first_trip = 1;
    TotalJobSteps_zvqx = WaitingJobSteps_zvqx = PendingJobSteps_zvqx = RunningJobSteps_zvqx = HeldJobSteps_zvqx =
        PreemptedJobSteps_zvqx = 0;
    FreeQueryStatusLines();
    init_default_disp_recs();
}

// The lines of a text.
inline std::vector<std::string> lines_of(const std::string& t) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < t.size()) {
        size_t n = t.find('\n', p);
        // Accepts a last line without a newline. "a\n\nb" gives "a", "" and "b", while a final
        // newline adds no empty line.
        if (n == std::string::npos) n = t.size();
        out.push_back(t.substr(p, n - p));
        p = n + 1;
    }
    return out;
}
