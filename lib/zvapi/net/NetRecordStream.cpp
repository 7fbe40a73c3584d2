/*
 * Moves record-marked XDR data between the base stream's buffers and either a descriptor or the
 * strings in_ and out_. The base refills its input through input_window, which lends held bytes in
 * place, and then through read_input; full or finished fragments come back through write_output.
 * Output of a memory stream gathers in out_ with its marks, which the payload methods strip.
 * skiprecord fixes the deadline that later reads are measured against, so it comes before reading
 * a record.
 */
#include "zvapi/net/NetRecordStream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int NetRecordStream::timeout_interval = 60;

NetRecordStream::NetRecordStream(FileDesc* fd, int transport, int sendsize, int recvsize, int timeout_seconds)
    : fd_(fd), transport_(transport), timeout_(timeout_seconds) {
    init(sendsize, recvsize);
}

NetRecordStream::NetRecordStream(enum xdr_op op) : transport_(TRANSPORT_MEMORY), memory_io_(true) {
    init(DEFAULT_BUFSIZE, DEFAULT_BUFSIZE);
    // Set after init, because create_records resets the operation to XDR_ENCODE.
    xdr_.x_op = op;
}

NetRecordStream::NetRecordStream(const char* bytes, int len, enum xdr_op op, int transport)
    : transport_(transport), memory_io_(true) {
    // Null bytes or a length of zero or less leave in_ empty, so the first read fails as end of
    // input.
    if (bytes && len > 0) in_.assign(bytes, static_cast<size_t>(len));
    preloaded_ = in_.size();
    init(DEFAULT_BUFSIZE, DEFAULT_BUFSIZE);
    xdr_.x_op = op;
}

NetRecordStream::NetRecordStream(const datum& buf, enum xdr_op op) : transport_(TRANSPORT_MEMORY), memory_io_(true) {
    if (buf.dptr && buf.dsize > 0) in_.assign(buf.dptr, static_cast<size_t>(buf.dsize));
    preloaded_ = in_.size();
    init(DEFAULT_BUFSIZE, DEFAULT_BUFSIZE);
    xdr_.x_op = op;
}

void NetRecordStream::init(int sendsize, int recvsize) {
    create_records(static_cast<unsigned>(sendsize), static_cast<unsigned>(recvsize));
}

// Records still in the send buffer are not written here, so endofrecord must have flushed them
// before.
NetRecordStream::~NetRecordStream() { delete fd_; }

void NetRecordStream::preload(std::string bytes, const std::string& after) {
    // The base may still point into the old in_, so that window is dropped before the string is
    // replaced.
    forget_input_window();
    in_ = std::move(bytes);
    // Measured before `after` is appended: 100 bytes with 20 after them give preloaded() 100 and
    // 120 bytes to read.
    preloaded_ = in_.size();
    in_ += after;
    in_pos_ = 0;
}

FileDesc* NetRecordStream::release_filedesc() {
    FileDesc* f = fd_;
    fd_ = nullptr;
    return f;
}

int NetRecordStream::detach_fd() {
    if (!fd_) return -1;
    int fd = fd_->detach_fd();
    delete fd_;
    fd_ = nullptr;
    return fd;
}

std::string NetRecordStream::memory_payload() const {
    std::string out;
    size_t at = 0;
    while (at + 4 <= out_.size()) {
        const auto* h = reinterpret_cast<const unsigned char*>(out_.data() + at);
        uint32_t mark = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | uint32_t(h[3]);
        // The top bit only flags a record's last fragment. Bytes 80 00 00 05 give a length of 5.
        size_t len = mark & 0x7fffffffu;
        at += 4;
        // at is within out_ here, so the subtraction cannot wrap, and adding len to at is avoided.
        if (len > out_.size() - at) return std::string();
        out.append(out_, at, len);
        at += len;
    }
    // One to three bytes left over are no complete mark, so the result is empty.
    return at == out_.size() ? out : std::string();
}

std::string NetRecordStream::take_memory_payload() {
    size_t at = 0, to = 0;
    while (at + 4 <= out_.size()) {
        const auto* h = reinterpret_cast<const unsigned char*>(out_.data() + at);
        uint32_t mark = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | uint32_t(h[3]);
        size_t len = mark & 0x7fffffffu;
        at += 4;
        if (len > out_.size() - at) return std::string();
        // Source and target can overlap, hence memmove. With fragments of 5 and 3 bytes, the first
        // moves from offset 4 to 0 and the second from 13 to 5, leaving 8 bytes.
        std::memmove(out_.data() + to, out_.data() + at, len);
        to += len;
        at += len;
    }
    if (at != out_.size()) return std::string();
    out_.resize(to);
    std::string out;
    out.swap(out_);
    return out;
}

void NetRecordStream::expect_output(size_t bytes) {
    if (!memory_io_ || xdr_.x_op != XDR_ENCODE) return;
    // Room for a mark of every fragment (at least half a send buffer
    // each), and for what the send buffer holds already.
    const size_t more = bytes + 4 * (bytes / (DEFAULT_BUFSIZE / 2) + 2) + DEFAULT_BUFSIZE;
    // For 10000 bytes, more is 10000 + 4 * (4 + 2) + 4096 = 14120. This only reserves capacity;
    // the contents stay as they are.
    if (out_.capacity() - out_.size() < more) out_.reserve(out_.size() + more);
}

int NetRecordStream::memory_to_datum(datum& d) const {
    // Asks for one byte when out_ is empty, so that a null result means failure alone. The record
    // marks are included, and the caller frees the buffer with free.
    char* p = static_cast<char*>(std::malloc(out_.size() ? out_.size() : 1));
    if (!p) return 0;
    std::memcpy(p, out_.data(), out_.size());
    d.dptr = p;
    d.dsize = static_cast<int>(out_.size());
    return 1;
}

int NetRecordStream::endpoints(string& local, string& remote) const {
    // The set pair is used only if both ends are present; otherwise the descriptor is asked.
    if (!local_.empty() && !remote_.empty()) {
        local = local_;
        remote = remote_;
        return 0;
    }
    return fd_ ? fd_->endpoints(local, remote) : -1;
}

bool NetRecordStream::eof() { return records_eof(); }

bool_t NetRecordStream::skiprecord() {
    // A negative timeout_ falls back to the shared timeout_interval, while 0 means no deadline.
    // The deadline starts before the base call because skipping the rest of the previous record
    // may itself have to read.
    int t = timeout_ >= 0 ? timeout_ : timeout_interval;
    has_deadline_ = t > 0;
    if (has_deadline_) deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(t);
    return ZvStream::skiprecord();
}

// The bytes held in memory (preloaded, or a memory stream's input) are read
// in place.
bool NetRecordStream::input_window(const char*& p, size_t& n) {
    if (in_pos_ < in_.size()) {
        p = in_.data() + in_pos_;
        n = in_.size() - in_pos_;
        // The whole rest is lent at once and counts as taken. in_ must not change until the base
        // has consumed the window or forgotten it.
        in_pos_ = in_.size();
        return true;
    }
    // The base asks again only when its window is used up, so a descriptor stream can now free the
    // preloaded bytes.
    if (!memory_io_ && !in_.empty()) {
        std::string().swap(in_);
        in_pos_ = 0;
    }
    return false;
}

int NetRecordStream::read_input(void* buf, int n) { return readit(this, buf, n); }
int NetRecordStream::write_output(const void* buf, int n) { return writeit(this, const_cast<void*>(buf), n); }

int NetRecordStream::readit(void* self, void* buf, int n) {
    auto* s = static_cast<NetRecordStream*>(self);
    // On the way through fill_input_buf nothing is left here, as input_window has lent it all; a
    // direct call gets a copy of up to n bytes.
    size_t left = s->in_.size() - s->in_pos_;
    if (left > 0) {
        size_t k = left < static_cast<size_t>(n) ? left : static_cast<size_t>(n);
        std::memcpy(buf, s->in_.data() + s->in_pos_, k);
        s->in_pos_ += k;
        if (s->in_pos_ == s->in_.size() && !s->memory_io_) {
            std::string().swap(s->in_);
            s->in_pos_ = 0;
        }
        return static_cast<int>(k);
    }
    if (s->memory_io_) return -1;  // end of input: the read fails
    if (!s->fd_) {
        errno = EBADF;
        return -1;
    }
    int ms;
    if (s->has_deadline_) {
        // What is left of the record's deadline.
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(s->deadline_ - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a millisecond left already counts as timed out.
        if (rest.count() <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        ms = rest.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(rest.count());
    } else {
        int t = s->timeout_ >= 0 ? s->timeout_ : timeout_interval;
        ms = t > 0 ? t * 1000 : -1;
    }
    int r = s->fd_->read(buf, n, ms);
    // End of file becomes a failure: fill_input_buf would accept 0 as an empty success, and its
    // callers would ask again forever.
    return r == 0 ? -1 : r;
}

int NetRecordStream::writeit(void* self, void* buf, int n) {
    auto* s = static_cast<NetRecordStream*>(self);
    if (s->memory_io_) {
        s->out_.append(static_cast<const char*>(buf), static_cast<size_t>(n));
        return n;
    }
    if (!s->fd_) {
        errno = EBADF;
        return -1;
    }
    int t = s->timeout_ >= 0 ? s->timeout_ : timeout_interval;
    // Each write gets the full timeout, apart from the read deadline: 5 seconds pass 5000, and 0
    // passes -1.
    return s->fd_->write(buf, n, t > 0 ? t * 1000 : -1);
}
