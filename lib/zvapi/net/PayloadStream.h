// An encoding stream that keeps what is routed in memory as the bytes would
// travel inside a record, without record marks, in one growing buffer: for
// bytes made ahead (by other threads, say) and sent later in another
// stream's record with route_opaque. endofrecord marks nothing.
#pragma once

#include <cstddef>

#include "zvapi/net/ZvStream.h"

class PayloadStream : public ZvStream {
public:
    explicit PayloadStream(size_t initial = 4096) { create_payload_output(initial); }
    const char* data() const { return payload_data(); }
    size_t size() const { return payload_size(); }
    // Drops what was routed after the first `n` bytes.
    void truncate(size_t n) { truncate_payload(n); }

protected:
    int read_input(void*, int) override { return -1; }
    int write_output(const void*, int) override { return -1; }
};
