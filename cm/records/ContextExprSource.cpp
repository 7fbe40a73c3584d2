/*
 * Answers a variable of an expression with the attribute of that name, the element's type choosing
 * the form of the value. A missing object, a missing attribute or a type not handled gives false.
 */
#include "cm/records/ContextExprSource.h"

#include "zvapi/net/Element.h"

bool ContextExprSource::fetch(const string& name, ExprValue& out) const {
    if (!c_) return false;
    Element* e = c_->fetch(name.c_str());
    if (!e) return false;
    bool ok = true;
    int64_t v = 0;
    string text;
    std::vector<string> items;
    if (e->type() == ELEM_INTEGER && e->get_int64(v)) {
        out.set_int(v);
    } else if (e->type() == ELEM_STRING && e->get_string(text)) {
        out.set_string(text.view());
    } else if (e->type() == ELEM_STRING && e->to_vector(items)) {
        auto l = std::make_shared<std::vector<std::string>>();
        for (const string& s : items) l->push_back(s.str());
        // set_list is given a bare pointer, so the list must be kept here; another fetch of the
        // same name adds another list.
        lists_.push_back(l);
        out.set_list(l.get());
    } else {
        ok = false;
    }
    e->deallocate();
    return ok;
}
