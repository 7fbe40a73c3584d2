/*
 * Puts the start collection, the window hand-over and the planner into the daemon's and the
 * planning code's service slots, and takes them out again. The three objects outlive an uninstall,
 * so a later install registers the same ones, and the candidates kept for a pass are dropped on
 * both ways.
 */
#include "cm/preemption/Install.h"

#include "cm/daemon/cm.h"
#include "cm/preemption/JobStartPreemptCollection.h"
#include "cm/preemption/PreemptCandidates.h"
#include "cm/preemption/PreemptionPlanner.h"
#include "cm/preemption/WindowHandOver.h"

namespace cmpreemption {

void install(DaemonContext& daemon) {
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    PassCandidates::instance().drop();
    daemon.services().preemption.fill(&c);
    c.set_daemon(&daemon);
    install_planning_service<StartCollectionPlanning>(&c);
    static WindowHandOver windows;
    install_planning_service<PreemptionWindowRecords>(&windows);
    static PreemptionPlanner planner;
    install_planning_service<PreemptionPlanning>(&planner);
}

void uninstall(DaemonContext& daemon) {
    daemon.services().preemption.fill(nullptr);
    PassCandidates::instance().drop();
    JobStartPreemptCollection::theInstance().set_daemon(nullptr);
    install_planning_service<StartCollectionPlanning>(nullptr);
    install_planning_service<PreemptionWindowRecords>(nullptr);
    // Nothing of the daemon's steps stays held by the planner.
    planning_service<PreemptionPlanning>().passEnded();
    // passEnded() above is reached through this slot, so the slot is emptied only after that call.
    install_planning_service<PreemptionPlanning>(nullptr);
}

}  // namespace cmpreemption
