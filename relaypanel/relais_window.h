#pragma once
// The relay panel's one window, "Relais Interface Out": a grid of 32 check
// boxes (four relay cards of eight relays), four port buttons COM1..COM4 and the
// two buttons of the switching script.
//
// How it works: Timer1 runs from the window's creation and, every 100 ms, sends
// one relay card frame per card (cards 1..4, back to back) built from the boxes,
// whether or not a port is open (each tick is held back at most 2.5 ms so the
// frames go out on an even 100 ms beat, see tick_pacer.h). formLoad() searches
// COM1..COM4 for a port and must run before the window is shown. Selecting a port button, by the operator
// or by the search, runs that button's port change at once: CLOSECOM, OPENCOM of
// its port, and its message when the port did not open. Closing the window calls
// CLOSECOM and sends nothing more.
//
// Every serial call goes through the SerialLine the window is given, and every
// message to the operator through the message function; both stay with the
// caller and must outlive the window.

#include "serial_line.h"
#include "tick_pacer.h"

#include <QWidget>

#include <array>
#include <functional>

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
    void formLoad();

    // One direct-control send: the frames of cards 1..4 from the boxes.
    void timer1Tick();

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
    void formUnload();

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
    // Evens out the start of Timer1's ticks; reset it wherever Timer1 is
    // started again, so the first tick after a restart is not held back.
    TickPacer m_timer1Pacer;
    // The switching script's step timer; its handler and those of Command1
    // ("Pendrel.txt ausführen") and Command2 ("Direkte Steuerung") belong to
    // the switching script and are connected there.
    QTimer* m_timer2 = nullptr;
};

} // namespace relaypanel
