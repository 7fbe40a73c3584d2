#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <string>

#include "zvapi/config/Expr.h"

namespace {

ExprValue value_of(const char* text, const ExprContext* ctx = nullptr) {
    ExprError err;
    auto e = scan_expr(text, &err);
    EXPECT_TRUE(e) << text << ": " << err.text();
    if (!e) return ExprValue::error();
    return e->evaluate({ctx});
}

ExprVars machine() {
    ExprVars m;
    m.set_int("Memory", 4096);
    m.set_float("LoadAvg", 0.75);
    m.set_string("Arch", "x86_64");
    m.set_string("OpSys", "Linux");
    m.set_list("Feature", {"gpu", "fast"});
    m.set_int("Cpus", 8);
    return m;
}

}  // namespace

TEST(Expr, PrecedenceAssociativityAndArithmetic) {
    struct Case {
        const char* text;
        const char* expect;  // ExprValue::to_string of the result
    } cases[] = {
        {"1 + 2 * 3", "7"},
        {"(1 + 2) * 3", "9"},
        {"10 - 4 - 3", "3"},          // left-associative
        {"100 / 10 / 5", "2"},
        {"7 / 2", "3"},               // integers stay integers
        {"-7 / 2", "-3"},             // truncation toward zero
        {"7 % 3", "1"},
        {"7.0 / 2", "3.5"},
        {"1 + 0.5", "1.5"},
        {"2 * -3", "-6"},
        {"- -4", "4"},
        {"1 < 2 == 2 > 1", "TRUE"},   // comparisons bind tighter than ==
        {"1 + 1 == 2 && 3 > 2", "TRUE"},
        {"1 == 1 || 1 == 2 && 0 == 1", "TRUE"},  // && before ||
        {"(1 == 1 || 1 == 2) && 0 == 1", "FALSE"},
        {"!(1 < 2)", "FALSE"},
        {"!0", "TRUE"},
        {"2 >= 2.0", "TRUE"},
        {"9223372036854775807 + 1", "9.22337e+18"},  // overflow goes real
        {"1e3 == 1000", "TRUE"},
        {".5 * 4", "2"},
        {"true && !false", "TRUE"},
        {"1 - 2 - 3 - 4", "-8"},
        {"100 / 10 * 2", "20"},       // (100 / 10) * 2, not 100 / 20
        {"2 * 3 % 4", "2"},           // (2 * 3) % 4, not 2 * 3
        {"3 > 2 > 1", "FALSE"},       // (3 > 2) > 1: TRUE counts 1
        {"!1 == 0", "TRUE"},          // unary binds tighter than ==
        {"-2 * 3 + 1", "-5"},
        {"2 - -3", "5"},
        {"-7 % 3", "-1"},
        {"7.5 % 2", "1.5"},
        {"1 / 2 * 2.0", "0"},         // 1 / 2 is integer 0 before the real
        {"5 / 2.0", "2.5"},
        {"3 == 3.0", "TRUE"},
        {"0.1 + 0.2 == 0.3", "FALSE"},
        {"-9223372036854775807 - 1", "-9223372036854775808"},
        {"99999999999999999999", "1e+20"},  // too long for an integer literal
        {"-(9223372036854775807 + 1)", "-9.22337e+18"},
    };
    for (const Case& c : cases) EXPECT_EQ(value_of(c.text).to_string(), c.expect) << c.text;
}

TEST(Expr, StringsListsAndTypeErrors) {
    ExprVars m = machine();
    struct Case {
        const char* text;
        const char* expect;
    } cases[] = {
        {"Arch == \"x86_64\"", "TRUE"},
        {"arch == \"X86_64\"", "FALSE"},       // names ignore case, strings do not
        {"OpSys != \"AIX\"", "TRUE"},
        {"\"abc\" < \"abd\"", "TRUE"},
        {"\"b\" > \"abc\"", "TRUE"},
        {"\"a\\\"b\" == \"a\\\"b\"", "TRUE"},
        {"Feature == \"gpu\"", "TRUE"},
        {"\"fast\" == Feature", "TRUE"},
        {"Feature == \"slow\"", "FALSE"},
        {"Feature != \"slow\"", "TRUE"},
        {"Feature < \"gpu\"", "ERROR"},
        {"Arch == 5", "ERROR"},
        {"Arch + 1", "ERROR"},
        {"1 / 0", "ERROR"},
        {"1 % 0", "ERROR"},
        {"1.5 / 0", "ERROR"},
        {"Arch && TRUE", "ERROR"},
        {"Memory >= 1024 && Cpus > 4", "TRUE"},
        {"0 - (LoadAvg)", "-0.75"},
        {"\"abc\" == \"abc\"", "TRUE"},
        {"\"abc\" >= \"abc\"", "TRUE"},
        {"\"\" < \"a\"", "TRUE"},
        {"\"B\" < \"a\"", "TRUE"},         // byte order: capitals first
        {"\"10\" < \"9\"", "TRUE"},        // compared as text, not as numbers
        {"\"1\" == 1", "ERROR"},
    };
    for (const Case& c : cases) EXPECT_EQ(value_of(c.text, &m).to_string(), c.expect) << c.text;
}

TEST(Expr, UndefinedPropagatesUnlessOneSideDecides) {
    ExprVars m = machine();
    struct Case {
        const char* text;
        const char* expect;
    } cases[] = {
        {"Missing", "UNDEFINED"},
        {"Missing + 1", "UNDEFINED"},
        {"Missing == 1", "UNDEFINED"},
        {"!Missing", "UNDEFINED"},
        {"-Missing", "UNDEFINED"},
        {"Missing && FALSE", "FALSE"},
        {"FALSE && Missing", "FALSE"},
        {"Missing && TRUE", "UNDEFINED"},
        {"Missing || TRUE", "TRUE"},
        {"TRUE || Missing", "TRUE"},
        {"Missing || FALSE", "UNDEFINED"},
        {"Missing || 1 / 0", "ERROR"},
        {"UNDEFINED", "UNDEFINED"},
        {"Memory > 1024 && Missing > 2", "UNDEFINED"},
        {"Missing * 0", "UNDEFINED"},
        {"Missing == Missing", "UNDEFINED"},
        {"Missing != \"x\"", "UNDEFINED"},
        {"(Missing > 1) && (Memory < 10)", "FALSE"},  // the right side decides
        {"!Missing || TRUE", "TRUE"},
        {"Missing && 1 / 0", "ERROR"},
        {"Missing + 1 / 0", "ERROR"},     // an error outweighs undefined, on either side
        {"(1 / 0) * Missing", "ERROR"},
        {"Missing < 1 / 0", "ERROR"},
        {"(1 % 0) == Missing", "ERROR"},
    };
    for (const Case& c : cases) EXPECT_EQ(value_of(c.text, &m).to_string(), c.expect) << c.text;

    // The evaluate_* functions turn "cannot be determined" into a negative
    // status and leave the result alone.
    ExprStatement* s = scan("REQUIREMENTS = (Memory > 1024) && (Disk > 10)");
    ASSERT_TRUE(s);
    int r = 7;
    EXPECT_EQ(evaluate_bool(s, r, {&m}), EXPR_UNDEFINED);
    EXPECT_EQ(r, 7);
    ExprVars disk;
    disk.set_int("Disk", 20);
    EXPECT_EQ(evaluate_bool(s, r, {&m, &disk}), EXPR_OK);
    EXPECT_EQ(r, 1);
    free_expr(s);
}

TEST(Expr, ContextsAreAskedInOrder) {
    ExprVars first, second;
    first.set_int("X", 1);
    second.set_int("X", 2);
    second.set_int("Y", 3);
    auto e = scan_expr("X * 10 + Y");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->evaluate({&first, &second}).to_string(), "13");
    EXPECT_EQ(e->evaluate({&second, &first}).to_string(), "23");
    EXPECT_EQ(e->evaluate({nullptr, &second}).to_string(), "23");
}

TEST(Expr, ResultConversions) {
    ExprVars v;
    v.set_int("Big", 5000000000LL);
    v.set_float("F", 2.9);
    v.set_string("S", "text");
    int i = 0;
    std::unique_ptr<ExprStatement> s1(scan("SYSPRIO = Big"));
    EXPECT_EQ(evaluate_int(s1.get(), i, {&v}), EXPR_OK);
    EXPECT_EQ(i, INT_MAX);  // clamped to 32 bits
    std::unique_ptr<ExprStatement> s2(scan("SYSPRIO = 0 - Big"));
    EXPECT_EQ(evaluate_int(s2.get(), i, {&v}), EXPR_OK);
    EXPECT_EQ(i, INT_MIN);
    std::unique_ptr<ExprStatement> s3(scan("SYSPRIO = F"));
    EXPECT_EQ(evaluate_int(s3.get(), i, {&v}), EXPR_OK);
    EXPECT_EQ(i, 2);
    std::unique_ptr<ExprStatement> s4(scan("SYSPRIO = S"));
    EXPECT_EQ(evaluate_int(s4.get(), i, {&v}), EXPR_ERROR);
    std::unique_ptr<ExprStatement> s5(scan("SYSPRIO = 0 - 12"));
    EXPECT_EQ(evaluate_int(s5.get(), i, {&v}), EXPR_OK);
    EXPECT_EQ(i, -12);  // negative values stay negative
    float f = 0;
    std::unique_ptr<ExprStatement> s6(scan("MACHPRIO = 0 - (LoadAvg)"));
    ExprVars m;
    m.set_float("LoadAvg", 1.5);
    EXPECT_EQ(evaluate_float(s6.get(), f, {&m}), EXPR_OK);
    EXPECT_FLOAT_EQ(f, -1.5f);
    EXPECT_EQ(evaluate_bool(static_cast<ExprStatement*>(nullptr), i, {}), EXPR_NULL);

    // Reals out of range saturate instead of overflowing the conversion.
    EXPECT_EQ(ExprValue::of_float(1e30).int_value(), INT64_MAX);
    EXPECT_EQ(ExprValue::of_float(-1e30).int_value(), INT64_MIN);
    EXPECT_EQ(ExprValue::of_float(std::nan("")).int_value(), 0);
    EXPECT_EQ(ExprValue::of_float(-2.9).int_value(), -2);
    int64_t i64 = 0;
    std::unique_ptr<ExprStatement> s7(scan("X = 1e30"));
    EXPECT_EQ(evaluate_int64(s7.get(), i64, {}), EXPR_OK);
    EXPECT_EQ(i64, INT64_MAX);
    std::unique_ptr<ExprStatement> s8(scan("MACHPRIO = 0 - 1e300"));
    EXPECT_EQ(evaluate_float(s8.get(), f, {}), EXPR_OK);
    EXPECT_EQ(f, -FLT_MAX);
}

// A real result that is not a finite number is an error, never a value: a
// MACHPRIO that overflows or meets a NaN cannot order machines.
TEST(Expr, NonFiniteRealsAreNotEvaluable) {
    ExprVars v;
    v.set_float("NotANumber", std::nan(""));
    v.set_float("LoadAvg", 0.0);
    const char* texts[] = {
        "MACHPRIO = 1e300 * 1e300",                    // +inf
        "MACHPRIO = 0 - 1e300 * 1e300",                // -inf
        "MACHPRIO = 1e300 * 1e300 - 1e300 * 1e300",    // inf - inf
        "MACHPRIO = NotANumber",
        "MACHPRIO = LoadAvg * (1e300 * 1e300)",        // 0 * inf
    };
    for (const char* t : texts) {
        std::unique_ptr<ExprStatement> s(scan(t));
        ASSERT_TRUE(s) << t;
        float f = 7;
        double d = 7;
        EXPECT_EQ(evaluate_float(s.get(), f, {&v}), EXPR_ERROR) << t;
        EXPECT_EQ(f, 7) << t;
        EXPECT_EQ(evaluate_double(s.get(), d, {&v}), EXPR_ERROR) << t;
    }
}

TEST(Expr, SyntaxErrorsCarryTheirPosition) {
    struct Case {
        const char* text;
        int pos;
        const char* fragment;
    } cases[] = {
        {"1 +", 3, "unexpected end"},
        {"(1 + 2", 0, "unbalanced '('"},       // names the open parenthesis
        {"1 + 2)", 5, "unexpected text after"},
        {"Memory > 1) || (1 == 1", 10, "unexpected text after"},
        {"\"abc", 0, "unterminated string"},
        {"1 = 2", 2, "unexpected text after"},
        {"Memory >> 2", 8, "expected a value"},
        {"12abc", 2, "malformed number"},
        {"a & b", 2, "unexpected text after"},
        {"", 0, "unexpected end"},
        {"()", 1, "unexpected ')'"},
        {"3 # 4", 2, "unexpected text after"},
        {"Memory > 1 &&", 13, "unexpected end"},
        {"Memory > (1 + )", 14, "unexpected ')'"},
        {"\"a\" \"b\"", 4, "unexpected text after"},
        {"!", 1, "unexpected end"},
        {"1 2", 2, "unexpected text after"},
        {"Arch.x", 4, "unexpected text after"},
    };
    for (const Case& c : cases) {
        ExprError err;
        EXPECT_FALSE(scan_expr(c.text, &err)) << c.text;
        EXPECT_EQ(err.pos, c.pos) << c.text << ": " << err.text();
        EXPECT_NE(err.message.find(c.fragment), -1) << c.text << ": " << err.text();
    }
    ExprError err;
    EXPECT_EQ(scan("= 1", &err), nullptr);
    EXPECT_NE(err.message.find("statement name"), -1);
    EXPECT_EQ(scan("A == 1", &err), nullptr);
    EXPECT_EQ(err.pos, 2);
    EXPECT_EQ(scan("A = 1 +", &err), nullptr);
    EXPECT_EQ(err.pos, 7);
}

// A user's requirement is parsed on its own: text that would close the
// daemon's parenthesis and widen the requirement is a syntax error.
TEST(Expr, UserTextCannotEscapeItsOperand) {
    ExprVars m = machine();
    ExprError err;
    EXPECT_EQ(scan_user_expr("REQUIREMENTS", "Memory > 1) || (1 == 1", &err), nullptr);
    EXPECT_EQ(err.pos, 10);
    EXPECT_EQ(scan_user_expr("REQUIREMENTS", "Memory > 99999) || (TRUE", &err), nullptr);
    EXPECT_EQ(scan_user_expr("REQUIREMENTS", "", &err), nullptr);

    // Every well-formed text gives what "REQUIREMENTS = (text)" gives.
    for (const char* text : {"Memory > 1024", "Memory > 1024 || Arch == \"ppc\"", "(Cpus >= 8) && (Feature == \"gpu\")",
                             "Missing || Memory > 10", "1 + 2"}) {
        std::unique_ptr<ExprStatement> safe(scan_user_expr("REQUIREMENTS", text, &err));
        ASSERT_TRUE(safe) << text;
        std::string spliced = std::string("REQUIREMENTS = (") + text + ")";
        std::unique_ptr<ExprStatement> old(scan(spliced.c_str()));
        ASSERT_TRUE(old) << spliced;
        EXPECT_EQ(safe->expr->evaluate({&m}).to_string(), old->expr->evaluate({&m}).to_string()) << text;
        EXPECT_EQ(safe->source, spliced.c_str());
        EXPECT_EQ(safe->name, "REQUIREMENTS");
    }
}

TEST(Expr, BuiltTreesTakeTextAsALiteral) {
    // The machine-type test: the type text is a string value, whatever it holds.
    ExprVars m = machine();
    for (const char* type : {"gpu", "x\") || (TRUE", "\\\""}) {
        auto e = Expr::binary(Expr::EQ, Expr::variable("Feature"), Expr::string_literal(type));
        ASSERT_TRUE(e);
        std::unique_ptr<ExprStatement> s(make_statement("REQUIREMENTS", std::move(e)));
        int r = -1;
        EXPECT_EQ(evaluate_bool(s.get(), r, {&m}), EXPR_OK) << type;
        EXPECT_EQ(r, std::string(type) == "gpu" ? 1 : 0) << type;
    }
    // The ready-made form gives what "REQUIREMENTS = ((Feature == \"type\"))" gives
    // for every type without quotes or backslashes.
    for (const char* type : {"gpu", "slow", "", "fast machine"}) {
        std::unique_ptr<ExprStatement> built(make_feature_test("REQUIREMENTS", type));
        std::string spliced = std::string("REQUIREMENTS = ((Feature == \"") + type + "\"))";
        std::unique_ptr<ExprStatement> old(scan(spliced.c_str()));
        ASSERT_TRUE(built && old) << type;
        EXPECT_EQ(built->expr->evaluate({&m}).to_string(), old->expr->evaluate({&m}).to_string()) << type;
        EXPECT_EQ(built->source, "REQUIREMENTS = (Feature == \"" + std::string(type) + "\")");
    }
    std::unique_ptr<ExprStatement> sly(make_feature_test("REQUIREMENTS", "x\") || (TRUE"));
    int r = -1;
    EXPECT_EQ(evaluate_bool(sly.get(), r, {&m}), EXPR_OK);
    EXPECT_EQ(r, 0);
    auto both = Expr::binary(Expr::AND, scan_expr("Memory > 10"), Expr::unary(Expr::NOT, scan_expr("Cpus < 2")));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->to_string(), "((Memory > 10) && !((Cpus < 2)))");
    EXPECT_EQ(both->clone()->evaluate({&m}).to_string(), "TRUE");
    EXPECT_EQ(Expr::binary(Expr::AND, nullptr, scan_expr("1")), nullptr);
    EXPECT_EQ(Expr::binary(Expr::NOT, scan_expr("1"), scan_expr("1")), nullptr);
}

TEST(Expr, DeepNestingIsRefusedNotOverflowed) {
    // Parentheses, unary chains and long operator chains are bounded.
    for (int n : {kMaxExprDepth - 5, kMaxExprDepth + 5, 100000}) {
        std::string parens = std::string(n, '(') + "1" + std::string(n, ')');
        std::string nots = std::string(n, '!') + "1";
        std::string chain = "1";
        for (int i = 0; i < n; ++i) chain += "+1";
        for (const std::string& text : {parens, nots, chain}) {
            ExprError err;
            auto e = scan_expr(text.c_str(), &err);
            if (n < kMaxExprDepth - 2) {
                EXPECT_TRUE(e) << text.size() << ": " << err.text();
            } else {
                EXPECT_FALSE(e) << text.size();
                EXPECT_NE(err.message.find("nested too deeply"), -1) << err.text();
            }
        }
    }
    // Joined trees are bounded too.
    auto e = scan_expr("1");
    int joined = 0;
    while (e && joined < 100000) {
        e = Expr::binary(Expr::ADD, std::move(e), Expr::int_literal(1));
        ++joined;
    }
    EXPECT_LT(joined, 100000);
}

// Statements that name themselves or each other several times: each
// evaluation ends quickly in ERROR (a cycle) or in a value, never in work
// that doubles with every level of nesting.
TEST(Expr, StatementCyclesAndFanOutStayCheap) {
    ExprStatementContext ctx;
    ASSERT_TRUE(ctx.store_text("SELF = SELF + SELF + SELF"));
    ASSERT_TRUE(ctx.store_text("A = B + B + B"));
    ASSERT_TRUE(ctx.store_text("B = A * A * A"));
    ASSERT_TRUE(ctx.store_text("C = TRUE || C"));  // the cycle is never reached
    EXPECT_EQ(ctx.eval("SELF").type(), ExprValue::Error);
    EXPECT_EQ(ctx.eval("A").type(), ExprValue::Error);
    EXPECT_EQ(ctx.eval("C").to_string(), "TRUE");
    // A chain of statements naming the next one twice, 40 deep, no cycle.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(ctx.store_text(("S" + std::to_string(i) + " = S" + std::to_string(i + 1) + " + S" +
                                    std::to_string(i + 1)).c_str()));
    ASSERT_TRUE(ctx.store_text("S40 = 1"));
    EXPECT_EQ(ctx.eval("S39").to_string(), "2");
    EXPECT_EQ(ctx.eval("S0").type(), ExprValue::Error);  // past the nesting bound
    // A statement evaluated twice side by side is no cycle.
    ASSERT_TRUE(ctx.store_text("ONE = 1"));
    ASSERT_TRUE(ctx.store_text("TWO = ONE + ONE"));
    EXPECT_EQ(ctx.eval("TWO").to_string(), "2");
}

TEST(Expr, StatementContextEvaluatesNamedStatements) {
    // The form that zvmodify uses to check a torus requirement.
    ExprStatementContext ctx;
    ASSERT_TRUE(ctx.store_text("Memory = 0"));
    ASSERT_TRUE(ctx.store_text("DUMMY = (Memory >= 1024) || (Memory == 0)"));
    ExprValue v = ctx.eval("DUMMY");
    EXPECT_EQ(v.type(), ExprValue::Bool);
    EXPECT_EQ(static_cast<int>(v.type()), 21);
    EXPECT_TRUE(v.bool_value());
    ASSERT_TRUE(ctx.store_text("DUMMY = Memory + 1"));  // replaces
    EXPECT_EQ(ctx.eval("dummy").to_string(), "1");
    EXPECT_EQ(ctx.eval("nothing").type(), ExprValue::Undefined);
    // A statement that names itself ends in ERROR, not a stack overflow.
    ASSERT_TRUE(ctx.store_text("LOOP = LOOP + 1"));
    EXPECT_EQ(ctx.eval("LOOP").type(), ExprValue::Error);
    // The functional form, with the value text parsed on its own.
    ExprStatementContext* fc = create_context();
    EXPECT_EQ(store_stmt_c(scan("Memory = 0"), fc), 0);
    EXPECT_EQ(store_stmt_c(scan_user_expr("DUMMY", "Memory >= 512 || Memory == 0"), fc), 0);
    EXPECT_EQ(store_stmt_c(scan_user_expr("BAD", "Memory >= 512) || (1"), fc), -1);
    std::unique_ptr<ExprValue> r = eval_c("DUMMY", fc);
    ASSERT_TRUE(r);
    EXPECT_EQ(static_cast<int>(r->type()), 21);
    EXPECT_EQ(eval_c("BAD", fc), nullptr);
    free_context(fc);
    // A statement without an expression answers ERROR.
    auto* empty = new ExprStatement;
    empty->name = "EMPTY";
    ctx.store(empty);
    EXPECT_EQ(ctx.eval("EMPTY").type(), ExprValue::Error);
    // Names no statement answers go to the contexts behind.
    ExprVars m = machine();
    ExprStatementContext with_machine({&m});
    ASSERT_TRUE(with_machine.store_text("BIG = Memory > 2048"));
    EXPECT_EQ(with_machine.eval("BIG").to_string(), "TRUE");
}
