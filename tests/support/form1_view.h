#pragma once
// What the bridge window shows, as text the tests compare: one character per
// input, '1' for on, input 1 first. Header only: the tests that include it
// link the bridge window themselves.

#include "inputbridge/window/form1.h"

#include <QCheckBox>
#include <QString>

namespace relaybench::testing {

// The 30 check boxes Check1_0 .. Check1_29.
inline QString shownInputs(const inputbridge::Form1& form)
{
    QString pattern;
    for (int i = 0; i < 30; ++i)
        pattern += form.findChild<QCheckBox*>(QStringLiteral("Check1_%1").arg(i))->isChecked()
            ? QChar('1')
            : QChar('0');
    return pattern;
}

// InputState, entries 0 .. 29.
inline QString inputTable(const inputbridge::Form1& form)
{
    QString pattern;
    for (int i = 0; i < 30; ++i)
        pattern += form.inputState().isOn(i) ? QChar('1') : QChar('0');
    return pattern;
}

} // namespace relaybench::testing
