// The request handlers' part of the composition root: binds every built
// handler class at the requests it declares (over the refusing entries the
// daemon core fills first) and fills the registry's handlers slot with the
// orders about a step. A new handler adds its line to install.
#pragma once

class DaemonContext;
class RequestBinder;

namespace cmhandlers {
// The handlers' install, given the daemon's context: the driver hands that
// context to every handler bound here (daemon_context).
void install(DaemonContext& daemon);
// Binds every built handler class at the requests it declares.
void bind_requests(RequestBinder& b);
}  // namespace cmhandlers
