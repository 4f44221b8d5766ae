#include "form1.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTimer>

namespace inputbridge {

namespace {

// The window's design is in twips; 15 twips make one pixel at 96 dpi.
constexpr int kTwipsPerPixel = 15;
constexpr int px(int twips) { return twips / kTwipsPerPixel; }

constexpr int kClientWidth = 6600;
constexpr int kClientHeight = 3855;
constexpr int kWindowLeft = 1590;
constexpr int kWindowTop = 1500;

constexpr int kRowTop = 240;
constexpr int kRowStep = 360;

struct Column {
    int firstIndex;
    int left;
};
constexpr std::array<Column, 4> kCheckColumns{{{0, 360}, {8, 1200}, {16, 2040}, {24, 3120}}};

int checkWidthTwips(int index)
{
    if (index < 8)
        return 495;
    if (index < 16)
        return (index == 8 || index == 15) ? 735 : 855;
    if (index < 24)
        return index == 16 ? 735 : (index == 23 ? 975 : 855);
    return 735;
}

constexpr std::array<int, kPortCount> kButtonLeft{120, 1080, 2040, 3000};
constexpr std::array<int, kPortCount> kButtonWidth{735, 735, 735, 855};

const QString kPortErrorText = QStringLiteral("COM Interface Error");

QFont windowFont()
{
    // The design's font where the desktop has it; otherwise the desktop's own
    // sans-serif, at the same size and weight.
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const QString designFamily = QStringLiteral("MS Sans Serif");
    if (QFontDatabase::hasFamily(designFamily))
        font.setFamily(designFamily);
    font.setPointSizeF(8.25);
    font.setBold(true);
    return font;
}

} // namespace

const char* bridgeModeText(int port)
{
    static const char* const kModes[kPortCount] = {
        "COM1:9600,N,8,1", "COM2:9600,N,8,1", "COM3:9600,N,8,1", "COM4:9600,N,8,1"};
    if (port < 1 || port > kPortCount)
        return nullptr;
    return kModes[port - 1];
}

Form1::Form1(relaylink::SerialLine& line, MessageFunction showMessage, QWidget* parent)
    : QWidget(parent)
    , m_line(line)
    , m_link(line)
    , m_showMessage(std::move(showMessage))
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Tarvik und Relais-Interface"));
    setGeometry(px(kWindowLeft), px(kWindowTop), px(kClientWidth), px(kClientHeight));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);
    setFont(windowFont());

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
        auto* button = new QPushButton(QStringLiteral("COM%1").arg(n), this);
        button->setObjectName(QStringLiteral("CommandCOM%1").arg(n));
        button->setGeometry(px(kButtonLeft[n - 1]), px(3240), px(kButtonWidth[n - 1]), px(375));
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [this, n] { CommandCOM_Click(n); });
        m_commandCOM[static_cast<std::size_t>(n - 1)] = button;
    }
    for (const Column& column : kCheckColumns) {
        const int lastIndex = std::min(column.firstIndex + 8, kInputCount);
        for (int i = column.firstIndex; i < lastIndex; ++i) {
            const int row = i - column.firstIndex;
            // Captioned "1" at creation; the load writes each box's number.
            auto* box = new QCheckBox(QStringLiteral("1"), this);
            box->setObjectName(QStringLiteral("Check1_%1").arg(i));
            box->setGeometry(px(column.left), px(kRowTop + kRowStep * row), px(checkWidthTwips(i)),
                             px(255));
            box->setTristate(false);
            m_check1[static_cast<std::size_t>(i)] = box;
        }
    }
    for (int r = 0; r < kTextCount; ++r) {
        auto* text = new QLineEdit(QStringLiteral("0"), this);
        text->setObjectName(QStringLiteral("Text1_%1").arg(r));
        text->setGeometry(px(4320), px(kRowTop + kRowStep * r), px(615), px(285));
        m_text1[static_cast<std::size_t>(r)] = text;
    }
    for (int r = 0; r < kTextCount; ++r) {
        auto* label = new QLabel(QStringLiteral("> Relais %1").arg(r + 1), this);
        label->setObjectName(QStringLiteral("Label1_%1").arg(r));
        label->setGeometry(px(5040), px(kRowTop + kRowStep * r), px(975), px(r == 1 ? 375 : 255));
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setFocusPolicy(Qt::NoFocus);
        m_label1[static_cast<std::size_t>(r)] = label;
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
    if (m_line.OPENCOM(bridgeModeText(1)) == 0) {
        reportPortError();
    } else {
        ReadAllInputs();
        m_timer1->start();
    }
    m_lastRelayByte = 0;
}

void Form1::CommandCOM_Click(int port)
{
    m_line.CLOSECOM();
    if (m_line.OPENCOM(bridgeModeText(port)) == 0) {
        reportPortError();
        return;
    }
    // Asked right after the open: the library has just thrown away whatever
    // the module sent while nobody listened, so each answer read here belongs
    // to its own query byte.
    ReadAllInputs();
    m_timer1->start();
}

void Form1::reportPortError()
{
    // No port is open now; ticks that fall due while the operator reads the
    // message are passed over, and the timer stops once he has closed it.
    m_messageOpen = true;
    if (m_showMessage)
        m_showMessage(kPortErrorText);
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
    // keeps its look until the module reports that input again.
    const ReportedInputs reported = m_link.inputStep(m_inputState);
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
