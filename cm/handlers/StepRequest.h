// The frame of the user requests that act on job steps (hold, cancel,
// priority, favour, preempt): the request's name lists, the step-selection
// scans, the widening of a selection to whole coscheduled sets and the
// per-step pass. A handler derives from StepRequest<P>, fills the lists from
// its parameter object in serve, selects, and works on the selection.
//
// A selection is a Vector of steps, each entry holding one reference that
// the pass (process_step_list) or release_refs gives back. A step named
// more than once (twice in a list, by its job and by its id) is kept once
// (unique_steps).
#pragma once

#include <vector>

#include "cm/daemon/StepScans.h"
#include "cm/handlers/UserRequest.h"
#include "util/Vector.h"
#include "zvapi/core/String.h"

class cmStep;
class DaemonContext;

class StepRequestFrame : public ScanSteps {
public:
    // Steps of these states are done with (Completed, Not Run, Removed,
    // Remove Pending, Canceled).
    static bool completed_state(int state);

    // ---- the scans: each appends the selected steps with a reference.
    // The steps of the jobs of the users in userlist (the global step path
    // copied under its read lock, then matched without it).
    void scan_userlist(std::vector<cmStep*>& out);
    // The steps of the schedds of hostlist, up to its first empty name.
    void scan_hostlist(std::vector<cmStep*>& out);
    // The steps of each job of joblist ("Job %s does not exist" when no
    // step of it was examined).
    void scan_cmdjoblist(std::vector<cmStep*>& out);
    // The steps of steplist ("Step %s does not exist").
    void scan_cmdsteplist(std::vector<cmStep*>& out);
    // The steps whose class (group) is in classlist (grouplist), up to the
    // list's first empty name; check_step is not asked.
    void scan_classlist(std::vector<cmStep*>& out);
    void scan_grouplist(std::vector<cmStep*>& out);
    // The steps the lists name, as hold and cancel select them: the users'
    // (on the listed hosts, if any), else the named jobs' and steps' (on
    // the listed hosts, if any), else the listed hosts'. False, selecting
    // nothing, when no list names anything.
    bool select_named(std::vector<cmStep*>& out);

    // Drops every later entry of a step already in the selection (its
    // reference released), keeping the first entries' order.
    static void unique_steps(std::vector<cmStep*>& steps);
    // Gives back every entry's reference; the list keeps its entries.
    static void release_refs(std::vector<cmStep*>& steps);
    // Widens the selection to whole coscheduled sets: a set whose members
    // check_step all accepts with exactly 1 comes in whole (in its job's
    // order), a set one member of which is refused is dropped whole.
    void check_for_coschedule_steps(std::vector<cmStep*>& steps);
    // For each step: process_step when check_step accepts it and it is not
    // Terminated; then its reference is released.
    void process_step_list(std::vector<cmStep*>& steps);
    virtual void process_step(cmStep*) {}

protected:
    // The host list does not select by itself but narrows the selection to
    // jobs whose schedd runs on a listed host (up to the first empty name).
    bool on_listed_host(cmStep* s) const;
    // The step's owner (its job's credential user name).
    static string owner_of(cmStep* s);

    // The requester and its rights, set by the handler before selecting.
    string requester_name;
    bool requester_admin = false;
    // The requester owns the step, or is an administrator.
    bool check_permission(cmStep* s) const;

    std::vector<string> userlist, hostlist, steplist, joblist, grouplist, classlist;
    int command_type = 0;
    int command_value = 0;
    int found = 0;
    int host_restricted = 0;
};

template <class P>
class StepRequest : public UserRequest<P>, public StepRequestFrame {
public:
    using UserRequest<P>::UserRequest;
    int check_step(cmStep*) override { return 1; }

protected:
    // Sets the frame's requester from authentication.
    void take_requester() {
        requester_name = this->requester();
        requester_admin = this->administrator();
    }
};

// A Vector<string> as the frame keeps its lists.
std::vector<string> names_of(const Vector<string>& v);
