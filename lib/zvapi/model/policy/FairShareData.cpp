#include "zvapi/model/policy/FairShareData.h"

#include <cmath>
#include <ctime>

#include "zvapi/core/Log.h"
#include "zvapi/core/Time.h"
#include "zvapi/model/policy/FairShare.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/ZvStream.h"

namespace {
bool valid_usage(double v) { return std::isfinite(v) && v >= 0.0; }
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

FairShareData::FairShareData(const FairShareData& o)
    : Context(),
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

int FairShareData::sub_type() const { return ZV_KIND_FAIRSHARE_DATA; }

void FairShareData::set_key() {
    fs_key = FairShare::formKey(fs_name, fs_type);
    fs_label = fs_key;
}

double FairShareData::decay(int64_t seconds) {
    if (seconds <= 0) return 1.0;
    int hours = FairShare::fair_share_interval();
    if (hours <= 0) return 1.0;
    return std::pow(0.5, static_cast<double>(seconds) / (static_cast<double>(hours) * 3600.0));
}

void FairShareData::update(int64_t t) {
    if (t == 0) t = static_cast<int64_t>(::time(nullptr));
    if (t <= fs_time_stamp) return;
    double f = decay(t - fs_time_stamp);
    fs_cpu *= f;
    fs_jxu *= f;
    fs_time_stamp = t;
}

void FairShareData::plus(const FairShareData& o) {
    double cpu = o.fs_cpu, jxu = o.fs_jxu;
    if (o.fs_time_stamp < fs_time_stamp) {
        double f = decay(fs_time_stamp - o.fs_time_stamp);
        cpu *= f;
        jxu *= f;
    } else {
        update(o.fs_time_stamp);
    }
    fs_cpu += cpu;
    fs_jxu += jxu;
}

void FairShareData::minus(const FairShareData& o) {
    double cpu = o.fs_cpu, jxu = o.fs_jxu;
    if (o.fs_time_stamp < fs_time_stamp) {
        double f = decay(fs_time_stamp - o.fs_time_stamp);
        cpu *= f;
        jxu *= f;
    } else {
        update(o.fs_time_stamp);
    }
    fs_cpu = fs_cpu > cpu ? fs_cpu - cpu : 0.0;
    fs_jxu = fs_jxu > jxu ? fs_jxu - jxu : 0.0;
}

// Attribute form: name, type, the two usage values as decimal text (there
// is no double element), the time stamp.
int FairShareData::encode(ZvStream& s) {
    for (ZV_Specification c :
         {ZV_FairShareName, ZV_FairShareType, ZV_FairShareCpu, ZV_FairShareJxu, ZV_FairShareTimeStamp})
        if (!route_variable(s, c)) return 0;
    return 1;
}

Element* FairShareData::fetch(ZV_Specification spec) {
    char buf[64];
    switch (static_cast<int>(spec)) {
    case ZV_FairShareName: return Element::allocate_string(fs_name);
    case ZV_FairShareType: return Element::allocate_int(fs_type);
    case ZV_FairShareCpu: snprintf(buf, sizeof buf, "%.17g", fs_cpu); return Element::allocate_string(buf);
    case ZV_FairShareJxu: snprintf(buf, sizeof buf, "%.17g", fs_jxu); return Element::allocate_string(buf);
    case ZV_FairShareTimeStamp: return Element::allocate_int64(fs_time_stamp);
    default: return nullptr;
    }
}

int FairShareData::do_insert(ZV_Specification spec, Element* e) {
    if (!e) return 0;
    string text;
    int v = 0;
    int64_t t = 0;
    switch (static_cast<int>(spec)) {
    case ZV_FairShareName:
        if (!e->get_string(text)) return 0;
        fs_name = text;
        set_key();
        return 1;
    case ZV_FairShareType:
        if (!e->get_int(v) || (v != FairShare::USER && v != FairShare::GROUP)) return 0;
        fs_type = v;
        set_key();
        return 1;
    case ZV_FairShareCpu:
    case ZV_FairShareJxu: {
        if (!e->get_string(text)) return 0;
        char* end = nullptr;
        double d = strtod(text.c_str(), &end);
        if (end == text.c_str() || *end || !valid_usage(d)) return 0;
        (spec == ZV_FairShareCpu ? fs_cpu : fs_jxu) = d;
        return 1;
    }
    case ZV_FairShareTimeStamp:
        if (!e->get_int64(t)) return 0;
        fs_time_stamp = t;
        return 1;
    default: return 1;
    }
}

int FairShareData::routeFastPath(ZvStream& s) { return routeFastPath(s, nullptr); }

int FairShareData::routeFastPath(ZvStream& s, const char*) {
    if (!s.route(fs_name) || !s.route(fs_type) || !s.route(fs_cpu) || !s.route(fs_jxu) || !s.route(fs_time_stamp))
        return 0;
    if (s.decoding()) {
        // A record the central manager could neither key nor save is refused.
        if (fs_type != FairShare::USER && fs_type != FairShare::GROUP) return 0;
        if (!valid_usage(fs_cpu) || !valid_usage(fs_jxu)) return 0;
        if (fs_name.empty()) return 0;
        for (int i = 0; i < fs_name.length(); ++i) {
            unsigned char c = static_cast<unsigned char>(fs_name[i]);
            if (c <= 32 || c > 126) return 0;
        }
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
