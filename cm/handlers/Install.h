// The request handlers' part of the composition root: puts every built
// handler class into the daemon's request table (over the refusing entries
// the daemon core fills first) and fills the registry's handlers slot with
// the orders about a step. A new handler adds its line to install.
#pragma once

class cm;

namespace cmhandlers {
void install(cm& daemon);
}  // namespace cmhandlers
