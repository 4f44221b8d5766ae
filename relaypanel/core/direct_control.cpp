/*
 * Builds a card's relay byte by asking isTicked about its eight boxes, adding 2^bit for each tick.
 */
#include "relaypanel/core/direct_control.h"

namespace relaypanel {

int relayByte(int card, const std::function<bool(int checkNumber)>& isTicked)
{
    int value = 0;
    for (int bit = 0; bit < kBitsPerCard; ++bit) {
        if (isTicked(checkNumber(card, bit)))
            value += 1 << bit;
    }
    return value;
}

} // namespace relaypanel
