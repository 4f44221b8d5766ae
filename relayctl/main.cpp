// relayctl: the relay bench from a shell, a test script or a test farm.

#include "relayctl/call_support.h"
#include "relayctl/command_line.h"
#include "relayctl/commands.h"
#include "relayctl/exit_status.h"
#include "relaylink/program_version.h"
#include "relaylink/shown_text.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace relayctl;
    const auto parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.invocation) {
        std::fprintf(stderr, "relayctl: %s\n%s", relaylink::shownText(parsed.error).c_str(),
                     kUsage);
        return kExitUsage;
    }
    Invocation inv = *parsed.invocation;
    if (inv.verb == Verb::Help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (inv.verb == Verb::Version) {
        std::printf("%s\n", relaylink::versionLine("relayctl").c_str());
        return kExitOk;
    }
    // Read before anything else, for every command: a bench file that is not
    // valid is said at once, not when a name or interlock would have needed it.
    const auto bench = benchOf(inv);
    if (!bench)
        return kExitUsage;
    if (const auto error = resolveNames(inv, *bench)) {
        std::fprintf(stderr, "relayctl: %s\n", error->c_str());
        return kExitUsage;
    }
    switch (inv.verb) {
    case Verb::Help:
    case Verb::Version:
        break;
    case Verb::Off:
    case Verb::Set:
    case Verb::Pattern:
        return runSwitch(inv, *bench);
    case Verb::Show:
        return runShow(inv);
    case Verb::Inputs:
        return runInputs(inv);
    case Verb::Watch:
        return runWatch(inv, *bench);
    case Verb::Run:
        return runScript(inv, *bench);
    }
    return kExitUsage;
}
