// off, set, pattern and show: the relay cards' side of relayctl.

#include "relayctl/call_support.h"
#include "relayctl/commands.h"
#include "relayctl/exit_status.h"
#include "relayctl/port_setup.h"

#include "relaylink/library_binding.h"
#include "relaylink/relay_frame.h"
#include "relaylink/shown_text.h"
#include "relaylink/stop_signal_trap.h"

#include <cstdio>

namespace relayctl {

namespace {

void printCards(const Invocation& inv, const CardStates& cards,
                const std::array<bool, kCards>& which, const std::string& jsonExtra)
{
    if (inv.json) {
        std::printf("%s\n", cardsJson(cards, jsonExtra).c_str());
    } else {
        for (int c = 0; c < kCards; ++c)
            if (which[c])
                std::printf("%s\n", describeCard(c + 1, cards[c]).c_str());
    }
    std::fflush(stdout);
}

} // namespace

int runSwitch(const Invocation& inv, const benchfile::BenchFile& bench)
{
    Times times(inv.times);
    // Worked out before the line is touched: a pattern that is no pattern is
    // a usage error, whatever the state.
    std::optional<std::array<int, kCards>> wholeBytes;
    if (inv.verb == Verb::Off) {
        wholeBytes = std::array<int, kCards>{};
    } else if (inv.verb == Verb::Pattern) {
        std::string error;
        wholeBytes = patternBytes(inv.pattern, error);
        if (!wholeBytes) {
            complain("pattern " + relaylink::quotedText(inv.pattern, 80) + ": " + error);
            return kExitUsage;
        }
    }

    int failed = kExitOk;
    auto store = lockedStore(inv, failed);
    if (!store)
        return failed;
    times.mark("locked");
    const CardStates before = store->read();
    if (!store->readNote().empty())
        complain("state of this line taken as unknown: " + store->readNote());

    const SwitchPlan plan
        = wholeBytes ? planAllCards(*wholeBytes) : planSet(before, inv.switches, inv.assumeOff);
    if (!plan.refusedCards.empty()) {
        for (int card : plan.refusedCards)
            complain("card " + std::to_string(card)
                     + ": its relay byte is unknown (the cards cannot be read back, and relayctl "
                       "has none recorded for this line); give all 8 relays, the whole byte ("
                     + std::to_string(card) + "=BYTE), or --assume-off");
        complain("nothing was sent; `relayctl off` (on the same --port) switches every relay off "
                 "and makes all four cards known");
        return kExitUnknownState;
    }

    // The bench file's interlocks, against the state after every frame: the
    // frames go out in an order that passes no forbidden state, card order
    // when that one does.
    const benchfile::SendingOrder order = orderFrames(bench, before, plan, inv.assumeOff);
    if (!order.allowed()) {
        complainAboutInterlocks(bench, order.breaks, orderNote(plan, order));
        return kExitInterlock;
    }

    relaylink::LibraryBinding line("TALVO");
    pointLibraryAt(inv.port);
    const int stopBits = inv.stopBits.value_or(kRelayStopBits);
    const std::string mode = modeText(inv.port, stopBits);
    // From the open to the written state no stop signal tears a frame or
    // leaves the file behind the cards; it takes effect when the call ends.
    const relaylink::StopSignalTrap::Hold hold;
    if (line.OPENCOM(mode.c_str()) == 0) {
        complain("port busy or not opened: " + describePort(inv.port)
                 + " (the serial library's reason is above)");
        return kExitPortNotOpened;
    }
    times.mark("opened");
    // Cards about to change are unknown until their frames are out: a call
    // killed in between leaves no state that was never sent.
    CardStates during = before;
    for (int c = 0; c < kCards; ++c)
        if (plan.send[c])
            during[c].reset();
    std::string error;
    if (!store->write(during, error)) {
        line.CLOSECOM();
        complain(error + "; nothing was sent");
        return kExitStateUnusable;
    }
    times.mark("recorded");
    // Back to back, like one tick of the panel, in the order the interlocks
    // allow (card order unless a rule says otherwise).
    const long long firstByteNs = Times::nowNs();
    int bytes = 0;
    for (int card : order.cards) {
        relaylink::Relaisout(line, card, *plan.after[card - 1]);
        bytes += 5;
    }
    times.mark("sent");
    const std::optional<std::string> unsent = finishSending(line, firstByteNs, bytes, stopBits);
    line.CLOSECOM();
    times.mark("closed");
    if (unsent) {
        // The file already holds the cards sent to as unknown: it stays so.
        complain("frames not sent whole to " + describePort(inv.port) + ": " + *unsent
                 + "; the cards sent to are recorded as unknown");
        return kExitNotSent;
    }
    if (!store->write(plan.after, error)) {
        complain(error + "; the frames went out, the cards sent to are recorded as unknown");
        return kExitStateUnusable;
    }
    times.mark("written");
    store->unlock();

    std::string sent = "\"sent\": [";
    for (std::size_t i = 0; i < order.cards.size(); ++i)
        sent += (i ? ", " : "") + std::to_string(order.cards[i]);
    sent += "]";
    printCards(inv, plan.after, plan.send, sent);
    times.print();
    return kExitOk;
}

int runShow(const Invocation& inv)
{
    // No lock: the file is only ever replaced whole, so it reads whole. A long
    // run holding the line does not keep show waiting.
    int failed = kExitOk;
    const auto store = lineStore(inv, failed);
    if (!store)
        return failed;
    const CardStates cards = store->read();
    if (!store->readNote().empty())
        complain("state of this line taken as unknown: " + store->readNote());
    printCards(inv, cards, {true, true, true, true}, {});
    return kExitOk;
}

} // namespace relayctl
