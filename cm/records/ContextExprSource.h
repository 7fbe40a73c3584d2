// An object's attributes as the variables of an expression: a name is
// answered by the object's fetch by name (integers, 64-bit integers and
// texts; arrays of texts as lists).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zvapi/config/Expr.h"
#include "zvapi/net/Context.h"

class ContextExprSource : public ExprContext {
public:
    explicit ContextExprSource(Context* c) : c_(c) {}
    bool fetch(const string& name, ExprValue& out) const override;

private:
    Context* c_ = nullptr;
    // Lists handed out stay alive as long as the source.
    mutable std::vector<std::shared_ptr<std::vector<std::string>>> lists_;
};
