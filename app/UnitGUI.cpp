// SPDX-License-Identifier: MIT
#include "UnitGUI.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <charconv>

#include "net/UnitWinsockStartStop_v2.h"
#include "ping/UnitPingData.h"
#include "ping/UnitPingTest.h"
#include "ui_UnitGUI.h"

namespace ravelto {

TForm1* Form1 = nullptr;

namespace {

constexpr int FormFontPixels = 11;
constexpr int HeadingFontPixels = 19;
constexpr int SmallestFontPixels = 8;
constexpr int LabelToBoxGap = 4;

const char* const StatusRole = "Test state";
const char* const ReceivePortRole = "Bound receive port";
const char* const RoundTripRole = "Round trip time";

// Labels size themselves to their text; a status label also carries its
// meaning and its current text as its name for screen readers.
void ShowText(QLabel* Label, const QString& Text, const char* Role) {
    Label->setText(Text);
    Label->adjustSize();
    Label->setAccessibleName(QString::fromLatin1(Role) + QStringLiteral(": ") + Text.trimmed());
}

QFont FormFont() {
    QFont Font;
    // Arial's metrics, which the positions of the stored layout were made for.
    Font.setFamilies(
        {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"), QStringLiteral("Arial")});
    Font.setStyleHint(QFont::SansSerif);
    Font.setPixelSize(FormFontPixels);
    return Font;
}

}  // namespace

QString RoundTripText(uint32_t RoundTripTime, const QLocale& Locale) {
    const double Milliseconds = static_cast<double>(RoundTripTime) / 1000.0;
    // to_chars ignores the C locale, which QApplication sets from the environment.
    char Digits[32];
    const char* End =
        std::to_chars(Digits, Digits + sizeof Digits, Milliseconds, std::chars_format::fixed, 3)
            .ptr;
    QString Number = QString::fromLatin1(Digits, End - Digits);
    Number.replace(QLatin1Char('.'), Locale.decimalPoint());
    return Number.rightJustified(8, QLatin1Char(' ')) + QStringLiteral(" milliseconds");
}

QFont FitEntryLabels(QFont Font, const QList<QLabel*>& Labels) {
    const auto Fits = [&Labels](const QFont& Candidate) {
        const QFontMetrics Metrics(Candidate);
        for (const QLabel* Label : Labels) {
            const int Room = Label->buddy()->x() - Label->x() - LabelToBoxGap;
            if (Metrics.horizontalAdvance(Label->text()) > Room) return false;
        }
        return true;
    };
    while (Font.pixelSize() > SmallestFontPixels && !Fits(Font))
        Font.setPixelSize(Font.pixelSize() - 1);
    return Font;
}

TForm1::TForm1(QWidget* Parent) : QWidget(Parent) {
    Ui::TForm1 Layout;
    Layout.setupUi(this);
    Panel1 = Layout.Panel1;
    Panel2 = Layout.Panel2;
    Label1 = Layout.Label1;
    EditDA = Layout.EditDA;
    Label2 = Layout.Label2;
    EditDP = Layout.EditDP;
    Label4 = Layout.Label4;
    LabelReceivePort = Layout.LabelReceivePort;
    ButtonAction = Layout.ButtonAction;
    GroupBox1 = Layout.GroupBox1;
    Label3 = Layout.Label3;
    LabelPing = Layout.LabelPing;
    GroupBox5 = Layout.GroupBox5;
    Panel7 = Layout.Panel7;
    Panel6 = Layout.Panel6;
    Panel3 = Layout.Panel3;
    Panel5 = Layout.Panel5;
    Panel4 = Layout.Panel4;
    Panel8 = Layout.Panel8;
    Panel9 = Layout.Panel9;
    LabelStatus = Layout.LabelStatus;
    EditRP = Layout.EditRP;
    // A text of blanks only does not survive the layout file.
    Panel2->setText(QStringLiteral(" "));

    // The timer has no place in a widget layout file; 1000 ms is the interval
    // the stored layout leaves at its default.
    TimerUpdater = new QTimer(this);
    TimerUpdater->setObjectName(QStringLiteral("TimerUpdater"));
    TimerUpdater->setInterval(1000);

    // Pixel sizes cannot be stored in the layout file, and the fallback for a
    // missing face has to measure the labels.
    setFont(FitEntryLabels(FormFont(), {Label1, Label2, Label4}));
    QFont Heading = font();
    Heading.setPixelSize(HeadingFontPixels);
    Heading.setBold(true);
    Panel1->setFont(Heading);
    Panel7->setFont(Heading);
    for (QLabel* Label : {Label1, Label2, Label4, Label3}) Label->adjustSize();
    ShowText(LabelReceivePort, LabelReceivePort->text(), ReceivePortRole);
    ShowText(LabelStatus, LabelStatus->text(), StatusRole);
    ShowText(LabelPing, LabelPing->text(), RoundTripRole);

    // Panel1 along the top and Panel2 filling the rest from the start, not only once shown.
    layout()->activate();
    if (const QScreen* Screen = screen()) move(Screen->geometry().center() - rect().center());

    connect(ButtonAction, &QPushButton::clicked, this, [this] { ButtonActionClick(ButtonAction); });
    connect(TimerUpdater, &QTimer::timeout, this, [this] { TimerUpdaterTimer(TimerUpdater); });
}

TForm1::~TForm1() {
    if (FRunning) Stop();
}

void TForm1::TimerUpdaterTimer(QObject*) {
    PingData->FLock.Enter();
    const uint32_t RoundTripTime = PingData->RoundTripTime;
    // The window's locale is the user's unless somebody set another.
    ShowText(LabelPing, RoundTripText(RoundTripTime, locale()), RoundTripRole);
    PingData->FLock.Leave();
}

void TForm1::ButtonActionClick(QObject*) {
    if (FRunning)
        Stop();
    else
        Start();
}

void TForm1::FormClose(QObject*, QCloseEvent*) {
    if (FRunning) ButtonActionClick(this);
}

void TForm1::closeEvent(QCloseEvent* Event) {
    FormClose(this, Event);
    QWidget::closeEvent(Event);
}

void TForm1::Start() {
    WinsockStart();
    FPingTest = std::make_unique<TpingTest>();
    FPingTest->OnTestStarted = [this](TObject* Sender) { PingTestStarted(Sender); };
    FPingTest->OnTestStopped = [this](TObject* Sender) { PingTestStopped(Sender); };
    FPingTest->UDPSocket().SetDestAddress(EditDA->text().toStdString());
    FPingTest->UDPSocket().SetDestPort(EditDP->text().toStdString());
    FPingTest->UDPSocket().SetInterfacePort(EditRP->text().toStdString());
    FPingTest->Resume();
    TimerUpdater->start();
    ButtonAction->setText(QStringLiteral("Stop"));
    FRunning = true;
}

void TForm1::Stop() {
    FPingTest->Terminate();
    FPingTest->WaitFor();
    // The ended thread queued its notifications before it ended. Delivering them
    // here, as part of the wait, lets no late "started" outlive this Stop.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    FPingTest.reset();
    TimerUpdater->stop();
    ButtonAction->setText(QStringLiteral("Start"));
    FRunning = false;
    WinsockStop();
}

void TForm1::PingTestStarted(TObject*) {
    // Read while the socket is open; the UI thread must not reach for FPingTest
    // later, when Stop may have destroyed it.
    const QString Port = QString::fromStdString(FPingTest->UDPSocket().InterfacePort());
    QMetaObject::invokeMethod(
        this,
        [this, Port] {
            ShowText(LabelStatus, QStringLiteral("Test has started"), StatusRole);
            ShowText(LabelReceivePort, Port, ReceivePortRole);
        },
        Qt::QueuedConnection);
}

void TForm1::PingTestStopped(TObject*) {
    QMetaObject::invokeMethod(
        this, [this] { ShowText(LabelStatus, QStringLiteral("Test has stopped"), StatusRole); },
        Qt::QueuedConnection);
}

}  // namespace ravelto
