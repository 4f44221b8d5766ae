#include "relaypanel/window/relais_window.h"

#include "relaypanel/core/direct_control.h"
#include "formbase/form_look.h"
#include "relaypanel/window/panel_layout.h"
#include "relaylink/relay_frame.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <algorithm>
#include <thread>

namespace relaypanel {

namespace {

using formbase::modeText;
using formbase::toPixels;
using formbase::toQString;
using formbase::twipsToPixels;

void fillWhite(QWidget* widget)
{
    // Buttons fill with the Button role, labels with Window.
    QPalette palette = widget->palette();
    palette.setColor(widget->backgroundRole(), Qt::white);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

// Every port button opens its port at the same mode (9600 8N2).
std::chrono::nanoseconds panelByteTime()
{
    const LineMode mode = lineModeStandard(kPortButtons[0].port, kPortButtons[0].stopBits);
    return std::chrono::nanoseconds(lineByteNs(&mode));
}

} // namespace

RelaisWindow::RelaisWindow(relaylink::SerialLine& line, MessageFunction message, QWidget* parent)
    : QWidget(parent)
    , m_line(line)
    , m_message(std::move(message))
    , m_script(line)
    , m_lineRoom(panelByteTime())
{
    m_script.measureSending(true);
    setObjectName(QStringLiteral("Relais"));
    setWindowTitle(QStringLiteral("Relais Interface Out"));
    setFixedSize(twipsToPixels(kClientWidthTwips), twipsToPixels(kClientHeightTwips));
    // Where the panel has always opened; a window manager may still place it.
    formbase::moveToStoredPosition(*this);
    createControls();
    applyLook();
    connectHandlers();
    // Direct control runs from the window's creation: all boxes are clear, so
    // the first tick switches every relay off.
    m_timer1->start();
}

void RelaisWindow::createControls()
{
    for (int card = 1; card <= kCardCount; ++card) {
        auto* label = new QLabel(QStringLiteral("R%1").arg(card), this);
        label->setObjectName(QStringLiteral("Label%1").arg(card));
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setGeometry(toPixels(rowLabelTwips(card)));
        m_labels[card - 1] = label;
    }
    // Created row by row, leftmost box first, so Tab walks the grid in reading order.
    for (int card = 1; card <= kCardCount; ++card) {
        for (int bit = kBitsPerCard - 1; bit >= 0; --bit) {
            const int n = checkNumber(card, bit);
            auto* box = new QCheckBox(this);
            box->setObjectName(QStringLiteral("Check%1").arg(n));
            box->setGeometry(toPixels(checkBoxTwips(card, bit)));
            m_checks[n - 1] = box;
        }
    }
    for (int i = 0; i < 4; ++i) {
        auto* option = new QRadioButton(toQString(kPortButtons[i].caption), this);
        option->setObjectName(toQString(kPortButtons[i].name));
        option->setGeometry(toPixels(kPortButtons[i].twips));
        m_options[i] = option;
    }
    // COM1 is selected from the start; the start-up search decides whether it stays.
    m_options[0]->setChecked(true);

    m_command2 = new QPushButton(QStringLiteral("Direkte Steuerung"), this);
    m_command2->setObjectName(QStringLiteral("Command2"));
    m_command2->setGeometry(toPixels(kCommand2Twips));
    m_command1 = new QPushButton(QStringLiteral("Pendrel.txt ausführen"), this);
    m_command1->setObjectName(QStringLiteral("Command1"));
    m_command1->setGeometry(toPixels(kCommand1Twips));

    // A coarse timer may be 5% off; the cards are refreshed on a steady beat.
    m_timer1 = new QTimer(this);
    m_timer1->setObjectName(QStringLiteral("Timer1"));
    m_timer1->setTimerType(Qt::PreciseTimer);
    m_timer1->setInterval(kTimer1IntervalMs);
    m_timer2 = new QTimer(this);
    m_timer2->setObjectName(QStringLiteral("Timer2"));
    m_timer2->setTimerType(Qt::PreciseTimer);
    m_timer2->setInterval(kTimer2IntervalMs);
    m_timer2->setSingleShot(true);
}

void RelaisWindow::applyLook()
{
    setFont(formbase::formFont());
    // Background: the desktop's button highlight colour; text: its window text colour.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Active, QPalette::Light));
    setPalette(palette);
    setAutoFillBackground(true);
    for (QLabel* label : m_labels)
        fillWhite(label);
    for (QRadioButton* option : m_options)
        fillWhite(option);
}

void RelaisWindow::connectHandlers()
{
    connect(m_timer1, &QTimer::timeout, this, &RelaisWindow::pacedTimer1Tick);
    connect(m_timer2, &QTimer::timeout, this, [this] {
        const auto due = nextStepTime();
        if (!due)
            return;
        const auto start = StepSchedule::stepStart(*due, StepSchedule::Clock::now());
        if (!start) {
            armTimer2(); // woke too early: wait again
            return;
        }
        std::this_thread::sleep_until(*start);
        Timer2_Timer();
    });
    connect(m_command1, &QPushButton::clicked, this, [this] { Command1_Click(); });
    connect(m_command2, &QPushButton::clicked, this, [this] { Command2_Click(); });
    for (int i = 0; i < 4; ++i) {
        QRadioButton* option = m_options[i];
        // Becoming selected, by the operator or by the program, runs the port
        // change at once, before whoever selected it goes on.
        connect(option, &QRadioButton::toggled, this, [this, i](bool selected) {
            if (selected)
                portChange(i);
        });
        // A click on the button that is already selected selects nothing new;
        // it runs the port change again, so the operator can retry a port.
        connect(option, &QRadioButton::pressed, this,
                [this, i] { m_selectedAtPress[i] = m_options[i]->isChecked(); });
        connect(option, &QRadioButton::clicked, this, [this, i] {
            if (m_selectedAtPress[i]) {
                m_selectedAtPress[i] = false;
                portChange(i);
            }
        });
    }
}

void RelaisWindow::Form_Load()
{
    // r is the search's own result: the port change that a selection runs
    // (closing and opening the same port again) never enters the test.
    int r = m_line.OPENCOM(modeText(kPortButtons[0]).c_str());
    for (int i = 1; i < 4; ++i) {
        if (r == 0) {
            r = m_line.OPENCOM(modeText(kPortButtons[i]).c_str());
            m_options[i]->setChecked(true);
        }
    }
    if (r == 0)
        m_message(toQString(kSearchFailureMessage));
    // Timer1 keeps the 100 ms it was made with: nothing before this point
    // changes it, so the load has no interval of its own to set.
}

void RelaisWindow::portChange(int index)
{
    // No event is handled between the two calls, so a tick never finds the
    // change half done.
    m_line.CLOSECOM();
    m_lineRoom.clear();
    const int r = m_line.OPENCOM(modeText(kPortButtons[index]).c_str());
    if (r == 0)
        m_message(toQString(kPortButtons[index].failureMessage));
}

void RelaisWindow::pacedTimer1Tick()
{
    // Every tick's frames start at the same offset from the timer's schedule;
    // the hold is at most a few milliseconds.
    const auto interval = std::chrono::milliseconds(m_timer1->interval());
    std::this_thread::sleep_until(m_timer1Pacer.workTime(TickPacer::Clock::now(), interval));
    Timer1_Timer();
}

void RelaisWindow::Timer1_Timer()
{
    const auto isTicked = [this](int n) { return check(n)->isChecked(); };
    const relaylink::WholeSend whole(m_line);
    for (int card = 1; card <= kCardCount; ++card)
        relaylink::Relaisout(m_line, card, relayByte(card, isTicked));
}

void RelaisWindow::Command1_Click()
{
    // The open comes first: when it fails, nothing else has changed yet and
    // direct control simply goes on.
    if (const auto failure = m_script.start(StepSchedule::Clock::now())) {
        // After a run halted (Stop, end of file, a failed reopen) Timer1 is
        // off and nothing is sent: the message says which of the two holds.
        showScriptOpenFailure(*failure, !m_timer1->isActive());
        return;
    }
    m_timer1->stop();
    armTimer2();
    m_command1->setEnabled(false);
}

void RelaisWindow::Timer2_Timer()
{
    const auto outcome = m_script.step(StepSchedule::Clock::now());
    if (outcome.sent())
        m_lineRoom.handed(kCardCount * static_cast<long long>(relaylink::kFrameLength),
                          StepSchedule::Clock::now());
    if (!m_script.isOpen())
        m_command1->setEnabled(true);
    armTimer2();
    if (outcome.openFailure)
        showScriptOpenFailure(*outcome.openFailure, true);
}

void RelaisWindow::Command2_Click()
{
    m_script.stopTimer();
    armTimer2();
    // Direct control that already runs goes on on its own beat: starting
    // Timer1 again would put off its next tick by up to a whole interval.
    // Otherwise its first tick comes at once, within the pacer's hold, and
    // starts the beat the next ticks keep, one interval apart.
    if (!m_timer1->isActive()) {
        m_timer1->start();
        pacedTimer1Tick();
    }
    // Command1 is disabled exactly while a run is open.
    if (!m_command1->isEnabled()) {
        m_script.close();
        m_command1->setEnabled(true);
    }
}

std::optional<SwitchingScript::Clock::time_point> RelaisWindow::nextStepTime() const
{
    const auto due = m_script.nextDue();
    if (!due)
        return std::nullopt;
    return std::max(*due, m_lineRoom.roomAt());
}

void RelaisWindow::armTimer2()
{
    const auto due = nextStepTime();
    if (!due) {
        m_timer2->stop();
        return;
    }
    m_timer2->start(StepSchedule::wakeDelay(*due, StepSchedule::Clock::now()));
}

void RelaisWindow::showScriptOpenFailure(const SwitchingScript::OpenFailure& failure,
                                         bool runHalted)
{
    m_message(QStringLiteral("Pendrel.txt kann nicht geöffnet werden:\n%1\n\n"
                             "Grund: %2\n\n%3")
                  .arg(QString::fromStdString(failure.path),
                       QString::fromLocal8Bit(failure.reason.c_str()),
                       runHalted ? QStringLiteral("Der Ablauf ist angehalten.")
                                 : QStringLiteral("Die direkte Steuerung läuft weiter.")));
}

void RelaisWindow::closeEvent(QCloseEvent* event)
{
    Form_Unload();
    event->accept();
}

void RelaisWindow::Form_Unload()
{
    // Nothing may go out after the port is closed: the relays keep the state of
    // the last frame that reached them.
    m_timer1->stop();
    m_timer2->stop();
    // A run that is still open releases its file with the window.
    m_script.stopTimer();
    m_script.close();
    m_line.CLOSECOM();
}

} // namespace relaypanel
