/*
 * Works out which cards a switching call sends to and what they hold afterwards, then orders those
 * frames against the bench file's interlocks. planSet folds each word into a per-card byte and a
 * mask of the bits it knows. It refuses the call when a card that gets a frame has a mask short of
 * 0xFF. planAllCards is the case of four whole bytes. orderFrames hands the plan to
 * BenchFile::sendingOrder, with unknown cards as 0 under assumeOff, and orderNote explains a
 * refused order.
 */
#include "relayctl/relay_plan.h"

#include "relaypanel/core/script_item.h"

namespace relayctl {

SwitchPlan planSet(const CardStates& before, const std::vector<SwitchWord>& words, bool assumeOff)
{
    SwitchPlan plan;
    plan.after = before;
    // Per card, the byte being built and the mask of its bits that are known.
    std::array<int, kCards> value{};
    std::array<int, kCards> knownBits{};
    for (int c = 0; c < kCards; ++c) {
        if (before[c]) {
            value[c] = *before[c];
            knownBits[c] = 0xFF;
        } else if (assumeOff) {
            // The value stays 0 from the zero initialisation, so the card counts as all off with
            // every bit known.
            knownBits[c] = 0xFF;
        }
    }
    for (const SwitchWord& w : words) {
        const int c = w.card - 1;
        plan.send[c] = true;
        // A whole-byte word makes every bit known, whatever earlier words left.
        if (!w.relay) {
            value[c] = w.value;
            knownBits[c] = 0xFF;
            continue;
        }
        // Relay r is bit r-1, as the cards and the panel's grid count them.
        const int bit = 1 << (*w.relay - 1);
        value[c] = w.value ? (value[c] | bit) : (value[c] & ~bit);
        // An unknown card given relays 1 to 8 gathers 1 + 2 + ... + 128 = 0xFF and so is accepted.
        knownBits[c] |= bit;
    }
    for (int c = 0; c < kCards; ++c) {
        // Cards without a frame keep their byte in `after`, known or not.
        if (!plan.send[c])
            continue;
        if (knownBits[c] != 0xFF)
            plan.refusedCards.push_back(c + 1);
        else
            plan.after[c] = value[c];
    }
    // One refused card empties `send` and restores `after`, so the caller has nothing to send.
    if (!plan.refusedCards.empty()) {
        plan.send = {};
        plan.after = before;
    }
    return plan;
}

SwitchPlan planAllCards(const std::array<int, kCards>& bytes)
{
    SwitchPlan plan;
    for (int c = 0; c < kCards; ++c) {
        plan.after[c] = bytes[c];
        plan.send[c] = true;
    }
    return plan;
}

benchfile::SendingOrder orderFrames(const benchfile::BenchFile& bench, const CardStates& before,
                                    const SwitchPlan& plan, bool assumeOff)
{
    CardStates checkBefore = before, checkAfter = plan.after;
    if (assumeOff)
        for (int c = 0; c < kCards; ++c) {
            // Unknown bytes become 0 only for this check; the plan itself is left as it is.
            checkBefore[c] = checkBefore[c].value_or(0);
            checkAfter[c] = checkAfter[c].value_or(0);
        }
    return bench.sendingOrder(checkBefore, checkAfter, plan.send);
}

std::string orderNote(const SwitchPlan& plan, const benchfile::SendingOrder& order)
{
    std::vector<int> cardOrder;
    for (int c = 0; c < kCards; ++c)
        if (plan.send[c])
            cardOrder.push_back(c + 1);
    // afterFrame counts frames from 1 in card order: sending cards 1, 3 and 4 with afterFrame 2
    // names card 3.
    if (order.allowed() || order.afterFrame == 0 || order.afterFrame >= cardOrder.size())
        return {};
    return "the switch itself keeps the interlocks, but every order of its frames passes a state "
           "that does not (in card order, after card "
        + std::to_string(cardOrder[order.afterFrame - 1]) + "'s frame): switch in two calls";
}

std::optional<std::array<int, kCards>> patternBytes(const std::string& pattern, std::string& error)
{
    if (relaypanel::classify(pattern) != relaypanel::ItemKind::Pattern) {
        error = "a pattern begins with 0 or 1, as in a switching script";
        return std::nullopt;
    }
    // The panel ignores characters after position 32; on a command line they
    // are a slip (a 33rd digit), so they are refused rather than dropped.
    const relaypanel::PatternReading reading = relaypanel::readPattern(pattern);
    if (reading.characters > 32) {
        error = "a pattern has at most 32 characters, this one has "
            + std::to_string(reading.characters);
        return std::nullopt;
    }
    return reading.relayBytes;
}

} // namespace relayctl
