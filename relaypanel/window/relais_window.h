#pragma once
// The relay panel's one window, "Relais Interface Out": a grid of 32 check
// boxes (four relay cards of eight relays), four port buttons COM1..COM4 and the
// two buttons of the switching script.
//
// How it works: Timer1 runs from the window's creation and, every 100 ms, sends
// one relay card frame per card (cards 1..4, back to back) built from the boxes,
// whether or not a port is open (each tick is held back at most 2.5 ms so the
// frames go out on an even 100 ms beat, see tick_pacer.h). Form_Load() searches
// COM1..COM4 for a port and must run before the window is shown. Selecting a port button, by the operator
// or by the search, runs that button's port change at once: CLOSECOM, OPENCOM of
// its port, and its message when the port did not open. Closing the window calls
// CLOSECOM and sends nothing more.
//
// The switching script (switching_script.h): "Pendrel.txt ausführen" (Command1)
// opens Pendrel.txt in the current directory, stops Timer1 and starts the step
// timer Timer2 (first step after 50 ms); "Direkte Steuerung" (Command2) stops
// Timer2, starts Timer1 when it is not running (its first tick then comes at
// once; a running Timer1 keeps its beat) and, while a run is open, closes the
// script and enables Command1 again. When the script does not open, direct control goes on and
// the operator is told which file could not be opened and why. Closing the
// window releases the script.
//
// Timer2 as the operator's program knows it (enabled, interval, no ticks at
// interval 0) is timer2Enabled() and timer2Interval(). The QTimer named
// "Timer2" only wakes the window for the next step: it is a single-shot timer
// armed a little before the step's due time (the step is then held to that
// time, at most 3 ms), active exactly while a step is due, so it is off while
// the run is stalled and whenever the script timer is disabled. A step due
// while the line still carries the steps before it waits for room on the line
// in the event loop, not in SENDBYTE (line_room.h), so the window takes input
// under a script that sends faster than the line carries.
//
// Every serial call goes through the SerialLine the window is given, and every
// message to the operator through the message function; both stay with the
// caller and must outlive the window.

#include "relaylink/serial_line.h"
#include "relaypanel/core/line_room.h"
#include "relaypanel/core/switching_script.h"
#include "relaypanel/core/tick_pacer.h"

#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTimer;

namespace relaypanel {

class RelaisWindow : public QWidget {
    Q_OBJECT
public:
    // Shows text to the operator and returns once it has been acknowledged.
    using MessageFunction = std::function<void(const QString& text)>;

    RelaisWindow(relaylink::SerialLine& line, MessageFunction message, QWidget* parent = nullptr);

    // Window load: the start-up port search. Call once, before show().
    void Form_Load();

    // One direct-control send: the frames of cards 1..4 from the boxes.
    void Timer1_Timer();

    // "Pendrel.txt ausführen": starts a run of the switching script.
    void Command1_Click();
    // "Direkte Steuerung": ends any run and resumes direct control.
    void Command2_Click();
    // One script step, now (the step timer calls it at each step's due time).
    void Timer2_Timer();

    // The script step timer's state: enabled, and its interval in ms (0 while
    // a run is stalled). At most one of Timer1 and Timer2 is enabled.
    bool timer2Enabled() const { return m_script.timerEnabled(); }
    int timer2Interval() const { return m_script.interval(); }
    // When the switching script's next step falls due; nothing while none is.
    std::optional<StepSchedule::Clock::time_point> nextStepDue() const
    {
        return m_script.nextDue();
    }
    // ScriptItem, the item the script step read last.
    QString scriptItem() const { return QString::fromStdString(m_script.scriptItem()); }

    QCheckBox* check(int number) const { return m_checks.at(number - 1); }
    QRadioButton* option(int number) const { return m_options.at(number - 1); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createControls();
    void applyLook();
    void connectHandlers();
    // The port change of port button 0..3.
    void portChange(int index);
    void Form_Unload();
    // A tick of Timer1, held by the pacer to the beat, then Timer1_Timer().
    void pacedTimer1Tick();
    // Arms the QTimer Timer2 for the script's next due step, or stops it.
    void armTimer2();
    // When the script's next step should go: its due time, or later when the
    // line has no room for it yet; nothing when no step is due.
    std::optional<SwitchingScript::Clock::time_point> nextStepTime() const;
    void showScriptOpenFailure(const SwitchingScript::OpenFailure& failure, bool runHalted);

    relaylink::SerialLine& m_line;
    MessageFunction m_message;

    std::array<QLabel*, 4> m_labels{};
    std::array<QCheckBox*, 32> m_checks{};
    std::array<QRadioButton*, 4> m_options{};
    // Whether each port button was already selected when the current click on
    // it began: such a click selects nothing new, so no toggle reports it.
    std::array<bool, 4> m_selectedAtPress{};
    QPushButton* m_command1 = nullptr;
    QPushButton* m_command2 = nullptr;
    QTimer* m_timer1 = nullptr;
    // Evens out the start of Timer1's ticks; a tick after Timer1 was stopped
    // and started again falls off its grid and starts a new one by itself.
    TickPacer m_timer1Pacer;
    // Wakes the window for the switching script's next step (see above).
    QTimer* m_timer2 = nullptr;
    SwitchingScript m_script;
    // What the script's steps handed the line, so a step waits for room in the
    // event loop.
    LineRoom m_lineRoom;
};

} // namespace relaypanel
