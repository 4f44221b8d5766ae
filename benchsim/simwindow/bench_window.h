#pragma once
// benchsim's window: one panel per simulated line, side by side (two per row).
// It shows what the simulator holds and lets the user switch inputs; all line
// input/output stays with the event loop driver.

#include <QWidget>

#include <functional>
#include <vector>

namespace benchsim {

class LinePanel;
class Simulator;
struct SimEvent;

class BenchWindow : public QWidget {
    Q_OBJECT
public:
    BenchWindow(Simulator& simulator, std::function<void()> afterInput, QWidget* parent = nullptr);

    LinePanel* panel(int line) const { return m_panels.at(static_cast<std::size_t>(line - 1)); }
    // Takes an event and shows its line's new state (coalesced to one repaint
    // per pass of the event loop).
    void take(const SimEvent& event);
    // Shows the state of every line now.
    void refreshAll();

private:
    std::vector<LinePanel*> m_panels;
    std::vector<bool> m_dirty;
    bool m_refreshQueued = false;
};

} // namespace benchsim
