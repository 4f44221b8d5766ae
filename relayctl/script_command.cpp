// run: a switching script without a window.

#include "relayctl/call_support.h"
#include "relayctl/commands.h"
#include "relayctl/exit_status.h"

namespace relayctl {

int runScript(const Invocation&)
{
    complain("run is not built yet");
    return kExitUsage;
}

} // namespace relayctl
