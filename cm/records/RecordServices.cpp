/*
 * Keeps the records' own indexes and hands out the services in force. Callers reach every index
 * through record_services(), which reads one atomic pointer: an installed object wins, otherwise a
 * RecordIndexes built on first use answers. The compare functions order the trees by matching a
 * stored record against a plain C string, so a search needs no record of its own.
 */
#include "cm/records/RecordServices.h"

#include <atomic>

#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

// ---- orders

int class_name_compare(const void* stored, const void* name) {
    return strcmp(static_cast<const ClassRec*>(stored)->name.c_str(), static_cast<const char*>(name));
}

int job_name_compare(const void* stored, const void* name) {
    return strcmp(static_cast<const cmJob*>(stored)->name().c_str(), static_cast<const char*>(name));
}

int step_id_compare(const void* stored, const void* id) {
    return strcmp(static_cast<const cmStep*>(stored)->id().c_str(), static_cast<const char*>(id));
}

// ---- inactive queue

InactiveQueue::InactiveQueue(int delay) : TimeDelayQueue<cmJob>(nullptr, delay) {}
InactiveQueue::InactiveQueue(CompareFn order, int delay) : TimeDelayQueue<cmJob>(order, delay) {}

void InactiveQueue::set_timestamp(cmJob* j) {
    timeval now = Clock::timeofday();
    // With a delay of 60, a job queued at second 1000 is due at second 1060.
    j->inactiveDueTime.tv_sec = now.tv_sec + delay();
    j->inactiveDueTime.tv_usec = now.tv_usec;
}

time_t InactiveQueue::get_timestamp(cmJob* j) { return j->inactiveDueTime.tv_sec; }

// ---- scans

void update_step_list(cmStep* step, Vector<cmStep*>* steps, StepScanner* scanner) {
    if (!step || !steps || !scanner)
        zvexcept("Invalid entry to update_step_list (%p %p %p).", (void*)step, (void*)steps, (void*)scanner);
    if (!scanner->isSelected(step)) return;
    // The reference is taken before the insert, so the vector's entry owns it and whoever empties
    // the vector has to release it.
    step->get_ref("void update_step_list(cmStep*, Vector<cmStep*>*, StepScanner*)");
    steps->insert(step);
}

// ---- services

double RecordServices::microsSinceStart() {
    timeval now = Clock::timeofday();
    // The cast comes first so that the product is computed in floating point. A start at 100 s and
    // a clock of 102 s and 500 us give 2000500.
    return (double)(now.tv_sec - startTime()) * 1000000.0 + (double)now.tv_usec;
}

bool RecordServices::fairShareOn() { return ZvConfig::this_cluster->fair_share_on(); }

RecordIndexes::RecordIndexes()
    : start_(Clock::now()),
      classPath_(class_name_compare, lockrank::ClassPath),
      jobPath_(job_name_compare, lockrank::JobPath),
      stepPath_(step_id_compare, lockrank::GlobalStepPath),
      orphanPath_(step_id_compare, lockrank::OrphanPath) {}

// Class records live as long as their index.
RecordIndexes::~RecordIndexes() {
    inactive_.stop();
    // Pointers are gathered first and deleted only after the tree has dropped its entries, since
    // the tree's order reads the name inside each record.
    std::vector<ClassRec*> classes;
    classPath_.do_scan([&](ClassRec* c, int, int) { classes.push_back(c); }, 0, 0);
    classPath_.do_destroy();
    for (ClassRec* c : classes) delete c;
}

namespace {
std::atomic<RecordServices*> installed{nullptr};
}  // namespace

RecordServices& record_services() {
    if (RecordServices* s = installed.load(std::memory_order_acquire)) return *s;
    static RecordIndexes own;
    return own;
}

// Only the pointer changes: records already filed in the earlier services' indexes are not moved.
void install_record_services(RecordServices* s) { installed.store(s, std::memory_order_release); }

Ref<cmStep> find_step(const string& id, const char* label, const char* caller) {
    // An empty id answers an empty reference without touching the index or its lock.
    if (id.length() == 0) return Ref<cmStep>();
    if (caller) dprintfx(D_LOCK, "%s: Attempting to acquire read lock for global_steppath\n", caller);
    cmStep* s = record_services().stepPath().find_r(const_cast<char*>(id.c_str()));
    if (caller) dprintfx(D_LOCK, "%s: Acquired, and released read lock for global_steppath\n", caller);
    return Ref<cmStep>::adopt(s, label);
}
