// The drain, resume and flush of a machine's startd (45, 46, 47) and the
// drain and resume of its classes (85, 86). Each acts on the sender's
// machine and answers nothing; it is taken only from a daemon of that
// machine (its master or its startd: root or the daemons' user) or an
// administrator.
#pragma once

#include "cm/daemon/AllCommands.h"
#include "zvapi/model/policy/CtlParms.h"
#include "zvapi/net/TransAction.h"

class cmMachine;

// The shared frame: the sender's check, the machine's lock around act().
class MachineOrderRequest : public InboundTransAction {
public:
    MachineOrderRequest(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() final;

protected:
    // The "@@@" name, and the function named in the lock's trace lines.
    virtual const char* trace_name() const = 0;
    virtual const char* function() const = 0;
    // Reads what follows the header (nothing by default); false ends the
    // request.
    virtual bool read() { return true; }
    // The work on the machine, its lock held for writing.
    virtual void act(cmMachine& m) = 0;
};

class DrainInboundTransaction : public MachineOrderRequest {
public:
    static constexpr AllCommands requests[] = {CMD_DRAIN};
    using MachineOrderRequest::MachineOrderRequest;

protected:
    const char* trace_name() const override { return "DrainStartd"; }
    const char* function() const override { return "virtual void DrainInboundTransaction::do_command()"; }
    void act(cmMachine& m) override;
};

class ResumeInboundTransaction : public MachineOrderRequest {
public:
    static constexpr AllCommands requests[] = {CMD_RESUME};
    using MachineOrderRequest::MachineOrderRequest;
    // The startd state of a resumed machine.
    static const char* resumed_state(int running, int starters_in_use, int max_starters);

protected:
    const char* trace_name() const override { return "ResumeStartd"; }
    const char* function() const override { return "virtual void ResumeInboundTransaction::do_command()"; }
    void act(cmMachine& m) override;
};

class FlushInboundTransaction : public MachineOrderRequest {
public:
    static constexpr AllCommands requests[] = {CMD_FLUSH};
    using MachineOrderRequest::MachineOrderRequest;

protected:
    const char* trace_name() const override { return "Flush Startd"; }
    const char* function() const override { return "virtual void FlushInboundTransaction::do_command()"; }
    void act(cmMachine& m) override;
};

// The class requests: the classes named (or, with "allclasses" first,
// every class of the machine's run policy) get their draining mark set
// (85) or cleared (86).
class ClassOrderRequest : public MachineOrderRequest {
public:
    ClassOrderRequest(ZvStream& s, Machine* m, bool drain) : MachineOrderRequest(s, m), drain_(drain) {}
    // Sets or clears the mark on the run classes the list names; unknown
    // names are skipped.
    static void mark(cmMachine& m, const Vector<string>& classes, bool drain);

protected:
    bool read() override;
    void act(cmMachine& m) override;

private:
    bool drain_;
    Ref<CtlParms> parms_;
};

class DrainClassInboundTransaction : public ClassOrderRequest {
public:
    static constexpr AllCommands requests[] = {CMD_DRAIN_CLASS};
    DrainClassInboundTransaction(ZvStream& s, Machine* m) : ClassOrderRequest(s, m, true) {}

protected:
    const char* trace_name() const override { return "DrainClass"; }
    const char* function() const override { return "virtual void DrainClassInboundTransaction::do_command()"; }
};

class ResumeClassInboundTransaction : public ClassOrderRequest {
public:
    static constexpr AllCommands requests[] = {CMD_RESUME_CLASS};
    ResumeClassInboundTransaction(ZvStream& s, Machine* m) : ClassOrderRequest(s, m, false) {}

protected:
    const char* trace_name() const override { return "ResumeClass"; }
    const char* function() const override { return "virtual void ResumeClassInboundTransaction::do_command()"; }
};
