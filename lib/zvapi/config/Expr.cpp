/*
 * Parses, builds and evaluates the expressions used in configuration values and statements.
 * ExprParser turns text into a tree of ExprNode, which an Expr owns; eval walks that tree and asks
 * a list of contexts, in order, for the value of a name. The evaluate functions then turn the
 * ExprValue into a C++ number and a status code. An ExprStatementContext is itself a context:
 * fetching one of its names evaluates a stored statement, so evaluation can re-enter itself, and
 * counters kept per thread put a bound on that.
 */
#include "zvapi/config/Expr.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

// Trees made by code (joins of parsed trees) may be somewhat deeper than a
// parsed text; past this the builders refuse and the evaluator gives ERROR.
constexpr int kMaxTreeDepth = 4 * kMaxExprDepth;

// One node of an expression tree, which owns its operands a and b. Only Bin uses b; Lit and Var
// leave both null. Nodes start out as Lit, so code that makes a literal sets just lit.
class ExprNode {
public:
    enum Kind { Lit, Var, Bin, Un };
    Kind kind = Lit;
    Expr::Op op = Expr::OR;
    ExprValue lit;
    string name;
    ExprNode* a = nullptr;
    ExprNode* b = nullptr;
    // Height of the tree below and including this node, 1 for a leaf. make_binary and make_unary
    // work it out once, so depth checks need no walk over the tree.
    int depth = 1;

    ~ExprNode() {
        delete a;
        delete b;
    }
    ExprNode* clone() const {
        // The copy made here still shares its children with this node, so both pointers must be
        // replaced before anything deletes it. The copy constructor is private because such a
        // shallow copy would lead to a double delete.
        auto* n = new ExprNode(*this);
        n->a = a ? a->clone() : nullptr;
        n->b = b ? b->clone() : nullptr;
        return n;
    }

private:
    ExprNode(const ExprNode&) = default;

public:
    ExprNode() = default;
};

namespace {

const char* op_text(Expr::Op op) {
    switch (op) {
    case Expr::OR: return "||";
    case Expr::AND: return "&&";
    case Expr::EQ: return "==";
    case Expr::NE: return "!=";
    case Expr::LT: return "<";
    case Expr::LE: return "<=";
    case Expr::GT: return ">";
    case Expr::GE: return ">=";
    case Expr::ADD: return "+";
    case Expr::SUB: return "-";
    case Expr::MUL: return "*";
    case Expr::DIV: return "/";
    case Expr::MOD: return "%";
    case Expr::NOT: return "!";
    case Expr::NEG: return "-";
    }
    return "?";
}

// Escapes just the quote and the backslash, which string_lit undoes when the text is parsed again.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Takes ownership of both operands, which must not be null. Sets no limit on depth; the callers
// check that before or after.
ExprNode* make_binary(Expr::Op op, ExprNode* a, ExprNode* b) {
    auto* n = new ExprNode;
    n->kind = ExprNode::Bin;
    n->op = op;
    n->a = a;
    n->b = b;
    n->depth = 1 + std::max(a->depth, b->depth);
    return n;
}

ExprNode* make_unary(Expr::Op op, ExprNode* a) {
    auto* n = new ExprNode;
    n->kind = ExprNode::Un;
    n->op = op;
    n->a = a;
    n->depth = 1 + a->depth;
    return n;
}

// Brackets each operation, so the text needs no knowledge of precedence: "a + b * 2" comes out as
// "(a + (b * 2))" and "-a" as "-(a)".
void node_text(const ExprNode* n, std::string& out) {
    switch (n->kind) {
    case ExprNode::Lit: out += n->lit.to_string().str(); break;
    case ExprNode::Var: out += n->name.str(); break;
    case ExprNode::Un:
        out += op_text(n->op);
        out += '(';
        node_text(n->a, out);
        out += ')';
        break;
    case ExprNode::Bin:
        out += '(';
        node_text(n->a, out);
        out += ' ';
        out += op_text(n->op);
        out += ' ';
        node_text(n->b, out);
        out += ')';
        break;
    }
}

// ---------------------------------------------------------------- evaluation

struct EvalCtx {
    // Borrowed array of n contexts; the earlier ones take precedence and null entries are skipped.
    const ExprContext* const* ctx;
    size_t n;
};

// Truth of a determined value: numbers by non-zero; other kinds have none.
// Returns 1, 0, or -1 for "no truth value".
int truth(const ExprValue& v) {
    if (!v.is_number()) return -1;
    return v.bool_value() ? 1 : 0;
}

const ExprValue& eval(const ExprNode* n, const EvalCtx& c, ExprValue& out, int depth);

// The first step of every binary operator: an ERROR operand gives ERROR,
// else an UNDEFINED one gives UNDEFINED. True when that settled `out`.
bool undetermined_operands(const ExprValue& x, const ExprValue& y, ExprValue& out) {
    // ERROR is looked for on both sides first, so UNDEFINED + ERROR is ERROR whichever side it
    // stands on.
    if (x.type() == ExprValue::Error || y.type() == ExprValue::Error) {
        out = ExprValue::error();
        return true;
    }
    if (x.type() == ExprValue::Undefined || y.type() == ExprValue::Undefined) {
        out = ExprValue::undefined();
        return true;
    }
    return false;
}

void eval_arith(Expr::Op op, const ExprValue& x, const ExprValue& y, ExprValue& out) {
    if (undetermined_operands(x, y, out)) return;
    if (!x.is_number() || !y.is_number()) {
        out = ExprValue::error();
        return;
    }
    // Without a real operand the work is done in 64-bit integers: 7 / 2 is 3, while 7 / 2.0 takes
    // the path below and gives 3.5. An integer result that does not fit leaves this block and is
    // computed again as a real.
    if (x.type() != ExprValue::Float && y.type() != ExprValue::Float) {
        int64_t a = x.int_value(), b = y.int_value(), r = 0;
        bool ovf = false;
        switch (op) {
        case Expr::ADD: ovf = __builtin_add_overflow(a, b, &r); break;
        case Expr::SUB: ovf = __builtin_sub_overflow(a, b, &r); break;
        case Expr::MUL: ovf = __builtin_mul_overflow(a, b, &r); break;
        case Expr::DIV:
            if (b == 0) {
                out = ExprValue::error();
                return;
            }
            // The quotient would be 2^63, one more than int64_t can hold, and the division itself
            // is undefined behaviour in C++.
            if (a == INT64_MIN && b == -1) ovf = true;
            else r = a / b;
            break;
        case Expr::MOD:
            if (b == 0) {
                out = ExprValue::error();
                return;
            }
            // Any remainder by -1 is 0; it is not computed because INT64_MIN % -1 is undefined.
            // Otherwise the sign follows the left operand, so -7 % 2 is -1, as with fmod below.
            r = (b == -1) ? 0 : a % b;
            break;
        default: break;
        }
        if (!ovf) {
            out.set_int(r);
            return;
        }
    }
    double a = x.float_value(), b = y.float_value(), r = 0;
    switch (op) {
    case Expr::ADD: r = a + b; break;
    case Expr::SUB: r = a - b; break;
    case Expr::MUL: r = a * b; break;
    case Expr::DIV:
        if (b == 0.0) {
            out = ExprValue::error();
            return;
        }
        r = a / b;
        break;
    case Expr::MOD:
        if (b == 0.0) {
            out = ExprValue::error();
            return;
        }
        r = std::fmod(a, b);
        break;
    default: break;
    }
    out.set_float(r);
}

bool list_has(const std::vector<std::string>* l, const std::string& s) {
    for (const std::string& e : *l)
        if (e == s) return true;
    return false;
}

void eval_compare(Expr::Op op, const ExprValue& x, const ExprValue& y, ExprValue& out) {
    if (undetermined_operands(x, y, out)) return;
    int cmp = 0;
    if (x.is_number() && y.is_number()) {
        // Integers are not compared as reals, since above 2^53 neighbours would turn equal:
        // 9007199254740993 and 9007199254740992 become the same double.
        if (x.type() != ExprValue::Float && y.type() != ExprValue::Float) {
            int64_t a = x.int_value(), b = y.int_value();
            cmp = a < b ? -1 : (a > b ? 1 : 0);
        } else {
            double a = x.float_value(), b = y.float_value();
            // With a NaN both tests below would be false and cmp would stay 0, making it equal to
            // any number.
            if (std::isnan(a) || std::isnan(b)) {
                out = ExprValue::error();
                return;
            }
            cmp = a < b ? -1 : (a > b ? 1 : 0);
        }
    } else if (x.type() == ExprValue::String && y.type() == ExprValue::String) {
        int c = x.string_value().compare(y.string_value());
        cmp = c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else if ((op == Expr::EQ || op == Expr::NE) &&
               ((x.type() == ExprValue::List && y.type() == ExprValue::String) ||
                (x.type() == ExprValue::String && y.type() == ExprValue::List))) {
        // A list compared with a string is a membership test, on either side of the operator: {a
        // b} == "b" is true and {a b} != "c" is true. Other operators on a list, and two lists,
        // end in ERROR.
        bool in = x.type() == ExprValue::List ? list_has(x.list_value(), y.string_value())
                                              : list_has(y.list_value(), x.string_value());
        out.set_bool(op == Expr::EQ ? in : !in);
        return;
    } else {
        out = ExprValue::error();
        return;
    }
    bool r = false;
    switch (op) {
    case Expr::EQ: r = cmp == 0; break;
    case Expr::NE: r = cmp != 0; break;
    case Expr::LT: r = cmp < 0; break;
    case Expr::LE: r = cmp <= 0; break;
    case Expr::GT: r = cmp > 0; break;
    case Expr::GE: r = cmp >= 0; break;
    default: break;
    }
    out.set_bool(r);
}

// One operand of && or ||: 1 or 0, 2 for undefined, -1 for an error (or a
// value without a truth value).
int logic_operand(const ExprNode* n, const EvalCtx& c, int depth) {
    ExprValue scratch;
    // The reference may point at scratch, so the value is reduced to a code before this function
    // returns.
    const ExprValue& v = eval(n, c, scratch, depth + 1);
    if (v.type() == ExprValue::Undefined) return 2;
    if (v.type() == ExprValue::Error) return -1;
    return truth(v);
}

// && and ||: `decisive` is the truth value that decides alone (0 for &&).
void eval_logic(const ExprNode* n, const EvalCtx& c, ExprValue& out, int depth, int decisive) {
    // The left side is evaluated first and may settle the result alone: FALSE && ERROR is FALSE
    // since the right side is never looked at, but ERROR && FALSE is ERROR.
    int ta = logic_operand(n->a, c, depth);
    if (ta < 0) {
        out = ExprValue::error();
        return;
    }
    if (ta == decisive) {
        out.set_bool(decisive == 1);
        return;
    }
    // An undefined left side does not stop here, because the right one may still decide: UNDEFINED
    // && FALSE is FALSE, and UNDEFINED || TRUE is TRUE.
    int tb = logic_operand(n->b, c, depth);
    if (tb < 0) {
        out = ExprValue::error();
        return;
    }
    if (tb == decisive) {
        out.set_bool(decisive == 1);
        return;
    }
    if (ta == 2 || tb == 2) {
        out = ExprValue::undefined();
        return;
    }
    // Both sides are known and neither was decisive, so && gives TRUE and || gives FALSE.
    out.set_bool(decisive != 1);
}

// Returns a reference either to out or to a literal inside the tree, which saves copying strings.
// Callers must therefore read the returned value and not out, and must not keep it beyond the life
// of the tree or of out.
const ExprValue& eval(const ExprNode* n, const EvalCtx& c, ExprValue& out, int depth) {
    if (depth > kMaxTreeDepth) {
        out = ExprValue::error();
        return out;
    }
    switch (n->kind) {
    case ExprNode::Lit: return n->lit;
    case ExprNode::Var:
        // The first context that knows the name wins, even when the value it gives is UNDEFINED or
        // ERROR. A name known to none of them is UNDEFINED.
        for (size_t i = 0; i < c.n; ++i)
            if (c.ctx[i] && c.ctx[i]->fetch(n->name, out)) return out;
        out = ExprValue::undefined();
        return out;
    case ExprNode::Un: {
        ExprValue sa;
        const ExprValue& a = eval(n->a, c, sa, depth + 1);
        if (!a.is_determined()) {
            out = a.type() == ExprValue::Error ? ExprValue::error() : ExprValue::undefined();
        } else if (!a.is_number()) {
            out = ExprValue::error();
        } else if (n->op == Expr::NOT) {
            out.set_bool(!a.bool_value());
        } else if (a.type() == ExprValue::Float) {
            out.set_float(-a.float_value());
        } else if (a.int_value() == INT64_MIN) {
            // The negative of INT64_MIN does not fit in 64 bits, so the result becomes a real, as
            // with an overflow in eval_arith.
            out.set_float(-static_cast<double>(a.int_value()));
        } else {
            out.set_int(-a.int_value());
        }
        return out;
    }
    case ExprNode::Bin:
        break;
    }
    // && and || are handled before the operands are evaluated, as they may skip the right one and
    // treat UNDEFINED in their own way.
    if (n->op == Expr::AND) {
        eval_logic(n, c, out, depth, 0);
        return out;
    }
    if (n->op == Expr::OR) {
        eval_logic(n, c, out, depth, 1);
        return out;
    }
    // Each operand gets its own scratch value, since a and b may refer to them while out is being
    // written.
    ExprValue sa, sb;
    const ExprValue& a = eval(n->a, c, sa, depth + 1);
    const ExprValue& b = eval(n->b, c, sb, depth + 1);
    switch (n->op) {
    case Expr::EQ:
    case Expr::NE:
    case Expr::LT:
    case Expr::LE:
    case Expr::GT:
    case Expr::GE: eval_compare(n->op, a, b, out); break;
    default: eval_arith(n->op, a, b, out); break;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- values

int64_t ExprValue::int_value() const {
    if (type_ != Float) return i_;
    // A real converts toward zero, saturating at the 64-bit range.
    if (std::isnan(d_)) return 0;
    // The constant is 2^63, the first real above the range; INT64_MAX itself has no exact double.
    // The lower test is strict because -2^63 does fit. Casting a real outside these limits would
    // be undefined.
    if (d_ >= 9223372036854775808.0) return INT64_MAX;
    if (d_ < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d_);
}

string ExprValue::to_string() const {
    switch (type_) {
    case Undefined: return "UNDEFINED";
    case Error: return "ERROR";
    case Int: return string::format("%lld", static_cast<long long>(i_));
    case Float: return string::format("%g", d_);
    case Bool: return i_ ? "TRUE" : "FALSE";
    case String: return string(quote(s_));
    case List: {
        std::string out = "{";
        for (const std::string& e : *list_) {
            out += ' ';
            out += e;
        }
        out += " }";
        return string(out);
    }
    }
    return "?";
}

// Names are kept in lower case, so setting "Arch" replaces "ARCH". Replacing also releases a list
// that set_list attached to the old value.
void ExprVars::set(const string& name, const ExprValue& v) {
    std::string key = lower(name.view());
    for (Var& var : vars_)
        if (var.key == key) {
            var.value = v;
            var.list.reset();
            return;
        }
    vars_.push_back({key, v, nullptr});
}

void ExprVars::set_list(const string& name, std::vector<std::string> items) {
    auto l = std::make_shared<std::vector<std::string>>(std::move(items));
    set(name, ExprValue::of_list(l.get()));
    // The value just stored holds a bare pointer to the list, so the entry has to share ownership
    // of it. This comes after set, which clears var.list on an entry that already exists.
    std::string key = lower(name.view());
    for (Var& var : vars_)
        if (var.key == key) var.list = l;
}

bool ExprVars::fetch(const string& name, ExprValue& out) const {
    // The stored keys are already in lower case, so only the wanted name is folded, one character
    // at a time and without a copy.
    const std::string& n = name.str();
    for (const Var& var : vars_) {
        if (var.key.size() != n.size()) continue;
        bool same = true;
        for (size_t i = 0; i < n.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(n[i])) == var.key[i];
        if (same) {
            out = var.value;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- Expr

Expr::~Expr() { delete root_; }

ExprValue Expr::evaluate(const ExprContext* const* ctx, size_t n) const {
    ExprValue out;
    EvalCtx c{ctx, n};
    const ExprValue& r = eval(root_, c, out, 1);
    // A tree that is a single literal yields a reference into the tree and leaves out untouched;
    // the literal is then copied for the caller.
    if (&r != &out) return r;
    return out;
}

int Expr::depth() const { return root_->depth; }

string Expr::to_string() const {
    std::string out;
    node_text(root_, out);
    return string(out);
}

std::unique_ptr<Expr> Expr::clone() const { return std::unique_ptr<Expr>(new Expr(root_->clone())); }

std::unique_ptr<Expr> Expr::variable(const string& name) {
    auto* n = new ExprNode;
    n->kind = ExprNode::Var;
    n->name = name;
    return std::unique_ptr<Expr>(new Expr(n));
}

namespace {
// Declared early because its definition needs ExprParser::wrap, which comes further down.
std::unique_ptr<Expr> literal(const ExprValue& v);
}

std::unique_ptr<Expr> Expr::int_literal(int64_t v) { return literal(ExprValue::of_int(v)); }
std::unique_ptr<Expr> Expr::float_literal(double v) { return literal(ExprValue::of_float(v)); }
std::unique_ptr<Expr> Expr::string_literal(const string& v) { return literal(ExprValue::of_string(v.str())); }
std::unique_ptr<Expr> Expr::bool_literal(bool v) { return literal(ExprValue::of_bool(v)); }

// Gives null for a missing operand, a unary operator or a tree that would grow past kMaxTreeDepth.
// The operands are used up in any case: on refusal they are destroyed with their pointers.
std::unique_ptr<Expr> Expr::binary(Op op, std::unique_ptr<Expr> a, std::unique_ptr<Expr> b) {
    if (!a || !b || op == NOT || op == NEG) return nullptr;
    if (1 + std::max(a->depth(), b->depth()) > kMaxTreeDepth) return nullptr;
    ExprNode* n = make_binary(op, a->root_, b->root_);
    // The new node owns both trees now. Without clearing root_, the destructors of a and b would
    // delete them as well.
    a->root_ = nullptr;
    b->root_ = nullptr;
    return std::unique_ptr<Expr>(new Expr(n));
}

std::unique_ptr<Expr> Expr::unary(Op op, std::unique_ptr<Expr> a) {
    if (!a || (op != NOT && op != NEG)) return nullptr;
    if (1 + a->depth() > kMaxTreeDepth) return nullptr;
    ExprNode* n = make_unary(op, a->root_);
    a->root_ = nullptr;
    return std::unique_ptr<Expr>(new Expr(n));
}

// ---------------------------------------------------------------- parser

class ExprParser {
public:
    // Keeps a view of text, not a copy, so the text has to outlive the parser. Null text is read
    // as empty and fails as such.
    ExprParser(const char* text, ExprError* err) : s_(text ? text : ""), err_(err) {}

    static std::unique_ptr<Expr> wrap(ExprNode* n) { return std::unique_ptr<Expr>(new Expr(n)); }

    // Parses the whole text as an expression.
    ExprNode* whole_expr() {
        ExprNode* n = expr(0);
        if (!n) return nullptr;
        skip();
        // The operator loop stops at anything it does not know, so leftovers show up here: "a b"
        // fails at position 2.
        if (p_ < s_.size()) {
            delete n;
            return fail(p_, "unexpected text after the expression");
        }
        return n;
    }

    // "NAME = expression".
    bool statement(string& name, ExprNode*& root) {
        skip();
        size_t start = p_;
        if (!ident_start()) {
            fail(p_, "expected a statement name");
            return false;
        }
        while (p_ < s_.size() && ident_char(s_[p_])) ++p_;
        name = string(s_.substr(start, p_ - start));
        skip();
        // A second '=' means a comparison, so "A == 1" is refused as a statement and not read as A
        // with the value "= 1".
        if (p_ >= s_.size() || s_[p_] != '=' || (p_ + 1 < s_.size() && s_[p_ + 1] == '=')) {
            fail(p_, "expected '=' after the statement name");
            return false;
        }
        ++p_;
        root = whole_expr();
        return root != nullptr;
    }

private:
    std::string_view s_;
    size_t p_ = 0;
    ExprError* err_;

    ExprNode* fail(size_t pos, const char* msg) {
        // Only the first fault is kept; a negative position means none has been recorded. Callers
        // reset the ExprError before parsing, or an old fault would hide the new one.
        if (err_ && err_->pos < 0) {
            err_->pos = static_cast<int>(pos);
            err_->message = msg;
        }
        return nullptr;
    }

    static bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
    bool ident_start() const {
        return p_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[p_])) || s_[p_] == '_');
    }
    void skip() {
        while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
    }

    // Binary operator at p_ (after blanks): its op, precedence and length.
    // Two-character operators come first so that "<=" is not read as "<".
    bool peek_binary(Expr::Op& op, int& prec, int& len) {
        static const struct {
            std::string_view text;
            Expr::Op op;
            int prec;
        } ops[] = {{"||", Expr::OR, 1}, {"&&", Expr::AND, 2}, {"==", Expr::EQ, 3}, {"!=", Expr::NE, 3},
                   {"<=", Expr::LE, 4}, {">=", Expr::GE, 4},  {"<", Expr::LT, 4},  {">", Expr::GT, 4},
                   {"+", Expr::ADD, 5}, {"-", Expr::SUB, 5},  {"*", Expr::MUL, 6}, {"/", Expr::DIV, 6},
                   {"%", Expr::MOD, 6}};
        // Moves past blanks even when no operator follows, so p_ then stands at the next token or
        // at the end.
        skip();
        std::string_view rest = s_.substr(std::min(p_, s_.size()));
        for (const auto& o : ops)
            if (rest.substr(0, o.text.size()) == o.text) {
                op = o.op;
                prec = o.prec;
                len = static_cast<int>(o.text.size());
                return true;
            }
        return false;
    }

    // Precedence climbing; every operator is left-associative.
    ExprNode* expr(int depth) { return binary(1, depth); }

    // Reads operators of at least min_prec and returns a tree the caller owns, or null after a
    // fault, with partial trees already freed.
    ExprNode* binary(int min_prec, int depth) {
        ExprNode* lhs = unary(depth);
        if (!lhs) return nullptr;
        Expr::Op op;
        int prec, len;
        while (peek_binary(op, prec, len) && prec >= min_prec) {
            size_t at = p_;
            p_ += len;
            // Asking for prec + 1 leaves an operator of equal rank to this loop, so "a - b - c"
            // becomes (a - b) - c. In "a + b * c" the '*' ranks higher and is taken into the right
            // operand.
            ExprNode* rhs = binary(prec + 1, depth);
            if (!rhs) {
                delete lhs;
                return nullptr;
            }
            lhs = make_binary(op, lhs, rhs);
            // A long chain such as a + b + c + ... adds a level on each round without deeper
            // recursion, so the depth argument would not notice it. The node already owns both
            // sides, and deleting it frees everything.
            if (lhs->depth > kMaxExprDepth) {
                delete lhs;
                return fail(at, "expression nested too deeply");
            }
        }
        return lhs;
    }

    ExprNode* unary(int depth) {
        skip();
        // Nested brackets and repeated signs each pass through here with a larger depth, so this
        // check is what bounds the parser's recursion on the stack.
        if (depth >= kMaxExprDepth) return fail(p_, "expression nested too deeply");
        // A '!' directly before '=' is not taken as a negation; primary then reports it as a
        // missing value. A sign binds tighter than the binary operators, so "-a + b" is (-a) + b.
        if (p_ < s_.size() && (s_[p_] == '!' || s_[p_] == '-') &&
            !(s_[p_] == '!' && p_ + 1 < s_.size() && s_[p_ + 1] == '=')) {
            Expr::Op op = s_[p_] == '!' ? Expr::NOT : Expr::NEG;
            ++p_;
            ExprNode* a = unary(depth + 1);
            if (!a) return nullptr;
            return make_unary(op, a);
        }
        return primary(depth);
    }

    ExprNode* primary(int depth) {
        skip();
        if (p_ >= s_.size()) return fail(p_, "unexpected end of the expression");
        char c = s_[p_];
        if (c == '(') {
            size_t open = p_++;
            ExprNode* n = expr(depth + 1);
            if (!n) return nullptr;
            skip();
            if (p_ >= s_.size() || s_[p_] != ')') {
                delete n;
                // Text that ends too early is blamed on the opening bracket, since that is the one
                // without a partner; otherwise the position is that of the unexpected character.
                return fail(p_ < s_.size() ? p_ : open, p_ < s_.size() ? "expected ')'" : "unbalanced '('");
            }
            ++p_;
            return n;
        }
        if (c == '"') return string_lit();
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '.' && p_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_ + 1]))))
            return number();
        if (ident_start()) {
            size_t start = p_;
            while (p_ < s_.size() && ident_char(s_[p_])) ++p_;
            std::string word(s_.substr(start, p_ - start));
            // The reserved words match in any case, but a variable keeps its spelling and leaves
            // case to the contexts. Only these three are reserved: "error" is an ordinary name.
            std::string lw = lower(word);
            auto* n = new ExprNode;
            if (lw == "true" || lw == "false") {
                n->lit = ExprValue::of_bool(lw == "true");
            } else if (lw == "undefined") {
                n->lit = ExprValue::undefined();
            } else {
                n->kind = ExprNode::Var;
                n->name = string(word);
            }
            return n;
        }
        if (c == ')') return fail(p_, "unexpected ')'");
        return fail(p_, "expected a value, a name or '('");
    }

    ExprNode* string_lit() {
        size_t open = p_++;
        std::string v;
        while (p_ < s_.size() && s_[p_] != '"') {
            // The character after a backslash is taken as it stands, so \" gives a quote and \n
            // gives the letter n, not a line break.
            if (s_[p_] == '\\' && p_ + 1 < s_.size()) ++p_;
            v += s_[p_++];
        }
        if (p_ >= s_.size()) return fail(open, "unterminated string");
        ++p_;
        auto* n = new ExprNode;
        n->lit = ExprValue::of_string(v);
        return n;
    }

    ExprNode* number() {
        size_t start = p_;
        bool real = false;
        while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
        if (p_ < s_.size() && s_[p_] == '.') {
            real = true;
            ++p_;
            while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            size_t q = p_ + 1;
            if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
            // An exponent counts only if a digit follows. In "3e" or "3e+" p_ stays at the 'e',
            // and the test below reports a malformed number, as it does for "12abc".
            if (q < s_.size() && std::isdigit(static_cast<unsigned char>(s_[q]))) {
                real = true;
                p_ = q;
                while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
            }
        }
        if (p_ < s_.size() && ident_char(s_[p_])) return fail(p_, "malformed number");
        std::string text(s_.substr(start, p_ - start));
        auto* n = new ExprNode;
        if (!real) {
            errno = 0;
            // Always decimal, so "010" is 10 here. An integer too large for 64 bits falls through
            // and becomes a real: 9223372036854775808 is read as about 9.22e18.
            long long v = std::strtoll(text.c_str(), nullptr, 10);
            if (errno != ERANGE) {
                n->lit = ExprValue::of_int(v);
                return n;
            }
        }
        n->lit = ExprValue::of_float(std::strtod(text.c_str(), nullptr));
        return n;
    }
};

namespace {
std::unique_ptr<Expr> literal(const ExprValue& v) {
    auto* n = new ExprNode;
    n->lit = v;
    return ExprParser::wrap(n);
}
}  // namespace

string ExprError::text() const { return string::format("syntax error at position %d: %s", pos, message.c_str()); }

std::unique_ptr<Expr> scan_expr(const char* text, ExprError* err) {
    // Stands in when the caller wants no details, so that the parser always has a place to record
    // the first fault.
    ExprError local;
    ExprParser p(text, err ? err : &local);
    if (err) *err = ExprError();
    ExprNode* n = p.whole_expr();
    return n ? ExprParser::wrap(n) : nullptr;
}

// The caller owns the result and releases it with free_expr, or hands it to a context that takes
// it over.
ExprStatement* scan(const char* text, ExprError* err) {
    ExprError local;
    if (err) *err = ExprError();
    ExprParser p(text, err ? err : &local);
    string name;
    ExprNode* root = nullptr;
    if (!p.statement(name, root)) return nullptr;
    auto* s = new ExprStatement;
    s->name = name;
    s->expr = ExprParser::wrap(root);
    // text is not null here, because null would have failed as a missing statement name.
    s->source = text;
    return s;
}

ExprStatement* scan_user_expr(const char* name, const char* user_text, ExprError* err) {
    // The user's text is parsed alone, without the brackets added to source, so "a) || (b" is a
    // syntax error instead of pairing up with them. Positions in err also count from the start of
    // that text.
    std::unique_ptr<Expr> e = scan_expr(user_text, err);
    if (!e) return nullptr;
    auto* s = new ExprStatement;
    s->name = name;
    s->expr = std::move(e);
    s->source = string::format("%s = (%s)", name, user_text ? user_text : "");
    return s;
}

ExprStatement* make_statement(const char* name, std::unique_ptr<Expr> e) {
    if (!e) return nullptr;
    auto* s = new ExprStatement;
    s->name = name;
    // The text has to be made before the next line moves e away.
    s->source = string::format("%s = %s", name, e->to_string().c_str());
    s->expr = std::move(e);
    return s;
}

// Because == between a list and a string tests membership, this holds both when Feature is that
// string and when it is a list containing it.
ExprStatement* make_feature_test(const char* name, const char* feature) {
    return make_statement(name, Expr::binary(Expr::EQ, Expr::variable("Feature"),
                                             Expr::string_literal(feature ? feature : "")));
}

void free_expr(ExprStatement* s) { delete s; }

// ---------------------------------------------------------------- results

namespace {

// Strings and lists count as errors as well, since the callers below want a number or a truth
// value. The conversions write their result only when the status is EXPR_OK, so a default set by
// the caller survives.
int status_of(const ExprValue& v) {
    if (v.type() == ExprValue::Undefined) return EXPR_UNDEFINED;
    if (!v.is_number()) return EXPR_ERROR;
    return EXPR_OK;
}

int to_bool(const ExprValue& v, int& result) {
    int st = status_of(v);
    if (st == EXPR_OK) result = v.bool_value() ? 1 : 0;
    return st;
}


int to_int64(const ExprValue& v, int64_t& result) {
    int st = status_of(v);
    if (st != EXPR_OK) return st;
    if (v.type() == ExprValue::Float) {
        double d = v.float_value();
        // Has to be caught before int_value, which would turn NaN into a plain 0. Other reals are
        // cut and limited there: 2.9 gives 2 and 1e30 gives INT64_MAX.
        if (std::isnan(d)) return EXPR_ERROR;
        result = ExprValue::of_float(d).int_value();
        return EXPR_OK;
    }
    result = v.int_value();
    return EXPR_OK;
}

int to_int(const ExprValue& v, int& result) {
    int64_t i = 0;
    int st = to_int64(v, i);
    // Values beyond int are limited, not wrapped: 3000000000 gives 2147483647 with EXPR_OK.
    if (st == EXPR_OK) result = i > INT_MAX ? INT_MAX : i < INT_MIN ? INT_MIN : static_cast<int>(i);
    return st;
}

// A real result that is not a finite number is an error.
int to_double(const ExprValue& v, double& result) {
    int st = status_of(v);
    if (st != EXPR_OK) return st;
    double d = v.float_value();
    if (!std::isfinite(d)) return EXPR_ERROR;
    result = d;
    return st;
}

ExprValue run(const Expr* e, std::initializer_list<const ExprContext*> ctx) { return e->evaluate(ctx); }

}  // namespace

int evaluate_bool(const Expr* e, int& result, std::initializer_list<const ExprContext*> ctx) {
    return e ? to_bool(run(e, ctx), result) : EXPR_NULL;
}
int evaluate_int(const Expr* e, int& result, std::initializer_list<const ExprContext*> ctx) {
    return e ? to_int(run(e, ctx), result) : EXPR_NULL;
}
int evaluate_double(const Expr* e, double& result, std::initializer_list<const ExprContext*> ctx) {
    return e ? to_double(run(e, ctx), result) : EXPR_NULL;
}
int evaluate_bool(const ExprStatement* s, int& result, std::initializer_list<const ExprContext*> ctx) {
    return s ? evaluate_bool(s->expr.get(), result, ctx) : EXPR_NULL;
}
int evaluate_int(const ExprStatement* s, int& result, std::initializer_list<const ExprContext*> ctx) {
    return s ? evaluate_int(s->expr.get(), result, ctx) : EXPR_NULL;
}
int evaluate_int64(const ExprStatement* s, int64_t& result, std::initializer_list<const ExprContext*> ctx) {
    // Checks the inner pointer itself, as there is no form for a bare Expr to pass it on to.
    return s && s->expr ? to_int64(run(s->expr.get(), ctx), result) : EXPR_NULL;
}
int evaluate_double(const ExprStatement* s, double& result, std::initializer_list<const ExprContext*> ctx) {
    return s ? evaluate_double(s->expr.get(), result, ctx) : EXPR_NULL;
}
int evaluate_float(const ExprStatement* s, float& result, std::initializer_list<const ExprContext*> ctx) {
    double d = 0;
    int st = evaluate_double(s, d, ctx);
    if (st == EXPR_OK) {
        // Out of float's range the value saturates (it is finite here).
        if (d > FLT_MAX) d = FLT_MAX;
        // Converting a double outside float's range would be undefined, so 1e300 ends up as
        // FLT_MAX and still reports EXPR_OK.
        if (d < -FLT_MAX) d = -FLT_MAX;
        result = static_cast<float>(d);
    }
    return st;
}

// ---------------------------------------------------------------- statements

namespace {
// Number of statement evaluations now open on this thread, across all contexts. It returns to 0
// when the outermost one is done.
thread_local int statement_nesting = 0;
// Every statement starts a new tree walk at depth 1, so kMaxTreeDepth alone does not bound the
// stack when statements name one another; this limit does so for the chain.
constexpr int kMaxStatementNesting = 32;
// Statements under evaluation on this thread: asking for one of them again
// is a cycle, which answers ERROR at once (a statement naming itself twice
// would otherwise cost 2^nesting evaluations).
thread_local std::vector<const ExprStatement*> statements_open;
// Statement evaluations one outermost evaluation may make; past it, ERROR
// (statements that name each other several times grow exponentially).
thread_local long statement_budget = 0;
constexpr long kMaxStatementEvaluations = 100000;
}  // namespace

ExprStatementContext::~ExprStatementContext() {
    for (ExprStatement* s : stmts_) delete s;
}

// Takes ownership of s. Names are compared without case, and a statement of the same name is
// deleted and replaced in its place, so pointers to the old one become invalid.
void ExprStatementContext::store(ExprStatement* s) {
    if (!s) return;
    for (ExprStatement*& old : stmts_)
        if (stricmp(old->name.c_str(), s->name.c_str()) == 0) {
            delete old;
            old = s;
            return;
        }
    stmts_.push_back(s);
}

bool ExprStatementContext::store_text(const char* text, ExprError* err) {
    ExprStatement* s = scan(text, err);
    if (!s) return false;
    store(s);
    return true;
}

// Gives UNDEFINED for an unknown name, where eval_c gives null; use fetch to tell an unknown name
// from an undefined value.
ExprValue ExprStatementContext::eval(const string& name) const {
    ExprValue v;
    if (!fetch(name, v)) return ExprValue::undefined();
    return v;
}

bool ExprStatementContext::fetch(const string& name, ExprValue& out) const {
    for (const ExprStatement* s : stmts_) {
        if (stricmp(s->name.c_str(), name.c_str()) != 0) continue;
        // Only the outermost call refills the budget; nested calls draw on what is left, so the
        // limit covers the evaluation as a whole.
        if (statement_nesting == 0) statement_budget = kMaxStatementEvaluations;
        // Any of these limits answers ERROR and returns true, so the search does not go on to the
        // contexts behind. With A = "A || true" the inner request finds A already open, and the
        // ERROR on the left makes the whole result ERROR.
        if (!s->expr || statement_nesting >= kMaxStatementNesting || --statement_budget < 0 ||
            std::find(statements_open.begin(), statements_open.end(), s) != statements_open.end()) {
            out = ExprValue::error();
            return true;
        }
        std::vector<const ExprContext*> ctx;
        ctx.reserve(1 + behind_.size());
        // This context goes first, so names in a statement find its fellow statements before
        // anything behind. With A = "B + 1" and B = "2", fetching A fetches B through here and
        // gives 3.
        ctx.push_back(this);
        ctx.insert(ctx.end(), behind_.begin(), behind_.end());
        ++statement_nesting;
        // Must be on the list while the expression runs, and be taken off afterwards, or later
        // requests for s would look like a cycle.
        statements_open.push_back(s);
        out = s->expr->evaluate(ctx.data(), ctx.size());
        statements_open.pop_back();
        --statement_nesting;
        return true;
    }
    // Reached only if no statement here has the name, so a stored statement hides a variable of
    // the same name behind it.
    for (const ExprContext* c : behind_)
        if (c && c->fetch(name, out)) return true;
    return false;
}

ExprStatementContext* create_context() { return new ExprStatementContext; }

void free_context(ExprStatementContext* c) { delete c; }

int store_stmt_c(ExprStatement* s, ExprStatementContext* c) {
    if (!s || !c) {
        // The statement is taken over even on failure, so the caller must not free it after either
        // result.
        delete s;
        return -1;
    }
    c->store(s);
    return 0;
}

std::unique_ptr<ExprValue> eval_c(const char* name, const ExprStatementContext* c) {
    ExprValue v;
    // Null means there was nothing to evaluate; a statement that fails still returns a value, of
    // type Error. The copy belongs to the caller.
    if (!c || !name || !c->fetch(name, v)) return nullptr;
    return std::make_unique<ExprValue>(v);
}
