// XDR record stream (RFC 5531 record marking) over a descriptor or over
// a memory buffer.
#pragma once

#include <chrono>
#include <string>

#include "zvapi/net/FileDesc.h"
#include "zvapi/net/ZvStream.h"

class NetRecordStream : public ZvStream {
public:
    // Seconds a stream over a descriptor waits for a whole record (counted
    // from skiprecord, which begins every record read), and for each write.
    static int timeout_interval;
    static constexpr int DEFAULT_BUFSIZE = 4096;

    enum Transport { TRANSPORT_MEMORY = 0, TRANSPORT_UNIX = 1, TRANSPORT_TCP = 2, TRANSPORT_DGRAM = 3 };

    // Over a descriptor, which the stream owns until released.
    NetRecordStream(FileDesc* fd, int transport, int sendsize = DEFAULT_BUFSIZE,
                    int recvsize = DEFAULT_BUFSIZE, int timeout_seconds = -1);
    // Over memory: encoding collects the records in the stream; decoding
    // reads `len` bytes (copied) from `bytes`.
    explicit NetRecordStream(enum xdr_op op);
    // `transport` names where the bytes came from (a datagram, say); it
    // decides what authentication the request header must carry.
    NetRecordStream(const char* bytes, int len, enum xdr_op op = XDR_DECODE, int transport = TRANSPORT_MEMORY);
    // Over an opaque buffer's bytes (decoding).
    explicit NetRecordStream(const datum& buf, enum xdr_op op = XDR_DECODE);
    ~NetRecordStream() override;

    FileDesc* fileDesc() const { return fd_; }
    // Hands the descriptor object over; the stream no longer owns it.
    FileDesc* release_filedesc();
    // Takes the descriptor itself out of the stream (which then holds none);
    // -1 when it had none.
    int detach_fd();
    // The stream still holds an open descriptor.
    bool connected() const { return fd_ && fd_->fd() >= 0; }
    int get_fd() const override { return fd_ ? fd_->fd() : -1; }
    int transport() const { return transport_; }
    bool memory() const { return memory_io_; }

    // Memory streams: the bytes written so far (complete fragments).
    const std::string& memory_bytes() const { return out_; }
    // Copies them into a malloc'd buffer; nonzero on success.
    int memory_to_datum(datum& d) const;
    // The encoded contents of those records, without their record marks:
    // what was routed, to be sent in another stream's record
    // (route_opaque). Empty when the bytes are not whole records.
    std::string memory_payload() const;
    // The same, taken out of the stream (its bytes are gone afterwards): the
    // marks are dropped in place, nothing is copied to a new buffer.
    std::string take_memory_payload();
    // A memory stream makes room for `bytes` more bytes and their marks.
    void expect_output(size_t bytes) override;

    // Loads input up to the next record if nothing is buffered yet; false at
    // end of input.
    bool eof();

    void set_timeout(int seconds) { timeout_ = seconds; }
    // Starts the deadline of the next record, then skips to it.
    bool_t skiprecord() override;
    // Bytes already received (whole records with their marks) that the
    // stream reads (in place) before anything from its descriptor; given
    // before the stream reads anything. `after`: bytes that arrived after
    // them (the start of later records), read next.
    void preload(std::string bytes, const std::string& after = std::string());
    // The size of the preloaded records (`after` not counted).
    size_t preloaded() const { return preloaded_; }

    // The credential of the last request header read, and one verified
    // already (by whoever read the record's start): a header carrying
    // exactly that credential takes its identity without asking munged
    // again (which refuses a credential it decoded once).
    const string& credential() const { return credential_; }
    void setCredential(const string& c) { credential_ = c; }
    void trustCredential(const string& cred, const ZvPeerIdentity& id) {
        trusted_credential_ = cred;
        trusted_identity_ = id;
    }
    bool trusts(const string& cred) const { return !trusted_credential_.empty() && trusted_credential_ == cred; }
    const ZvPeerIdentity& trustedIdentity() const { return trusted_identity_; }

    // The two ends of the connection ("address:port") that a request's
    // credential is bound to: taken from the socket, or as set (datagrams,
    // whose bytes travel apart from the stream). 0, or -1 when unknown.
    int endpoints(string& local, string& remote) const;
    void setEndpoints(const string& local, const string& remote) {
        local_ = local;
        remote_ = remote;
    }

protected:
    int read_input(void* buf, int n) override;
    int write_output(const void* buf, int n) override;
    bool input_window(const char*& p, size_t& n) override;

private:
    static int readit(void* self, void* buf, int n);
    static int writeit(void* self, void* buf, int n);
    void init(int sendsize, int recvsize);

    FileDesc* fd_ = nullptr;
    int transport_ = TRANSPORT_MEMORY;
    bool memory_io_ = false;
    int timeout_ = -1;
    bool has_deadline_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    std::string in_;
    size_t in_pos_ = 0;
    size_t preloaded_ = 0;
    std::string out_;
    string local_, remote_;
    string credential_, trusted_credential_;
    ZvPeerIdentity trusted_identity_;
};
