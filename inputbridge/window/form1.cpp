#include "inputbridge/window/form1.h"

#include "formbase/form_look.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTimer>

namespace inputbridge {

using formbase::modeText;
using formbase::toQString;

Form1::Form1(relaylink::SerialLine& line, MessageFunction showMessage, QWidget* parent)
    : QWidget(parent)
    , m_line(line)
    , m_link(line, bridgeReadBound(std::chrono::milliseconds(kTimer1IntervalMs)))
    , m_showMessage(std::move(showMessage))
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Tarvik und Relais-Interface"));
    resize(formbase::twipsToPixels(kClientWidthTwips), formbase::twipsToPixels(kClientHeightTwips));
    // Where the bridge has always opened; a window manager may still place it.
    formbase::moveToStoredPosition(*this);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);
    setFont(formbase::formFont());

    buildControls();

    m_timer1 = new QTimer(this);
    m_timer1->setObjectName(QStringLiteral("Timer1"));
    m_timer1->setTimerType(Qt::PreciseTimer);
    m_timer1->setInterval(kTimer1IntervalMs);
    connect(m_timer1, &QTimer::timeout, this, &Form1::Timer1_Timer);
}

void Form1::buildControls()
{
    // Created in tab order: the buttons, the check boxes by index, the text
    // boxes; the labels take no focus.
    for (int n = 1; n <= kPortCount; ++n) {
        const PortButton& port = kPortButtons[static_cast<std::size_t>(n - 1)];
        auto* button = new QPushButton(toQString(port.caption), this);
        button->setObjectName(toQString(port.name));
        button->setGeometry(formbase::toPixels(port.twips));
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [this, n] { CommandCOM_Click(n); });
        m_commandCOM[static_cast<std::size_t>(n - 1)] = button;
    }
    for (int i = 0; i < kInputCount; ++i) {
        // Captioned "1" at creation; the load writes each box's number.
        auto* box = new QCheckBox(QStringLiteral("1"), this);
        box->setObjectName(QStringLiteral("Check1_%1").arg(i));
        box->setGeometry(formbase::toPixels(checkBoxTwips(i)));
        box->setTristate(false);
        m_check1[static_cast<std::size_t>(i)] = box;
    }
    for (int r = 0; r < kTextCount; ++r) {
        auto* text = new QLineEdit(QStringLiteral("0"), this);
        text->setObjectName(QStringLiteral("Text1_%1").arg(r));
        text->setMaxLength(kTextMaxLength);
        text->setGeometry(formbase::toPixels(textBoxTwips(r)));
        m_text1[static_cast<std::size_t>(r)] = text;
    }
    for (int r = 0; r < kTextCount; ++r) {
        auto* label = new QLabel(QStringLiteral("> Relais %1").arg(r + 1), this);
        label->setObjectName(QStringLiteral("Label1_%1").arg(r));
        label->setGeometry(formbase::toPixels(relayLabelTwips(r)));
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setFocusPolicy(Qt::NoFocus);
    }

    QWidget* previous = m_commandCOM[0];
    auto chain = [&previous](QWidget* next) {
        QWidget::setTabOrder(previous, next);
        previous = next;
    };
    for (std::size_t n = 1; n < m_commandCOM.size(); ++n)
        chain(m_commandCOM[n]);
    for (QCheckBox* box : m_check1)
        chain(box);
    for (QLineEdit* text : m_text1)
        chain(text);
}

void Form1::Form_Load()
{
    for (int i = 0; i < kInputCount; ++i)
        m_check1[static_cast<std::size_t>(i)]->setText(QString::number(i + 1));

    // The first port is opened as it stands: nothing is open yet to close.
    if (m_line.OPENCOM(modeText(kPortButtons[0]).c_str()) == 0) {
        reportPortError(kPortButtons[0].failureMessage);
    } else {
        ReadAllInputs();
        m_timer1->start();
    }
    m_lastRelayByte = 0;
}

void Form1::CommandCOM_Click(int port)
{
    m_line.CLOSECOM();
    if (m_line.OPENCOM(modeText(kPortButtons[static_cast<std::size_t>(port - 1)]).c_str()) == 0) {
        reportPortError(kPortButtons[static_cast<std::size_t>(port - 1)].failureMessage);
        return;
    }
    // Asked right after the open: the library has just thrown away whatever
    // the module sent while nobody listened, so each answer read here belongs
    // to its own query byte.
    ReadAllInputs();
    m_timer1->start();
}

void Form1::reportPortError(std::string_view message)
{
    // No port is open now; ticks that fall due while the operator reads the
    // message are passed over, and the timer stops once he has closed it.
    m_messageOpen = true;
    if (m_showMessage)
        m_showMessage(toQString(message));
    m_messageOpen = false;
    m_timer1->stop();
}

void Form1::ReadAllInputs()
{
    // All 30 boxes show what the module answered, none (-1) as off.
    m_link.queryAllInputs(m_inputState);
    for (int i = 0; i < kInputCount; ++i)
        setCheck(i, m_inputState.isOn(i));
}

void Form1::Timer1_Timer()
{
    if (m_messageOpen)
        return;
    InputStep();
    RelayAssignmentStep();
}

void Form1::InputStep()
{
    // Only the boxes of reported inputs change; a box the operator clicked
    // keeps its look until the module reports that input again. A flood is
    // read a bounded share a tick, so the tick is soon back in the event loop.
    const ReportedInputs reported = m_link.inputStep(m_inputState).reported;
    for (int i = 0; i < kInputCount; ++i)
        if (reported.test(static_cast<std::size_t>(i)))
            setCheck(i, m_inputState.isOn(i));
}

void Form1::RelayAssignmentStep()
{
    // The texts as they stand now: an edit counts from the next tick on.
    std::array<std::string, kTextCount> texts;
    AssignmentTexts views;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        texts[k] = m_text1[k]->text().toStdString();
        views[k] = texts[k];
    }
    m_link.relayAssignmentStep(views, m_inputState, m_lastRelayByte);
}

void Form1::setCheck(int index, bool on)
{
    // Only the display: the window has no handler on the boxes.
    m_check1[static_cast<std::size_t>(index)]->setChecked(on);
}

void Form1::closeEvent(QCloseEvent* event)
{
    Form_Unload();
    QWidget::closeEvent(event);
}

void Form1::Form_Unload()
{
    // The relays of card 1 keep their state: no frame goes out on the way.
    m_timer1->stop();
    m_line.CLOSECOM();
}

} // namespace inputbridge
