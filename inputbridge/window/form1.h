#pragma once
// Form1: the input bridge window "Tarvik und Relais-Interface".
//
// How it works: 30 check boxes show the inputs of the input module, eight text
// boxes hold which input each relay of card 1 follows, four buttons choose the
// serial port. Everything runs in handlers on the window's thread:
//   Form_Load     captions, open COM1, query all inputs, start Timer1 (500 ms)
//   CommandCOMn   close the port, open COMn, query all inputs, start Timer1
//   Timer1        read the module's event bytes, then the relay assignment:
//                 relay card 1 follows the inputs named in Text1_0..Text1_7
//   unload        close the port (closeEvent)
// A port that does not open is reported by the message function given to the
// constructor ("COM Interface Error"); Timer1 is stopped once it returns.
//
// The window never owns the serial line: the program gives it the binding to
// its serial library, tests give it a recorder. The work on the line is
// BridgeLink's (bridge_link.h); the window holds the state it works on
// (InputState, LastRelayByte, the texts), hands it in and shows the result.
// Control names are the window's own: CommandCOM1..4, Check1_0..Check1_29,
// Text1_0..Text1_7, Label1_0..Label1_7, Timer1; tests find them with findChild.

#include "inputbridge/core/bridge_link.h"
#include "inputbridge/window/form1_layout.h"
#include "inputbridge/core/input_state.h"
#include "relaylink/serial_line.h"

#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <string_view>

class QCheckBox;
class QCloseEvent;
class QLineEdit;
class QPushButton;
class QTimer;

namespace inputbridge {

// One text box for each relay of card 1.
static_assert(kTextCount == kAssignmentCount);
inline constexpr int kTimer1IntervalMs = 500;
// The most characters an assignment box keeps (QLineEdit's own default, set
// so it stays a choice): a longer paste is cut there. No assignment needs
// more, and every tick reads all eight texts.
inline constexpr int kTextMaxLength = 32767;

class Form1 : public QWidget {
    Q_OBJECT
public:
    // Shows one text to the operator and returns once it has been acknowledged.
    using MessageFunction = std::function<void(const QString&)>;

    Form1(relaylink::SerialLine& line, MessageFunction showMessage, QWidget* parent = nullptr);

    // Window load: runs once, before the window is shown.
    void Form_Load();
    // Asks the module for all 30 inputs and shows them; called right after
    // every port that opened.
    void ReadAllInputs();
    // The tick of Timer1 (public so a benchmark can time one tick).
    void Timer1_Timer();

    const InputState& inputState() const { return m_inputState; }
    // LastRelayByte: the relay byte sent last on card 1, 0 after load.
    int lastRelayByte() const { return m_lastRelayByte; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls();
    void CommandCOM_Click(int port);
    void Form_Unload();
    void InputStep();
    void RelayAssignmentStep();
    void reportPortError(std::string_view message);
    void setCheck(int index, bool on);

    relaylink::SerialLine& m_line;
    BridgeLink m_link;
    MessageFunction m_showMessage;
    std::array<QCheckBox*, kInputCount> m_check1{};
    std::array<QLineEdit*, kTextCount> m_text1{};
    std::array<QPushButton*, kPortCount> m_commandCOM{};
    QTimer* m_timer1 = nullptr;

    InputState m_inputState;
    int m_lastRelayByte = 0;
    // True while the operator has a message in front of him; ticks wait.
    bool m_messageOpen = false;
};

} // namespace inputbridge
