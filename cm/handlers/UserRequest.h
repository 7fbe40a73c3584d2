// The base of a user's or administrator's request that carries one
// parameter object P (a CmdParms routed through its field table). The base
// does the shared work once, in this order:
//   1. arrived(): the handler's arrival lines;
//   2. decodes P from the request; a record that does not hold one is
//      refused (refused(UNREADABLE)), never served with what was read;
//   3. takes the requester from authentication, and refuses parameters
//      that claim another user name (refused(CLAIMED_NAME));
//   4. serve(parms): the handler's own work, which does not touch the
//      stream, under the locks its row declares beyond the control lock
//      ("serverpath", "Update Queues": taken in rank order around it); it
//      takes and releases any others itself and answers a result;
//   5. gives the control lock up and writes the answer (answer(result)).
// Each refusal and each failed answer is logged once.
//
//   class PrioCommand : public UserRequest<ZvPrioParms> {
//       using UserRequest::UserRequest;
//       int serve(ZvPrioParms& p) override;   // 0 done, -1 refused
//   };
#pragma once

#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/TransAction.h"

class UserRequestBase : public InboundTransAction {
public:
    UserRequestBase(ZvStream& s, Machine* m);
    void do_command() final;
    // serve runs under the row's declared locks (the driver binds it to a
    // row that declares them).
    static constexpr bool serves_under_declared_locks = true;

    // Why the base refused a request before serving it.
    enum Refusal { UNREADABLE, CLAIMED_NAME };
    // A result that sends no answer at all: the requester sees the record
    // end without one.
    static constexpr int NO_ANSWER = -2147483647 - 1;

protected:
    // The handler's lines when the request arrives (before it is read).
    virtual void arrived() {}
    // The result of a request the base refused, with the handler's one line
    // about it; by default the base's line and -1.
    virtual int refused(Refusal why);
    // Writes the answer and the end of the record on the encoding stream;
    // false when that failed (logged by whoever wrote). By default the
    // simple answer: the result as one int.
    virtual bool answer(ZvStream& s, int result);

    // Runs after the answer, without the control lock and the declared
    // locks (work that waits on something outside the daemon).
    virtual void after_answer() {}

    // The request's name in the log.
    const char* name() const;
    // The authenticated requester's user name.
    const string& requester() const { return requester_; }
    // The user name the parameters claim ("" when none).
    const string& claimed() const { return claimed_; }
    // The requester is in the configured administrator list.
    bool administrator() const;
    // The peer authenticated as root or the daemons' user.
    bool daemon_peer() const;
    // The ending integer of a query's answer (1 for an administrator, else
    // 0), then the end of the record; false when either failed (logged).
    bool send_ending_integer(ZvStream& s);

    // Set by decode: the user name the parameters claim.
    string claimed_;

private:
    // Reads the parameter object; false when the record holds none.
    virtual bool decode(ZvStream& s) = 0;
    virtual int serve_decoded() = 0;

    string requester_;
};

template <class P>
class UserRequest : public UserRequestBase {
public:
    using UserRequestBase::UserRequestBase;

protected:
    // The handler's work on the decoded parameters (see above).
    virtual int serve(P& parms) = 0;

private:
    bool decode(ZvStream& s) final {
        parms_ = Ref<P>::make("UserRequest::decode", 0);
        Element* e = parms_.get();
        if (!Element::route_decode(s, e)) {
            parms_.reset();
            return false;
        }
        claimed_ = parms_->user_name;
        return true;
    }
    int serve_decoded() final { return serve(*parms_); }

    Ref<P> parms_;
};
