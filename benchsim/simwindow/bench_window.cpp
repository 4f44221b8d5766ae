/*
 * Builds a grid with one LinePanel per simulator line, two per row, and passes each simulator
 * event to the panel of its line. take marks that line dirty and queues at most one zero-delay
 * timer per pass of the event loop; the timer's callback refreshes only the dirty panels and
 * clears every flag. refreshAll repaints all panels at once, without the timer.
 */
#include "benchsim/simwindow/bench_window.h"

#include "benchsim/simwindow/line_panel.h"
#include "benchsim/simcore/sim_event.h"
#include "benchsim/simcore/simulator.h"

#include <QGridLayout>
#include <QTimer>

namespace benchsim {

BenchWindow::BenchWindow(Simulator& simulator, std::function<void()> afterInput, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("BenchWindow"));
    setWindowTitle(QStringLiteral("benchsim: Relaiskarten und Eingangsmodul"));
    auto* layout = new QGridLayout(this);
    for (int i = 1; i <= simulator.lineCount(); ++i) {
        auto* panel = new LinePanel(simulator, i, afterInput, this);
        layout->addWidget(panel, (i - 1) / 2, (i - 1) % 2);
        m_panels.push_back(panel);
    }
    m_dirty.assign(m_panels.size(), false);
}

void BenchWindow::take(const SimEvent& event)
{
    // Events for numbers outside 1..panel count are dropped, so neither panel() nor the m_dirty
    // index can go out of range.
    if (event.line < 1 || event.line > static_cast<int>(m_panels.size()))
        return;
    panel(event.line)->take(event);
    m_dirty[static_cast<std::size_t>(event.line - 1)] = true;
    // A refresh is already queued and will see this line's flag. The callback clears
    // m_refreshQueued before its loop, so a later take queues a new one.
    if (m_refreshQueued)
        return;
    m_refreshQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_refreshQueued = false;
        for (std::size_t i = 0; i < m_panels.size(); ++i) {
            if (m_dirty[i])
                m_panels[i]->refresh();
            m_dirty[i] = false;
        }
    });
}

void BenchWindow::refreshAll()
{
    for (auto* p : m_panels)
        p->refresh();
}

} // namespace benchsim
