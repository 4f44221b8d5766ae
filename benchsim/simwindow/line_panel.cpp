/*
 * Builds one line's group box: 32 lamps for four cards of eight relays, 30 checkable input
 * buttons, and labels for the recent frames, the error count, the port state and the active
 * faults. A click on an input sets it in the line's model, services the line and calls afterInput
 * so the driver can rearm. take only stores frame text. refresh reads the model and the line and
 * updates every widget, so a frame stored by take shows only after the next refresh.
 */
#include "benchsim/simwindow/line_panel.h"

#include "benchsim/simwindow/lamp_widget.h"
#include "benchsim/simcore/pty_line.h"
#include "benchsim/simcore/sim_event.h"
#include "benchsim/simcore/simulator.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace benchsim {

LinePanel::LinePanel(Simulator& simulator, int number, std::function<void()> afterInput,
                     QWidget* parent)
    : QGroupBox(parent)
    , m_simulator(simulator)
    , m_line(simulator.line(number))
    , m_afterInput(std::move(afterInput))
{
    const int n = number;
    const PtyLine& line = m_line;
    setObjectName(QStringLiteral("Line%1").arg(n));
    setTitle(QStringLiteral("Leitung %1: %2").arg(n).arg(QString::fromStdString(line.slavePath())));

    auto* layout = new QVBoxLayout(this);

    auto* cardsBox = new QGroupBox(QStringLiteral("Relaiskarten"), this);
    auto* cards = new QGridLayout(cardsBox);
    // Header row: column 9 - relay puts relay 8 in column 1 and relay 1 in column 8, leaving
    // column 0 for the card labels.
    for (int relay = 8; relay >= 1; --relay) {
        auto* head = new QLabel(QString::number(relay), cardsBox);
        head->setAlignment(Qt::AlignCenter);
        cards->addWidget(head, 0, 9 - relay);
    }
    for (int card = 1; card <= 4; ++card) {
        cards->addWidget(new QLabel(QStringLiteral("R%1").arg(card), cardsBox), card, 0);
        for (int relay = 8; relay >= 1; --relay) {
            auto* lamp = new LampWidget(cardsBox);
            lamp->setObjectName(QStringLiteral("L%1R%2Relay%3").arg(n).arg(card).arg(relay));
            lamp->setToolTip(QStringLiteral("Karte %1, Relais %2").arg(card).arg(relay));
            cards->addWidget(lamp, card, 9 - relay, Qt::AlignCenter);
            // Uses the same index as lamp(): card 2, relay 3 gives (2-1)*8 + 3-1 = 10.
            m_lamps[static_cast<std::size_t>((card - 1) * 8 + relay - 1)] = lamp;
        }
    }
    layout->addWidget(cardsBox);

    auto* inputsBox = new QGroupBox(QStringLiteral("Eingänge (anklicken zum Schalten)"), this);
    auto* inputs = new QGridLayout(inputsBox);
    inputs->setSpacing(3);
    for (int i = 1; i <= 30; ++i) {
        auto* button = new QPushButton(QString::number(i), inputsBox);
        button->setObjectName(QStringLiteral("L%1Input%2").arg(n).arg(i));
        button->setCheckable(true);
        button->setFixedSize(34, 26);
        button->setStyleSheet(QStringLiteral(
            "QPushButton:checked { background: #3a3; color: white; font-weight: bold; }"));
        button->setToolTip(QStringLiteral("Eingang %1 ein/aus").arg(i));
        // The clicked argument is the button's new checked state, which becomes the input's value.
        connect(button, &QPushButton::clicked, this, [this, i](bool on) {
            const TimeNs now = m_simulator.now();
            m_line.model().setInput(i, on, now);
            // Serviced at the same time stamp as the input change, before refresh reads the model.
            m_line.service(now);
            refresh();
            // afterInput may be empty. BenchWindow passes one that rearms the driver so new output
            // gets written.
            if (m_afterInput)
                m_afterInput();
        });
        // Ten inputs per row: input 11 is row 1, column 0, and input 30 is row 2, column 9.
        inputs->addWidget(button, (i - 1) / 10, (i - 1) % 10);
        m_inputs[static_cast<std::size_t>(i - 1)] = button;
    }
    layout->addWidget(inputsBox);

    auto* status = new QGridLayout;
    status->addWidget(new QLabel(QStringLiteral("Letzte Telegramme:"), this), 0, 0, Qt::AlignTop);
    m_frames = new QLabel(QStringLiteral("(noch keine)"), this);
    m_frames->setObjectName(QStringLiteral("L%1Frames").arg(n));
    m_frames->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The minimum height fits kShownFrames text lines, so the label does not grow as frames
    // arrive.
    m_frames->setMinimumHeight(m_frames->fontMetrics().lineSpacing()
                               * static_cast<int>(kShownFrames));
    m_frames->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    status->addWidget(m_frames, 0, 1);
    m_errors = new QLabel(this);
    m_errors->setObjectName(QStringLiteral("L%1Errors").arg(n));
    status->addWidget(m_errors, 1, 0, 1, 2);
    m_port = new QLabel(this);
    m_port->setObjectName(QStringLiteral("L%1Port").arg(n));
    status->addWidget(m_port, 2, 0, 1, 2);
    m_faults = new QLabel(this);
    m_faults->setObjectName(QStringLiteral("L%1Faults").arg(n));
    m_faults->setWordWrap(true);
    status->addWidget(m_faults, 3, 0, 1, 2);
    status->setColumnStretch(1, 1);
    layout->addLayout(status);
    layout->addStretch(1);

    refresh();
}

void LinePanel::take(const SimEvent& event)
{
    // Only "frame" events with exactly two arguments are listed; every other event is ignored
    // here.
    if (event.kind != "frame" || event.args.size() != 2)
        return;
    // The event time is in nanoseconds and is shown as seconds with three decimals, padded to 9
    // characters. For example, 2,500,000,000 gives "    2.500". The two arguments go into the
    // fixed text.
    const QString text
        = QStringLiteral("%1 s  27 %2 64 %3 0")
              .arg(static_cast<double>(event.time) / 1e9, 9, 'f', 3)
              .arg(QString::fromStdString(event.args[0]), QString::fromStdString(event.args[1]));
    m_lastFrames.push_back(text);
    // Only the last kShownFrames entries are kept: a fifth frame pushes out the oldest.
    while (m_lastFrames.size() > kShownFrames)
        m_lastFrames.pop_front();
}

void LinePanel::refresh()
{
    const LineModel& model = m_line.model();
    for (int card = 1; card <= 4; ++card)
        for (int relay = 1; relay <= 8; ++relay)
            lamp(card, relay)->setLit(model.card(card) & (1 << (relay - 1)));
    for (int i = 1; i <= 30; ++i) {
        inputSwitch(i)->setChecked(model.inputs().input(i));
        // While the line is hung up the switches are shown but cannot be clicked.
        inputSwitch(i)->setEnabled(!m_line.hungUp());
    }
    // Until the first frame arrives, the label keeps the placeholder set in the constructor.
    if (!m_lastFrames.empty()) {
        QStringList lines(m_lastFrames.begin(), m_lastFrames.end());
        m_frames->setText(lines.join(QLatin1Char('\n')));
    }
    m_errors->setText(QStringLiteral("Leitungsfehler: %1").arg(model.errors()));
    setTitle(QStringLiteral("Leitung %1: %2")
                 .arg(m_line.number())
                 .arg(QString::fromStdString(m_line.slavePath())));
    if (m_line.hungUp()) {
        m_port->setText(QStringLiteral("Leitung aufgelegt"));
    } else {
        QString text = QStringLiteral("Schnittstelle: %1, %2")
                           .arg(QString::fromStdString(m_line.settings().text()),
                                m_line.programOpen() ? QStringLiteral("vom Programm geöffnet")
                                                     : QStringLiteral("nicht geöffnet"));
        if (m_line.stalled())
            text += QStringLiteral(", Empfang angehalten");
        m_port->setText(text);
    }
    QStringList faults;
    const AnswerFaults& f = model.answerFaults();
    if (model.muted())
        faults << QStringLiteral("keine Antworten");
    // late is in nanoseconds and is shown truncated to whole milliseconds: 2,500,000 gives 2 ms.
    if (f.late > 0)
        faults << QStringLiteral("Antworten %1 ms später").arg(f.late / 1'000'000);
    if (f.doubled)
        faults << QStringLiteral("Antworten doppelt");
    if (f.highBits)
        faults << QStringLiteral("Gruppe 3 mit Bit 6 und 7");
    if (f.inFrame)
        faults << QStringLiteral("antwortet in Telegrammen");
    // With no fault on, the single word from the literal is shown instead of an empty list.
    m_faults->setText(
        QStringLiteral("Störungen: %1")
            .arg(faults.isEmpty() ? QStringLiteral("keine") : faults.join(QStringLiteral(", "))));
}

} // namespace benchsim
