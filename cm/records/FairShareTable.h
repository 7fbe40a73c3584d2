// The central manager's fair-share accounting: the cluster's divisors, the
// merged per-user and per-group records with the contributions of every
// schedd, and the one table that holds them (with its save file).
#pragma once

#include <atomic>
#include <cstdio>

#include "util/Hashtable.h"
#include "util/Vector.h"
#include "zvapi/model/policy/FairShareHashtable.h"

class cmMachine;

// Divisors that turn usage into shares.
class cmFairShare {
public:
    static std::atomic<int> number_of_processors;
    static std::atomic<int> number_of_JX_cnodes;
    static std::atomic<double> cpu_per_share;
    static std::atomic<double> cnode_seconds_per_share;

    static void calculateCpuPerShare(const char* caller = nullptr);
    static void calculateCnodeSecondsPerShare(const char* caller = nullptr);
    static void addProcessors(int n, const char* machine, const char* caller);
    static void setNumberOfJxCnodes(int n, const char* caller);
    // After (re)reading the configuration: both divisors, and their log lines
    // while fair share is on.
    static void reconfigure(const char* caller);
    // Back to the start values (tests and a fresh daemon).
    static void reset();
};

class cmFairShareData : public FairShareData {
public:
    // A new record from a schedd's first record of its key.
    cmFairShareData(const string& schedd, FairShareData* received);
    ~cmFairShareData() override;

    int calculate_used_shares();
    int update_shares(int64_t t);
    void updateExistingRecord(const string& schedd, FairShareData* received, const char* caller);
    void printData(const char* caller = nullptr) const;

    FairShareHashtable* contributions = nullptr;
    int used_shares = 0;
    int used_jx_shares = 0;
};

class cmFairShareHashtable : public FairShareHashtable {
public:
    explicit cmFairShareHashtable(const char* name);

    // The daemon's one table ("globalCMFairShareHashtable"): the installed
    // one, else one made on first use.
    static cmFairShareHashtable& global();
    static void install(cmFairShareHashtable* t);

    void receiveNewData(const string& schedd, FairShareHashtable* received, const char* caller);
    void updateOneRecord(const string& schedd, FairShareData* received, const char* caller);
    void update_ALL(const char* caller);
    int get_used_shares(const string& key, int& used_jx);
    int getQueryData(const Vector<string>& users, const Vector<string>& groups, Vector<string>& names,
                     Vector<int>& types, Vector<int>& allocated, Vector<int>& used, Vector<int>& used_jx);
    int getQueryData(Vector<string>& names, Vector<int>& types, Vector<int>& allocated, Vector<int>& used,
                     Vector<int>& used_jx);
    int checkSchedds(SimpleVector<cmMachine*>& up, Vector<string>& down);

    // The save file.
    int saveToFile(FILE* f);
    static FairShareHashtable* restoreFromFile(FILE* f, const char* name);

    // The time each schedd's data was last merged, by schedd name.
    Hashtable<string, int> contributing_schedds{19, 0.75f};

private:
    // Both used values of a stored record, aged when stale (the table's
    // write lock held).
    static int read_used(cmFairShareData* d, int& used_jx, const char* caller);
};
