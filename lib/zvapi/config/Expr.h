// The configuration expression language (MACHPRIO, SYSPRIO, START,
// REQUIREMENTS, PREFERENCES, DEPENDENCY, torus requirements).
//
// Values: 64-bit integers, reals, strings, booleans, string lists (a
// variable such as Feature may answer one) and two "cannot be determined"
// kinds: UNDEFINED (a variable that no context answers) and ERROR (a type
// mismatch, a division by zero, a nesting too deep). Operators, loosest
// first, all left-associative:
//
//   ||   &&   == !=   < <= > >=   + -   * / %   unary ! -
//
// Integers stay integers (truncating division); an integer overflow or a
// real operand gives a real. Strings compare with strings (case-sensitive,
// byte order); "list == string" is membership. && and || decide when one
// side alone decides (FALSE && x is FALSE, TRUE || x is TRUE, even when x
// is undefined); otherwise an undefined operand makes the result
// undefined, which the evaluate_* functions report as a negative status.
//
// Texts are parsed without any fixed buffer; nesting deeper than
// kMaxExprDepth is refused as a syntax error rather than risking the stack.
// A user's text is parsed on its own (scan_user_expr) and joined to a
// statement as a tree, never spliced into statement text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "zvapi/core/String.h"

constexpr int kMaxExprDepth = 200;

// Results of the evaluate_* functions.
constexpr int EXPR_OK = 0;
constexpr int EXPR_UNDEFINED = -1;  // a variable no context answers
constexpr int EXPR_ERROR = -2;      // type mismatch, division by zero, ...
constexpr int EXPR_NULL = -3;       // no expression given

class ExprValue {
public:
    // Bool carries the element type code of a boolean (21).
    enum Type { Undefined = 0, Error = 1, Int = 2, Float = 3, String = 4, List = 5, Bool = 21 };

    ExprValue() = default;
    static ExprValue undefined() { return ExprValue(); }
    static ExprValue error() { ExprValue v; v.type_ = Error; return v; }
    static ExprValue of_int(int64_t i) { ExprValue v; v.type_ = Int; v.i_ = i; return v; }
    static ExprValue of_float(double d) { ExprValue v; v.type_ = Float; v.d_ = d; return v; }
    static ExprValue of_bool(bool b) { ExprValue v; v.type_ = Bool; v.i_ = b; return v; }
    static ExprValue of_string(const char* s) { ExprValue v; v.type_ = String; v.s_ = s ? s : ""; return v; }
    static ExprValue of_string(const std::string& s) { ExprValue v; v.type_ = String; v.s_ = s; return v; }
    // A list the caller keeps alive for as long as the value is used (an
    // evaluation); contexts hand out their own lists this way.
    static ExprValue of_list(const std::vector<std::string>* l) {
        ExprValue v;
        v.type_ = l ? List : Undefined;
        v.list_ = l;
        return v;
    }

    void set_int(int64_t i) { type_ = Int; i_ = i; }
    void set_float(double d) { type_ = Float; d_ = d; }
    void set_bool(bool b) { type_ = Bool; i_ = b; }
    void set_string(std::string_view s) { type_ = String; s_.assign(s.data(), s.size()); }
    void set_list(const std::vector<std::string>* l) { type_ = l ? List : Undefined; list_ = l; }

    Type type() const { return type_; }
    bool is_determined() const { return type_ != Undefined && type_ != Error; }
    bool is_number() const { return type_ == Int || type_ == Float || type_ == Bool; }
    // A real truncates toward zero and saturates at the 64-bit range (NaN: 0).
    int64_t int_value() const;
    double float_value() const { return type_ == Float ? d_ : static_cast<double>(i_); }
    bool bool_value() const { return type_ == Float ? d_ != 0.0 : i_ != 0; }
    const std::string& string_value() const { return s_; }
    const std::vector<std::string>* list_value() const { return list_; }

    // For log lines: 5, 2.5, "x", TRUE, { a b }, UNDEFINED, ERROR.
    string to_string() const;

private:
    Type type_ = Undefined;
    int64_t i_ = 0;
    double d_ = 0.0;
    std::string s_;
    const std::vector<std::string>* list_ = nullptr;
};

// A source of variables: a step, a job, a machine, a base partition. It
// answers a name (compared as the source chooses; the system's sources
// ignore case) by filling `out` and returning true, or returns false.
class ExprContext {
public:
    virtual ~ExprContext() = default;
    virtual bool fetch(const string& name, ExprValue& out) const = 0;
};

// A context of fixed variables, names without case (tests, commands).
class ExprVars : public ExprContext {
public:
    void set(const string& name, const ExprValue& v);
    void set_int(const string& name, int64_t v) { set(name, ExprValue::of_int(v)); }
    void set_float(const string& name, double v) { set(name, ExprValue::of_float(v)); }
    void set_string(const string& name, const char* v) { set(name, ExprValue::of_string(v)); }
    void set_bool(const string& name, bool v) { set(name, ExprValue::of_bool(v)); }
    void set_list(const string& name, std::vector<std::string> items);
    bool fetch(const string& name, ExprValue& out) const override;

private:
    struct Var {
        std::string key;  // lower case
        ExprValue value;
        std::shared_ptr<std::vector<std::string>> list;
    };
    std::vector<Var> vars_;
};

class ExprNode;

// A parsed expression: a tree of nodes. Owned by whoever holds it.
class Expr {
public:
    ~Expr();
    Expr(const Expr&) = delete;
    Expr& operator=(const Expr&) = delete;

    // Evaluates against the contexts, asked in order for each variable.
    ExprValue evaluate(const ExprContext* const* ctx, size_t n) const;
    ExprValue evaluate(std::initializer_list<const ExprContext*> ctx) const {
        return evaluate(ctx.begin(), ctx.size());
    }
    int depth() const;
    // A text form (fully parenthesised) for logs.
    string to_string() const;
    std::unique_ptr<Expr> clone() const;

    // Builders, for trees made by code rather than parsed from text. Each
    // takes ownership of its operands; a null operand gives null.
    static std::unique_ptr<Expr> variable(const string& name);
    static std::unique_ptr<Expr> int_literal(int64_t v);
    static std::unique_ptr<Expr> float_literal(double v);
    static std::unique_ptr<Expr> string_literal(const string& v);
    static std::unique_ptr<Expr> bool_literal(bool v);
    enum Op { OR, AND, EQ, NE, LT, LE, GT, GE, ADD, SUB, MUL, DIV, MOD, NOT, NEG };
    static std::unique_ptr<Expr> binary(Op op, std::unique_ptr<Expr> a, std::unique_ptr<Expr> b);
    static std::unique_ptr<Expr> unary(Op op, std::unique_ptr<Expr> a);

private:
    friend class ExprParser;
    explicit Expr(ExprNode* root) : root_(root) {}
    ExprNode* root_;
};

// Where and why a text failed to parse. `pos` is the 0-based character
// offset in the text that was given.
struct ExprError {
    int pos = -1;
    string message;
    string text() const;  // "syntax error at position N: message"
};

// "NAME = expression": a named statement, as the configuration holds them.
struct ExprStatement {
    string name;
    std::unique_ptr<Expr> expr;
    string source;  // the text it came from, for log lines
};

// Parses "NAME = expression". Null on a syntax error (err filled).
ExprStatement* scan(const char* text, ExprError* err = nullptr);
// Parses an expression alone (no "NAME =").
std::unique_ptr<Expr> scan_expr(const char* text, ExprError* err = nullptr);
// The safe form of building "NAME = (user text)": the user's text is
// parsed on its own, so it can only ever be one operand. Null when the text
// is not one well-formed expression.
ExprStatement* scan_user_expr(const char* name, const char* user_text, ExprError* err = nullptr);
// A statement around a tree built by code.
ExprStatement* make_statement(const char* name, std::unique_ptr<Expr> e);
// "NAME = (Feature == "text")" as a tree: the machine-type test, whose text
// is only ever a string value, whatever it holds.
ExprStatement* make_feature_test(const char* name, const char* feature);
void free_expr(ExprStatement* s);

// Evaluation of a statement (or bare expression) against contexts. The
// result is written only when the status is EXPR_OK; a negative status
// means the value cannot be determined (EXPR_UNDEFINED) or is in error.
int evaluate_bool(const ExprStatement* s, int& result, std::initializer_list<const ExprContext*> ctx);
int evaluate_int(const ExprStatement* s, int& result, std::initializer_list<const ExprContext*> ctx);
int evaluate_int64(const ExprStatement* s, int64_t& result, std::initializer_list<const ExprContext*> ctx);
int evaluate_float(const ExprStatement* s, float& result, std::initializer_list<const ExprContext*> ctx);
int evaluate_double(const ExprStatement* s, double& result, std::initializer_list<const ExprContext*> ctx);
int evaluate_bool(const Expr* e, int& result, std::initializer_list<const ExprContext*> ctx);
int evaluate_int(const Expr* e, int& result, std::initializer_list<const ExprContext*> ctx);
int evaluate_double(const Expr* e, double& result, std::initializer_list<const ExprContext*> ctx);

// A context of named statements ("Memory = 0", "DUMMY = ..."): asking it
// for a name evaluates that statement, against this context and the
// contexts behind it. A statement that refers back to itself gives ERROR
// once the nesting passes a small bound.
class ExprStatementContext : public ExprContext {
public:
    explicit ExprStatementContext(std::vector<const ExprContext*> behind = {}) : behind_(std::move(behind)) {}
    ~ExprStatementContext() override;
    // Takes ownership; replaces a statement of the same name (any case).
    void store(ExprStatement* s);
    // Parses and stores; false on a syntax error.
    bool store_text(const char* text, ExprError* err = nullptr);
    // The value of a stored statement; UNDEFINED when none has the name.
    ExprValue eval(const string& name) const;
    bool fetch(const string& name, ExprValue& out) const override;

private:
    std::vector<ExprStatement*> stmts_;
    std::vector<const ExprContext*> behind_;
};

// The same in the functional form the commands use.
ExprStatementContext* create_context();
void free_context(ExprStatementContext* c);
// Stores a statement (taking ownership); 0 on success, -1 without one.
int store_stmt_c(ExprStatement* s, ExprStatementContext* c);
// The value of a stored statement; null when no statement has the name.
std::unique_ptr<ExprValue> eval_c(const char* name, const ExprStatementContext* c);
