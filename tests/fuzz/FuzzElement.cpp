#include <cstdio>
#include <cstdlib>
#include <memory>

#include "FuzzObjects.h"
#include "FuzzTargets.h"

namespace zvfuzz {

static const int kPeers[] = {0, 99, 100, 150, 199, 200, 212, 300};

// The payload of the record an element makes; false when it is not sent.
static bool encode_element(Element* e, int peer, std::string& out) {
    NetRecordStream w(XDR_ENCODE);
    w.setPeerVersion(peer);
    Element* const ce = e;
    if (!w.route(ce) || !w.endofrecord(TRUE)) return false;
    out = record_payload(w.memory_bytes());
    return true;
}

// Decodes what encode_element made; null when it does not decode (an
// attributed list may carry a locate value for objects the receiver cannot
// look up, which fails it by design).
static Element* read_back(const std::string& payload, int peer, int mode) {
    std::unique_ptr<NetRecordStream> r(record_decoder(payload, peer));
    r->decodeMode = mode;
    Element* e = nullptr;
    if (!Element::route_decode(*r, e)) return nullptr;
    return e;
}

// Byte 0: peer version (low 3 bits) and decode mode (next 2 bits); the rest
// is the record. A decoded element is encoded again and read back twice:
// the second and third sendings must agree.
int fuzz_element(const uint8_t* data, size_t size) {
    quiet_log();
    register_kinds();
    if (size < 1) return 0;
    int peer = kPeers[data[0] & 7];
    int mode = (data[0] >> 3) & 3;
    std::unique_ptr<NetRecordStream> r(record_decoder(data + 1, size - 1, peer));
    r->decodeMode = mode;
    Element* e = nullptr;
    if (Element::route_decode(*r, e) && e) {
        // Once read back, an element is sent as it was read (the first
        // sending may differ: a merged list folds two members that came to
        // share a key).
        std::string first, second, third;
        if (encode_element(e, peer, first)) {
            Element* e2 = read_back(first, peer, mode);
            if (e2 && encode_element(e2, peer, second)) {
                Element* e3 = read_back(second, peer, mode);
                if (!e3 || !encode_element(e3, peer, third) || third != second) {
                    std::fprintf(stderr, "an element read back is sent otherwise (%zu / %zu bytes)\n",
                                 second.size(), third.size());
                    std::abort();
                }
                free_decoded(e3);
            }
            free_decoded(e2);
        }
    }
    free_decoded(e);
    return 0;
}

}  // namespace zvfuzz
