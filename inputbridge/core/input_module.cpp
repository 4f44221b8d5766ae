#include "inputbridge/core/input_module.h"

namespace inputbridge {

GroupAnswer decodeQueryAnswer(int group, int answer)
{
    GroupAnswer result;
    if (group < 0 || group >= kQueryGroupCount)
        return result;
    if (answer < 0)
        answer = 0;
    result.firstEntry = 8 * group;
    // Group 3 has inputs 25..30 only; its bits 6 and 7 are not read at all.
    result.count = (group == kQueryGroupCount - 1) ? kInputCount - 8 * group : 8;
    int weight = 1;
    for (int k = 0; k < result.count; ++k) {
        // (answer AND weight) / weight: 1 when bit k is set, else 0.
        result.values[k] = static_cast<double>(answer & weight) / weight;
        weight *= 2;
    }
    return result;
}

EventByte classifyEventByte(int b)
{
    if (b > 128 && b < 159)
        return {EventKind::On, b - 129};
    if (b > 64 && b < 95)
        return {EventKind::Off, b - 65};
    return {};
}

} // namespace inputbridge
