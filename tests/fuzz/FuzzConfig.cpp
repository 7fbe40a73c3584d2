/*
 * Feeds arbitrary configuration and administration text through the parsers and reads back what
 * they made. ConfigFile and AdminFile first parse the two texts directly, then ZvConfig::build
 * makes a whole configuration from the same texts. When the build yields one, exercise walks its
 * cluster, stanzas and machines, and read_all lets a keyword table choose the getter that suits
 * each keyword's type. The values are thrown away, so what counts is that the calls return.
 */
#include <string>

#include "FuzzTargets.h"
#include "zvapi/config/AdminFile.h"
#include "zvapi/config/ConfigFile.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/config/ZvStanza.h"

namespace zvfuzz {

namespace {

// Reads every keyword of a table through the getter of its type.
void read_all(const CfgValues& v, const KeywordTable& t, const ExprContext* ctx) {
    for (size_t i = 0; i < t.size(); ++i) {
        const KeywordDef& d = t[i];
        switch (d.type) {
        case CfgType::Int:
        case CfgType::Code:
        case CfgType::Port: (void)v.get_int(d.keyword); break;
        case CfgType::Int64:
        case CfgType::Pair:
        case CfgType::Debug: (void)v.get_int64(d.keyword); break;
        case CfgType::Float: (void)v.get_float(d.keyword); break;
        case CfgType::Bool: (void)v.get_bool(d.keyword); break;
        case CfgType::String: (void)v.get_string(d.keyword).length(); break;
        case CfgType::List: (void)v.get_list(d.keyword).size(); break;
        case CfgType::Expr:
            // A keyword with no expression gives null here and is passed over.
            if (const ExprStatement* s = v.get_expr(d.keyword)) {
                double r = 0;
                evaluate_double(s, r, {ctx});
            }
            break;
        }
    }
}

void exercise(const ZvConfig& c) {
    // These are the names an expression in the input can resolve. They are passed on by address,
    // so vars has to outlive the last evaluation below.
    ExprVars vars;
    vars.set_int("Memory", 4096);
    vars.set_int("Cpus", 8);
    vars.set_string("Arch", "x86_64");
    vars.set_list("Feature", {"fast", "gpu"});
    const ZvCluster& cl = c.cluster();
    read_all(cl, cluster_keywords(), &vars);
    int r = 0;
    if (cl.machprio()) evaluate_int(cl.machprio(), r, {&vars});
    if (cl.sysprio()) evaluate_int(cl.sysprio(), r, {&vars});
    if (cl.start()) evaluate_bool(cl.start(), r, {&vars});
    (void)cl.fair_share_on();
    (void)cl.multicluster();
    (void)cl.local_cluster();
    (void)cl.main_scale_across_cluster();
    (void)cl.is_administrator("root");
    for (const string& n : cl.preempt_classes()) (void)cl.getPreemptclass(n);
    cl.print("fuzz");
    for (int type : {STANZA_CLASS, STANZA_GROUP, STANZA_USER, STANZA_MACHINE, STANZA_ADAPTER, STANZA_CLUSTER}) {
        const KeywordTable* t = stanza_keywords(type);
        for (const ZvStanza* s : c.stanzas(type)) {
            // A stanza type may have no keyword table; its stanzas then skip read_all but still
            // get the lookups below.
            if (t) read_all(*s, *t, &vars);
            (void)s->get_amounts("class");
            (void)s->get_amounts("resources");
            for (const ZvStanza* u : s->substanzas())
                if (const KeywordTable* ut = stanza_keywords(STANZA_CLASS_USER)) read_all(*u, *ut, &vars);
            (void)c.substanza_or_default(s, "nobody");
            (void)cl.getCMStartclass(s->name());
        }
        (void)c.stanza_or_default("default", type);
    }
    for (const string& m : c.machine_list()) (void)c.machine(m);
    (void)c.machine("node1");
}

}  // namespace

// The configuration text, a NUL, then the administration text.
int fuzz_config(const uint8_t* data, size_t size) {
    quiet_log();
    std::string all(reinterpret_cast<const char*>(data), size);
    size_t nul = all.find('\0');
    ConfigSource src;
    // With no NUL in the input, find gives npos and substr(0, npos) takes the whole input.
    src.config_text = all.substr(0, nul);
    // npos + 1 wraps to 0, so without this test an input with no NUL would also be used whole as
    // administration text.
    src.admin_text = nul == std::string::npos ? std::string() : all.substr(nul + 1);
    {
        ConfigErrors errs;
        ConfigFile cf;
        cf.parse_text(src.config_text, "config", errs);
        for (const auto& e : cf.entries()) (void)cf.family(e.keyword);
        AdminFile af;
        af.parse_text(src.admin_text, "admin", errs);
        for (const auto& e : errs) (void)e.text();
    }
    // A fresh list, apart from the one in the block above, so it holds the errors of the build
    // alone.
    ConfigErrors errs;
    ConfigRef ref = ConfigRef::adopt(ZvConfig::build(src, errs));
    if (ref) exercise(*ref);
    for (const auto& e : errs) (void)e.text();
    return 0;
}

}  // namespace zvfuzz
