#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zvapi/model/api/ZvGetOpt.h"

namespace {

int p_count(char** l) {
    int n = 0;
    while (l && l[n]) ++n;
    return n;
}

// Runs the reader to the end and renders what it returned, one item per
// option: the letter, then its words in brackets, e.g. "d[-30] R[12] @[a,b]".
std::string read_all(const char* optstring, std::vector<const char*> words) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("cmd"));
    for (const char* w : words) argv.push_back(const_cast<char*>(w));
    argv.push_back(nullptr);
    ZvGetOpt opt(static_cast<int>(argv.size()) - 1, argv.data(), optstring);
    EXPECT_EQ(opt.check_valid_optlist(), 0) << optstring;

    std::string out;
    char c = 'x';
    int guard = 0;
    while (opt.next(c) != -1 && ++guard < 100) {
        if (!out.empty()) out += ' ';
        out += c == ZvGetOpt::BAD_OPTION ? '!' : c;
        char** l = opt.list();
        EXPECT_EQ(l == nullptr, opt.listsize() == 0);
        if (l) {
            out += '[';
            for (char** p = l; *p; ++p) {
                if (p != l) out += ',';
                out += *p;
            }
            out += ']';
            EXPECT_EQ(p_count(l), opt.listsize());
            char* v = opt.value();
            EXPECT_STREQ(v, l[0]);
            std::free(v);
            ZvGetOpt::freelist(l);
        } else {
            EXPECT_EQ(opt.value(), nullptr);
        }
    }
    return out;
}

}  // namespace

struct OptCase {
    const char* optstring;
    std::vector<const char*> words;
    const char* expected;
};

TEST(ZvGetOpt, CommandOptionStrings) {
    const char* zvq = "DX^j^h^u^c^xdspblr!%f!%wR^W";
    const char* zvstatus = "DlaRMFr!%f!%h^X^CbB^P^W";
    const char* zvchres = "qt#d#n#h#j:f:c:U#G#s:i:u:g:m:oe^R:F:";
    const char* zvmkres = "qt^d:n:h^j:f:c:U^G^s:i:g:F:e^m:PT:";
    const char* zvcancel = "qf^h^u^o:X:";
    const OptCase cases[] = {
        // First pass: only -?, -H, -v matter; the rest passes as other letters.
        {"?Hv", {"-l", "-?", "-u", "bob", "-H"}, "l ? u @[bob] H"},
        {"?Hv", {"-v"}, "v"},
        // zvq: lists, flags, bare job identifiers, categories.
        {zvq, {"12.0", "13", "-j", "h.1.2", "-u", "a", "b", "-l"}, "@[12.0,13] j[h.1.2] u[a,b] l"},
        {zvq, {"-f", "%jn", "%id", "%st", "-W"}, "f[%jn,%id,%st] W"},
        {zvq, {"-r", "%jn", "h.12", "-x"}, "r[%jn] @[h.12] x"},
        {zvq, {"-f", "jn"}, "f @[jn]"},
        {zvq, {"-X", "all", "-h"}, "X[all] h"},
        {zvq, {"-R", "-s"}, "R s"},
        // Text joined to a category option must itself be a category.
        {zvq, {"-f%jn", "%id", "-rjn", "-f"}, "f[%jn,%id] ! f"},
        {zvq, {"-Z", "a"}, "Z @[a]"},
        // zvstatus: grouped letters are not read as several options.
        {zvstatus, {"-lD", "-B", "all", "-P", "p1", "p2"}, "! B[all] P[p1,p2]"},
        {zvstatus, {"-b", "-C", "-a"}, "b C a"},
        // zvchres: '#' takes a first word with a sign.
        {zvchres, {"-d", "-30", "-n", "+", "2"}, "d[-30] n[+,2]"},
        {zvchres, {"-t", "-", "15", "-R", "h.3.r"}, "t[-,15] R[h.3.r]"},
        {zvchres, {"-U", "+alice", "bob", "-G", "-", "-q"}, "U[+alice,bob] G[-] q"},
        {zvchres, {"-h", "-c", "5"}, "h c[5]"},
        {zvchres, {"-U", "-gary", "-o"}, "U[-gary] o"},
        {zvchres, {"-c", "5", "6"}, "c[5] @[6]"},
        {zvchres, {"-e", "12/24", "10:00", "-m", "firm"}, "e[12/24,10:00] m[firm]"},
        {zvchres, {"-s"}, "s"},
        // zvmkres and zvcancel: one value options.
        {zvmkres, {"-t", "10:00", "-d", "60", "-h", "free", "-P", "-T", "x86"},
         "t[10:00] d[60] h[free] P T[x86]"},
        {zvcancel, {"h.1", "-X", "-u", "me", "h.2"}, "@[h.1] X u[me,h.2]"},
        {zvcancel, {"-oval", "-Xremote"}, "o[val] X[remote]"},
        // Reservation query and removal: time words and identifier lists.
        {"lrsu^g^h^b^e^R^B^W", {"-b", "12/24", "10:00", "-e", "17:00", "-u", "-l", "x"},
         "b[12/24,10:00] e[17:00] u l @[x]"},
        {"qb^e^u^g^h^B^R^", {"-R", "h.1.r", "h.2.r", "-q", "-B", "all"}, "R[h.1.r,h.2.r] q B[all]"},
        // Bind: -m without a value, runs of bare words on either side of -R.
        {"qm:rR:", {"-m", "-r", "h.1.0", "h.2.0", "-R", "h.3.r", "h.4.0"},
         "m r @[h.1.0,h.2.0] R[h.3.r] @[h.4.0]"},
        // Preempt, hold, favour: lists, then the operands.
        {"qrm:h^u^", {"h.1", "-m", "vc", "-u", "-h", "n1", "-q", "h.2"}, "@[h.1] m[vc] u h[n1] q @[h.2]"},
        {"qsrh^u^o:X:", {"-s", "-X", "east", "h.1.0", "-o", "v"}, "s X[east] @[h.1.0] o[v]"},
        {"qu", {"-u", "alice", "bob"}, "u @[alice,bob]"},
        // Configuration database: -c words of the form keyword=value.
        {"qit:f^h^d^c^", {"-i", "-q", "-f", "a.cfg", "b.cfg", "-t", "top"}, "i q f[a.cfg,b.cfg] t[top]"},
        {"qit:f^h^d^c^", {"-h", "n1", "n2", "-c", "LOG=/var/log", "MAX=3"}, "h[n1,n2] c[LOG=/var/log,MAX=3]"},
        // Fair share: -r with and without its file.
        {"?Hvs:r:u^g^", {"-r", "-g", "g1"}, "r g[g1]"},
        {"?Hvs:r:u^g^", {"-r", "saved", "-s", "/var/save"}, "r[saved] s[/var/save]"},
        // Plain getopt-style strings of the other commands.
        {"qv?Hc:m:W:C:a:s:X:p:k:", {"-k", "class=a", "-q", "h.1.0"}, "k[class=a] q @[h.1.0]"},
        {"h:avgqs?H", {"-h", "node1", "-g", "start"}, "h[node1] g @[start]"},
        {"?Hvs:r:u^g^", {"-s", "-u", "a"}, "s u[a]"},
        {"?HvlDc^X^W", {"a", "-c", "b", "c", "-l", "d"}, "@[a] c[b,c] l @[d]"},
        // A lone "-" is a word; "--" ends the options.
        {zvq, {"-u", "-", "x", "--", "-l", "y"}, "u[-,x] @[-l,y]"},
        {zvq, {"--"}, ""},
        {zvq, {}, ""},
    };
    for (const OptCase& c : cases) {
        EXPECT_EQ(read_all(c.optstring, c.words), c.expected) << c.optstring;
    }
}

TEST(ZvGetOpt, InvalidOptionStrings) {
    const char* bad[] = {":a", "a:^", "aa", "a!", "a!:", "@", "a-", "a^#"};
    char* argv[] = {const_cast<char*>("cmd"), nullptr};
    for (const char* s : bad) {
        ZvGetOpt opt(1, argv, s);
        EXPECT_EQ(opt.check_valid_optlist(), -1) << s;
    }
    ZvGetOpt ok(1, argv, "?Hv");
    EXPECT_EQ(ok.check_valid_optlist(), 0);
    char c = 'x';
    EXPECT_EQ(ok.next(c), -1);
}

TEST(ZvGetOpt, ValuesBelongToTheCaller) {
    char* argv[] = {const_cast<char*>("cmd"), const_cast<char*>("-R"), const_cast<char*>("r1"),
                    nullptr};
    ZvGetOpt opt(3, argv, "R:");
    char c = 0;
    ASSERT_EQ(opt.next(c), 'R');
    EXPECT_EQ(opt.listsize(), 1);
    char* v = opt.value();
    char* w = opt.value();
    ASSERT_NE(v, nullptr);
    EXPECT_NE(v, argv[2]);
    EXPECT_NE(v, w);
    std::free(v);
    std::free(w);
    EXPECT_EQ(opt.next(c), -1);
    EXPECT_EQ(opt.listsize(), 0);
    ZvGetOpt::freelist(nullptr);
}
