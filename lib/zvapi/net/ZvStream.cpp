/*
 * Routes elements and bit sets over a stream, and judges the peer's rights from its authenticated
 * identity. The bit set code follows the stream's direction, and a failed step answers 0.
 */
#include "zvapi/net/ZvStream.h"

#include <vector>

#include "zvapi/core/BitArray.h"

#include "zvapi/net/Element.h"
#include "zvapi/net/NetSettings.h"

int ZvStream::route(Element* const& e) {
    if (!e) return 0;
    return e->route(*this);
}

int ZvStream::route(Element& e) { return e.route(*this); }

int ZvStream::route(BitVector& b) {
    switch (xdr_op()) {
    case XDR_ENCODE: {
        int size = b.size();
        if (!route(size)) return 0;
        for (uint32_t w : b.words()) {
            unsigned u = w;
            if (!route(u)) return 0;
        }
        return 1;
    }
    case XDR_DECODE: {
        int size = 0;
        if (!route(size) || size < 0 || size > BitVector::MaxBits) return 0;
        int n = BitVector::words_for(size);
        // The words grow as they arrive; the size alone allocates little.
        std::vector<uint32_t> words;
        // Reserves at most 1024 words, 4096 bytes, however large the size sent.
        words.reserve(static_cast<size_t>(n < 1024 ? n : 1024));
        for (int i = 0; i < n; i++) {
            unsigned u = 0;
            if (!route(u)) return 0;
            words.push_back(u);
        }
        // The target is first touched here, once every word has arrived.
        return b.set_words(size, words.data(), n);
    }
    case XDR_FREE:
        return 1;
    }
    return 0;
}

// The cast selects the BitVector overload; without it this method would call itself.
int ZvStream::route(BitArray& b) { return route(static_cast<BitVector&>(b)); }

int ZvStream::isZorvaneAdministrator() const {
    if (!authenticated() || identity_.userName.empty()) return 0;
    return NetSettings::isAdministrator(identity_.userName) ? 1 : 0;
}

int ZvStream::isDaemonUser() const {
    if (!authenticated()) return 0;
    // Root passes by uid alone, without a look at the configured names.
    if (identity_.uid == 0) return 1;
    for (const auto& u : NetSettings::get().daemonUsers)
        if (u == identity_.userName) return 1;
    return 0;
}
