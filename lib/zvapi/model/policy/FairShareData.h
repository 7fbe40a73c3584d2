// One user's or group's fair-share usage: CPU seconds and torus c-node
// seconds, brought to a time stamp. Usage decays with a half-life of the
// fair-share interval (FAIR_SHARE_INTERVAL hours).
//
// Fast form (inside a table's record list): string name, int type (0 user,
// 1 group), double CPU seconds, double c-node seconds, hyper time stamp.
// The attribute form carries the same five fields (field table).
#pragma once

#include <cstdint>

#include "zvapi/core/Semaphore.h"
#include "zvapi/model/LockRanks.h"
#include "zvapi/core/String.h"
#include "zvapi/net/FieldTable.h"

class FairShareData : public Routed<FairShareData> {
public:
    FairShareData();
    // `restore_mark` is -1 for a record read from a save file, 0 otherwise.
    FairShareData(const string& name, double cpu, int64_t time_stamp, int type, int restore_mark, double jxu);
    FairShareData(const FairShareData& o);
    ~FairShareData() override;
    FairShareData& operator=(const FairShareData&) = delete;

    int sub_type() const override;
    Element* key() override { return Element::allocate_string(fs_name); }
    int matches(Element*) override { return 0; }
    int enableRoute() override { return 1; }

    // Ages the usage to `t` (0: now) and moves the time stamp there; a time
    // not after the stamp changes nothing.
    void update(int64_t t);
    // Adds or takes away another record's usage, both brought to the later
    // of the two time stamps first. Usage never falls below 0.
    void plus(const FairShareData& o);
    void minus(const FairShareData& o);
    // The decay factor over `seconds` (1 when fair share has no interval).
    static double decay(int64_t seconds);

    static const FieldTable<FairShareData>& fields();
    // A usage value a record may carry: finite and not negative.
    static bool validUsage(double v);
    int routeFastPath(ZvStream& s) override;
    int routeFastPath(ZvStream& s, const char* label);

    // "FAIRSHARE: label: fs_label: Cpu: .., Jxu: .., Time Stamp: ..(date)".
    void printData(const char* label = nullptr) const;

    const string& name() const { return fs_name; }
    int entryType() const { return fs_type; }
    const string& fsKey() const { return fs_key; }
    const string& label() const { return fs_label; }
    Semaphore& lock() { return lock_; }

    string fs_name;
    int fs_type = 0;
    double fs_cpu = 0.0;
    double fs_jxu = 0.0;
    int64_t fs_time_stamp = 0;
    string fs_key;
    string fs_label;
    int restore_mark = 0;

protected:
    const char* ref_kind() const override { return "FAIRSHARE"; }
    string ref_id() const override { return fs_label; }
    // Sets the key and label from the name and type.
    void set_key();
    // The other record's usage brought to this one's time stamp (this one
    // moved forward first when the other is newer).
    void aligned(const FairShareData& o, double& cpu, double& jxu);

private:
    Semaphore lock_{lockrank::FairShareData};
};

// Holds a record's write lock for a scope, with the fair-share lock traces.
class FairShareDataLock {
public:
    FairShareDataLock(FairShareData& d, const char* caller);
    ~FairShareDataLock();
    FairShareDataLock(const FairShareDataLock&) = delete;
    FairShareDataLock& operator=(const FairShareDataLock&) = delete;

private:
    FairShareData& d_;
    const char* caller_ = nullptr;
};
