/*
 * Runs one expression text through three scanners and evaluates whatever they accept. A tree from
 * scan_expr must also survive a round trip: its text form is scanned again and has to print the
 * same, or the process aborts. The user-operand form is stored beside statements that refer to
 * each other, so lookups by name recurse through the context.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzTargets.h"
#include "zvapi/config/Expr.h"

namespace zvfuzz {

namespace {

const ExprVars& variables() {
    // Made on first use and kept for the life of the process, so every input sees the same values.
    static ExprVars* v = [] {
        auto* x = new ExprVars;
        x->set_int("Memory", 4096);
        // Big and Small sit at the two ends of int64, so that adding 1 to Big or negating Small
        // leaves the range.
        x->set_int("Big", INT64_MAX);
        x->set_int("Small", INT64_MIN);
        x->set_float("LoadAvg", 0.5);
        x->set_string("Arch", "x86_64");
        x->set_string("Machine", "node1.example.com");
        x->set_bool("Idle", true);
        x->set_list("Feature", {"fast", "gpu", ""});
        return x;
    }();
    return *v;
}

// The contexts are passed in both orders and one at a time, so a name may resolve in one call and
// be unknown in the next.
void evaluate_all(const ExprStatement* s, const ExprContext* a, const ExprContext* b) {
    int i = 0;
    int64_t l = 0;
    float f = 0;
    double d = 0;
    evaluate_bool(s, i, {a, b});
    evaluate_int(s, i, {a, b});
    evaluate_int64(s, l, {a});
    evaluate_float(s, f, {b, a});
    evaluate_double(s, d, {b});
}

}  // namespace

// The input is an expression text: scanned as "NAME = expr", as an
// expression alone and as a user's operand, evaluated against fixed
// variables and against statements that name each other (and the input).
int fuzz_expr(const uint8_t* data, size_t size) {
    quiet_log();
    std::string text(reinterpret_cast<const char*>(data), size);
    // Cut at the first NUL, because the scanners take a C string and would stop there anyway.
    text = text.substr(0, text.find('\0'));
    const ExprVars& vars = variables();

    ExprError err;
    if (ExprStatement* s = scan(text.c_str(), &err)) {
        evaluate_all(s, &vars, &vars);
        (void)s->expr->to_string();
        free_expr(s);
    } else {
        (void)err.text();
    }

    ExprError err2;
    if (std::unique_ptr<Expr> e = scan_expr(text.c_str(), &err2)) {
        (void)e->depth();
        string shown = e->to_string();
        std::unique_ptr<Expr> copy = e->clone();
        ExprValue v1 = e->evaluate({&vars});
        ExprValue v2 = copy->evaluate({&vars});
        (void)v1.to_string();
        // The text form reads back as the same tree (its parentheses may
        // take it past the parser's nesting bound, which is no fault).
        ExprError err3;
        std::unique_ptr<Expr> again = scan_expr(shown.c_str(), &err3);
        // Only a failed scan can count as too deep; a tree that was read back but prints
        // differently still aborts.
        bool too_deep = !again && std::strstr(err3.message.c_str(), "nested too deeply");
        if (!too_deep && (!again || again->to_string() != shown)) {
            std::fprintf(stderr, "text form does not read back: [%s] -> [%s] (%s)\n", shown.c_str(),
                         again ? again->to_string().c_str() : "", err3.text().c_str());
            std::abort();
        }
        int b = 0;
        double d = 0;
        evaluate_bool(e.get(), b, {&vars});
        evaluate_double(copy.get(), d, {&vars});
    }

    if (ExprStatement* u = scan_user_expr("USER_EXPR", text.c_str())) {
        ExprStatementContext ctx({&vars});
        // A and B refer to each other, so evaluating either one goes round a cycle.
        ctx.store_text("A = B + 1");
        ctx.store_text("B = A * 2");
        ctx.store_text("C = Memory / 2");
        ctx.store(u);
        // The input may itself name D, A or USER_EXPR, which makes further cycles.
        ctx.store_text(("D = " + text).c_str());
        for (const char* n : {"USER_EXPR", "A", "C", "D", "Nothing"}) {
            ExprValue v = ctx.eval(n);
            (void)v.to_string();
        }
        if (ExprStatement* all = scan("X = A + C + D + USER_EXPR")) {
            evaluate_all(all, &ctx, &vars);
            free_expr(all);
        }
    }
    return 0;
}

}  // namespace zvfuzz
