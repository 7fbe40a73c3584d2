// Requests shared by the test daemon and the tests that talk to it.
#pragma once

#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/TransAction.h"

enum {
    REQ_ECHO = 5,       // int, string -> int + 1, string, user, admin flag, uid, peer version
    REQ_PASS_FD = 7,    // Unix only: ack, then a descriptor the daemon writes to
    REQ_NOTE = 8,       // datagram: counted
    REQ_STATS = 9,      // -> notes received, SIGHUPs handled
    REQ_ADMIN = 10,     // an administrator request: -> 1 accepted, 0 refused
};

// The client side of an echo.
struct EchoOrder : OutboundTransAction {
    explicit EchoOrder(int n_ = 41, const char* s_ = "ping") : OutboundTransAction(REQ_ECHO, SOCKET_STREAM), n(n_), s(s_) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& st = *stream;
        st.encode();
        status = st.route(n) && st.route(s) && st.endofrecord(TRUE);
        if (!status) return;
        st.decode();
        status = st.skiprecord() && st.route(reply_n) && st.route(reply_s) && st.route(user) && st.route(admin) &&
                 st.route(uid) && st.route(version);
    }
    int n;
    string s;
    int reply_n = 0;
    string reply_s, user;
    int admin = -1, uid = -1, version = 0;
};

struct StatsOrder : OutboundTransAction {
    StatsOrder() : OutboundTransAction(REQ_STATS, SOCKET_STREAM) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& st = *stream;
        status = st.endofrecord(TRUE);
        if (!status) return;
        st.decode();
        status = st.skiprecord() && st.route(notes) && st.route(sighups);
    }
    int notes = -1, sighups = -1;
};

struct NoteOrder : OutboundTransAction {
    NoteOrder() : OutboundTransAction(REQ_NOTE, SOCKET_DGRAM) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        int v = 1;
        status = stream->route(v) && stream->endofrecord(TRUE);
    }
};

struct AdminOrder : OutboundTransAction {
    AdminOrder() : OutboundTransAction(REQ_ADMIN, SOCKET_STREAM) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& st = *stream;
        status = st.endofrecord(TRUE);
        if (!status) return;
        st.decode();
        status = st.skiprecord() && st.route(accepted);
    }
    int accepted = -1;
};
