#include "zvapi/net/ZvStream.h"

#include "zvapi/net/Element.h"
#include "zvapi/net/NetSettings.h"

int ZvStream::route(Element* const& e) {
    if (!e) return 0;
    return e->route(*this);
}

int ZvStream::route(Element& e) { return e.route(*this); }

int ZvStream::isZorvaneAdministrator() const {
    if (!authenticated() || identity_.userName.empty()) return 0;
    return NetSettings::isAdministrator(identity_.userName) ? 1 : 0;
}
