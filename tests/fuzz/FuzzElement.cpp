#include <memory>

#include "FuzzObjects.h"
#include "FuzzTargets.h"

namespace zvfuzz {

static const int kPeers[] = {0, 99, 100, 150, 199, 200, 212, 300};

// Byte 0: peer version (low 3 bits) and decode mode (next 2 bits); the rest
// is the record. A decoded element is encoded again and the result read
// back, so that what one side accepts the other can send.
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
        NetRecordStream w(XDR_ENCODE);
        w.setPeerVersion(peer);
        w.decodeMode = mode;
        Element* const ce = e;
        if (w.route(ce) && w.endofrecord(TRUE)) {
            const std::string& bytes = w.memory_bytes();
            NetRecordStream back(bytes.data(), (int)bytes.size(), XDR_DECODE);
            back.setPeerVersion(peer);
            back.decodeMode = mode;
            back.skiprecord();
            Element* again = nullptr;
            if (Element::route_decode(back, again)) free_decoded(again);
        }
    }
    free_decoded(e);
    return 0;
}

}  // namespace zvfuzz
