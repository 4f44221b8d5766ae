#pragma once
// One simulated line in the window: the lamps of relay cards R1..R4 (relays 8
// to 1 from left to right, as the panel lays out its boxes), the 30 inputs of
// the input module as switches, the last frames, the line error count, the
// state of the line (port settings, the program's port open or not, stalled,
// hung up) and the faults that are on.

#include <QGroupBox>

#include <array>
#include <deque>
#include <functional>

class QLabel;
class QPushButton;

namespace benchsim {

class LampWidget;
class PtyLine;
class Simulator;
struct SimEvent;

class LinePanel : public QGroupBox {
    Q_OBJECT
public:
    static constexpr std::size_t kShownFrames = 4;

    // afterInput runs after the user switched an input (the event loop may
    // then have bytes to write).
    LinePanel(Simulator& simulator, int number, std::function<void()> afterInput,
              QWidget* parent = nullptr);

    // Takes an event of this line (frames for the list).
    void take(const SimEvent& event);
    // Shows the line's state: lamps, inputs, error count, port settings.
    void refresh();

    LampWidget* lamp(int card, int relay) const
    {
        return m_lamps[static_cast<std::size_t>((card - 1) * 8 + relay - 1)];
    }
    QPushButton* inputSwitch(int input) const
    {
        return m_inputs[static_cast<std::size_t>(input - 1)];
    }

private:
    Simulator& m_simulator;
    PtyLine& m_line;
    std::function<void()> m_afterInput;
    std::array<LampWidget*, 32> m_lamps{};
    std::array<QPushButton*, 30> m_inputs{};
    QLabel* m_frames = nullptr;
    QLabel* m_errors = nullptr;
    QLabel* m_port = nullptr;
    QLabel* m_faults = nullptr;
    std::deque<QString> m_lastFrames;
};

} // namespace benchsim
