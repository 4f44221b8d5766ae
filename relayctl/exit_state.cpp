/*
 * Carries out --on-exit for run and watch in three steps. planExit, called at the start, checks
 * the exit bytes against the bench file's interlocks and fixes the order the card frames go out
 * in. applyExit, at the end, sends that order on the line when it is up and records the cards only
 * when the frames left whole. printExit reports what was recorded.
 */
#include "relayctl/exit_state.h"

#include "relayctl/call_support.h"
#include "relayctl/port_setup.h"
#include "relaylink/relay_frame.h"
#include "relaylink/shown_text.h"
#include "relaylink/stop_signal_trap.h"

#include <cstdio>

namespace relayctl {

std::optional<ExitPlan> planExit(const Invocation& inv, const benchfile::BenchFile& bench)
{
    ExitPlan plan;
    plan.kind = inv.onExit;
    // keep sends nothing, so no interlock is checked and bytes and order stay empty.
    if (plan.kind == OnExit::Keep)
        return plan;
    // The parser leaves these all zero for off and the pattern's bytes for pattern.
    plan.bytes = inv.onExitBytes;
    const SwitchPlan frames = planAllCards(plan.bytes);
    // From cards of unknown state: an order that passes then passes from any
    // state that keeps the interlocks, whatever the run or watch leaves.
    const benchfile::SendingOrder order = orderFrames(bench, CardStates{}, frames, false);
    // Each break is named with the bench file's path before the final "nothing was sent", and no
    // plan comes back.
    if (!order.allowed()) {
        for (const auto& b : order.breaks)
            complain(bench.path() + ": refused: --on-exit " + describeExit(inv) + ": "
                     + bench.describe(b));
        complain("nothing was sent");
        return std::nullopt;
    }
    plan.order = order.cards;
    return plan;
}

std::string describeExit(const Invocation& inv)
{
    switch (inv.onExit) {
    case OnExit::Keep:
        return "keep";
    case OnExit::Off:
        return "off";
    case OnExit::Pattern:
        // The pattern is quoted and cut at 80 characters, as the parser echoes arguments.
        return "pattern " + relaylink::quotedText(inv.onExitPattern, 80);
    }
    return {};
}

CardStates applyExit(const Invocation& inv, const ExitPlan& plan, relaylink::LibraryBinding& line,
                     int stopBits, bool& failed)
{
    failed = false;
    // The report is read before sending. A missing report does not stop the frames, only a line
    // known not to be up; the report also goes to finishSending.
    const std::optional<SerialLineReport> before = line.LINEREPORT();
    if (before && before->state != kSerialLineUp) {
        complain("--on-exit " + describeExit(inv) + " not sent to " + describePort(inv.port)
                 + ": the line is " + (before->state == kSerialLineAway ? "away" : "gone")
                 + "; all four cards are recorded as unknown");
        failed = true;
        return {};
    }
    // finishSending gets the instant before the first byte and the count of bytes the frames make,
    // to wait until they left the line.
    const long long firstByteNs = Times::nowNs();
    {
        // A second stop signal does not cut the frames short.
        const relaylink::StopSignalTrap::Hold hold;
        // Card numbers run 1 to 4, so the byte of card c is bytes[c - 1].
        for (int card : plan.order)
            relaylink::Relaisout(line, card, plan.bytes[static_cast<std::size_t>(card - 1)]);
    }
    const int bytes = static_cast<int>(plan.order.size() * relaylink::kFrameLength);
    if (const auto unsent = finishSending(line, firstByteNs, bytes, stopBits, before)) {
        complain("--on-exit " + describeExit(inv) + ": frames not sent whole to "
                 + describePort(inv.port) + ": " + *unsent
                 + "; all four cards are recorded as unknown");
        failed = true;
        return {};
    }
    // Cards are recorded only after finishSending gave no reason, so a partly sent plan never
    // passes for the pattern.
    CardStates sent;
    for (int c = 0; c < kCards; ++c)
        sent[c] = plan.bytes[c];
    return sent;
}

void printExit(const Invocation& inv, const CardStates& recorded, bool sent)
{
    const std::string kind = inv.onExit == OnExit::Off ? "off" : "pattern";
    if (inv.json) {
        std::printf(
            "%s\n",
            cardsJson(recorded,
                      "\"on_exit\": \"" + kind + "\", \"sent\": " + (sent ? "true" : "false"))
                .c_str());
    } else if (sent) {
        // The four bytes are dereferenced, so sent must be true only with all four known, as a
        // successful applyExit gives them.
        std::printf("on exit: %s, cards R1..R4 get %d %d %d %d\n", kind.c_str(), *recorded[0],
                    *recorded[1], *recorded[2], *recorded[3]);
    } else {
        std::printf("on exit: %s not sent, cards R1..R4 unknown\n", kind.c_str());
    }
    std::fflush(stdout);
}

} // namespace relayctl
