/*
 * Keeps usage as two decaying amounts that mean something only together with the time stamp they
 * were last brought to. Adding and subtracting go through aligned, which uses decay to bring both
 * sides to the later stamp. Records arrive through the field table or the fast form, and both
 * check names, types and amounts and rebuild the key. The arithmetic and routing methods take no
 * lock themselves, so callers that share a record hold a FairShareDataLock around them.
 */
#include "zvapi/core/Clock.h"
#include "zvapi/model/policy/FairShareData.h"

#include <cmath>
#include <cstdint>
#include <ctime>

#include "zvapi/core/Log.h"
#include "zvapi/core/Time.h"
#include "zvapi/model/policy/FairShare.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/ZvStream.h"

namespace {
// later - earlier in seconds, the largest value when it does not fit.
int64_t elapsed(int64_t later, int64_t earlier) {
    int64_t d;
    // Stamps can be any 64-bit value, so the subtraction may overflow, as INT64_MAX minus -1 does.
    // Callers pass the later time first, so the cap stands for a huge age and decay then gives
    // practically 0.
    return __builtin_sub_overflow(later, earlier, &d) ? INT64_MAX : d;
}
// A name the central manager can key and save: printable, no blank.
bool valid_name(const string& n) {
    if (n.empty()) return false;
    for (int i = 0; i < n.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(n[i]);
        // Codes 33 to 126 pass; a blank, a control character or a non-ASCII byte refuses the whole
        // name.
        if (c <= 32 || c > 126) return false;
    }
    return true;
}
}  // namespace

FairShareData::FairShareData() {
    register_policy_specifications();
    set_key();
}

FairShareData::FairShareData(const string& name, double cpu, int64_t time_stamp, int type, int mark, double jxu)
    : fs_name(name), fs_type(type), fs_cpu(cpu), fs_jxu(jxu), fs_time_stamp(time_stamp), restore_mark(mark) {
    register_policy_specifications();
    set_key();
}

// The copy gets a fresh semaphore of its own, not the state of the source's lock. A field added to
// the class must be added to this list too, or copies silently lose it.
FairShareData::FairShareData(const FairShareData& o)
    : Routed(),
      fs_name(o.fs_name),
      fs_type(o.fs_type),
      fs_cpu(o.fs_cpu),
      fs_jxu(o.fs_jxu),
      fs_time_stamp(o.fs_time_stamp),
      fs_key(o.fs_key),
      fs_label(o.fs_label),
      restore_mark(o.restore_mark) {}

FairShareData::~FairShareData() {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Destructor called.\n", fs_label.c_str());
}

bool FairShareData::validUsage(double v) { return std::isfinite(v) && v >= 0.0; }

int FairShareData::sub_type() const { return ZV_KIND_FAIRSHARE_DATA; }

void FairShareData::set_key() {
    fs_key = FairShare::formKey(fs_name, fs_type);
    fs_label = fs_key;
}

double FairShareData::decay(int64_t seconds) {
    if (seconds <= 0) return 1.0;
    int hours = FairShare::fair_share_interval();
    if (hours <= 0) return 1.0;
    // With an interval of 24 hours, 43200 seconds give 0.5 to the power 0.5, about 0.71, and
    // 172800 seconds give 0.25.
    return std::pow(0.5, static_cast<double>(seconds) / (static_cast<double>(hours) * 3600.0));
}

void FairShareData::update(int64_t t) {
    if (t == 0) t = static_cast<int64_t>(Clock::now());
    // Usage is never scaled back up: an older time leaves both the amounts and the stamp alone.
    if (t <= fs_time_stamp) return;
    double f = decay(elapsed(t, fs_time_stamp));
    fs_cpu *= f;
    fs_jxu *= f;
    fs_time_stamp = t;
}

// The other record is const and stays as it is, so its decayed amounts go out through cpu and jxu,
// while this record may itself be aged.
void FairShareData::aligned(const FairShareData& o, double& cpu, double& jxu) {
    cpu = o.fs_cpu;
    jxu = o.fs_jxu;
    // With an interval of 1 hour, this stamp at 7200 and the other at 3600, the other's amounts
    // are halved. With the stamps swapped, update halves this record's amounts instead.
    if (o.fs_time_stamp < fs_time_stamp) {
        double f = decay(elapsed(fs_time_stamp, o.fs_time_stamp));
        cpu *= f;
        jxu *= f;
    } else {
        update(o.fs_time_stamp);
    }
}

void FairShareData::plus(const FairShareData& o) {
    double cpu, jxu;
    aligned(o, cpu, jxu);
    fs_cpu += cpu;
    fs_jxu += jxu;
}

void FairShareData::minus(const FairShareData& o) {
    double cpu, jxu;
    aligned(o, cpu, jxu);
    // Taking 8 from 5 leaves 0, so the result still passes validUsage when the record is sent on.
    fs_cpu = fs_cpu > cpu ? fs_cpu - cpu : 0.0;
    fs_jxu = fs_jxu > jxu ? fs_jxu - jxu : 0.0;
}

const FieldTable<FairShareData>& FairShareData::fields() {
    typedef FairShareData D;
    static const FieldTable<FairShareData> t = {
        {ZV_FairShareName, [](const D& d) { return d.fs_name; },
         [](D& d, string v) {
             if (!valid_name(v)) return false;
             d.fs_name = v;
             // Name and type arrive as separate fields, so each setter rebuilds the key; it is
             // right once both are in, whatever their order.
             d.set_key();
             return true;
         }},
        {ZV_FairShareType, [](const D& d) { return d.fs_type; },
         [](D& d, int v) {
             if (v != FairShare::USER && v != FairShare::GROUP) return false;
             d.fs_type = v;
             d.set_key();
             return true;
         }},
        {ZV_FairShareCpu, [](const D& d) { return d.fs_cpu; },
         [](D& d, double v) { return validUsage(v) && (d.fs_cpu = v, true); }},
        {ZV_FairShareJxu, [](const D& d) { return d.fs_jxu; },
         [](D& d, double v) { return validUsage(v) && (d.fs_jxu = v, true); }},
        {ZV_FairShareTimeStamp, &D::fs_time_stamp},
    };
    return t;
}

int FairShareData::routeFastPath(ZvStream& s) { return routeFastPath(s, nullptr); }

int FairShareData::routeFastPath(ZvStream& s, const char*) {
    if (!s.route(fs_name) || !s.route(fs_type) || !s.route(fs_cpu) || !s.route(fs_jxu) || !s.route(fs_time_stamp))
        return 0;
    // The checks run after the values are already stored, so a record for which this returns 0
    // must be dropped, not used.
    if (s.decoding()) {
        // A record the central manager could neither key nor save is refused.
        if (fs_type != FairShare::USER && fs_type != FairShare::GROUP) return 0;
        if (!validUsage(fs_cpu) || !validUsage(fs_jxu)) return 0;
        if (!valid_name(fs_name)) return 0;
        // Key and label do not travel; without this they would still be those of the name and type
        // held before decoding.
        set_key();
    }
    return 1;
}

void FairShareData::printData(const char* label) const {
    if (!dprintf_flag_is_set(D_FAIRSHARE)) return;
    char tbuf[NLS_TIME_BUFLEN];
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Jxu: %lf, Time Stamp: %d(%s)\n",
             label ? label : "void FairShareData::printData(const char*) const", fs_label.c_str(), fs_cpu, fs_jxu,
             static_cast<int>(fs_time_stamp), NLS_Time_r(tbuf, static_cast<time_t>(fs_time_stamp)));
}

// The guard keeps only a reference, so the record must outlive it: the destructor still reads the
// label and releases the semaphore.
FairShareDataLock::FairShareDataLock(FairShareData& d, const char* caller) : d_(d), caller_(caller) {
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "FAIRSHARE: %s: Attempting to lock FairShareData %s for write, value = %d\n", caller_,
                 d_.fs_label.c_str(), d_.lock().value());
    d_.lock().p(caller_);
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "FAIRSHARE: %s: Got FairShareData write lock, value = %d\n", caller_, d_.lock().value());
}

FairShareDataLock::~FairShareDataLock() {
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "FAIRSHARE: %s: Releasing lock on FairShareData %s , value = %d\n", caller_,
                 d_.fs_label.c_str(), d_.lock().value());
    d_.lock().v(caller_);
}
