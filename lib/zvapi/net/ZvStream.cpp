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

int ZvStream::isDaemonUser() const {
    if (!authenticated()) return 0;
    if (identity_.uid == 0) return 1;
    for (const auto& u : NetSettings::get().daemonUsers)
        if (u == identity_.userName) return 1;
    return 0;
}
