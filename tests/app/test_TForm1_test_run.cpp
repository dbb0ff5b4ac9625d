// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <string>
#include <vector>

#include "app/UnitGUI.h"
#include "ping/UnitPingData.h"
#include "platform/SocketCalls.h"
#include "test_app_support.h"
#include "tests/support/FakeHostLookup.h"

namespace ravelto {
namespace {

using test::FreeUdpPort;
using test::PortIsFree;
using test::TCountedSocketLibrary;
using test::THeldPort;
using test::WaitUntil;

// Drives the main window through real ping tests on the local machine by clicking its button,
// closing it or destroying it. A start brings up the socket library, the ping thread and the
// update timer; the thread's start notification reaches the status label through the event loop,
// and the timer copies the kept round trip time into the window. The tests therefore wait for
// whatever arrives that way, but check the effects of Stop at once, because Stop returns only when
// the thread has ended. Library calls are counted, and binding a port again shows whether its
// socket was closed.
std::string Text(const QString& S) {
    return S.toStdString();
}

// Plants a value for the window's timer to show. The lock is needed because a running ping thread
// shares PingData.
void SetRoundTripTime(uint32_t Microseconds) {
    PingData->FLock.Enter();
    PingData->RoundTripTime = Microseconds;
    PingData->FLock.Leave();
}

class TForm1TestRunTest : public testing::Test {
  protected:
    void Enter(const QString& Address, const QString& DestPort, const QString& ReceivePort) {
        Form->EditDA->setText(Address);
        Form->EditDP->setText(DestPort);
        Form->EditRP->setText(ReceivePort);
    }
    // Destination and receive port the same: the window measures its own loopback.
    uint16_t EnterOwnLoopback() {
        const uint16_t Port = FreeUdpPort();
        Enter(QStringLiteral("127.0.0.1"), QString::number(Port), QString::number(Port));
        return Port;
    }
    QString Status() const { return Form->LabelStatus->text(); }
    bool StatusIs(const char* Expected) const { return Status() == QLatin1String(Expected); }

    void ExpectRunning() {
        EXPECT_TRUE(Form->Running());
        EXPECT_EQ(Text(Form->ButtonAction->text()), "Stop");
        EXPECT_TRUE(Form->TimerUpdater->isActive());
    }
    // Checks without waiting, so it also demands that Stop has put everything back by the time the
    // click returns.
    void ExpectIdle() {
        EXPECT_FALSE(Form->Running());
        EXPECT_EQ(Text(Form->ButtonAction->text()), "Start");
        EXPECT_FALSE(Form->TimerUpdater->isActive());
        EXPECT_EQ(Text(Status()), "Test has stopped");
    }

    // The order of these members matters. The counting library must be in place before the window
    // exists and must outlive it, as destroying the window during a test still stops the library;
    // members are destroyed in reverse order. The start count is read in between, before the
    // window can change it.
    TCountedSocketLibrary Library;
    const int LibraryStartsBefore = SocketLibraryStartCount();
    std::unique_ptr<TForm1> Form = std::make_unique<TForm1>();
};

TEST_F(TForm1TestRunTest, OwnLoopbackShowsStartedThePortAndARoundTripThenStops) {
    const uint16_t Port = EnterOwnLoopback();
    SetRoundTripTime(4294967295u);  // replaced only by a real reply
    // The planted maximum has the same shape as a real result, so its text is kept in order to
    // tell the two apart.
    const QString Leftover = RoundTripText(4294967295u, Form->locale());

    Form->ButtonAction->click();
    ExpectRunning();
    ASSERT_TRUE(WaitUntil([&] { return StatusIs("Test has started"); }));
    EXPECT_EQ(Text(Form->LabelReceivePort->text()), std::to_string(Port));

    // Whatever the user's locale, the number is written with its decimal separator.
    const QLocale Locale = Form->locale();
    // The separator is escaped because an unescaped point would match any character.
    const QRegularExpression Shape(QStringLiteral("^ *[0-9]+%1[0-9]{3} milliseconds$")
                                       .arg(QRegularExpression::escape(Locale.decimalPoint())));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const QString Shown = Form->LabelPing->text();
            return Shape.match(Shown).hasMatch() && Shown != Leftover;
        },
        5000))
        << Text(Form->LabelPing->text());
    // A loopback round trip takes far less than a second.
    bool Number = false;
    // Takes the part before the first blank, once the padding is trimmed: "   0.123 milliseconds"
    // gives "0.123".
    const double Milliseconds =
        Locale.toDouble(Form->LabelPing->text().trimmed().section(u' ', 0, 0), &Number);
    EXPECT_TRUE(Number);
    EXPECT_LT(Milliseconds, 1000.0);

    // No events are served between this line and the click, so the timer cannot change the text in
    // the meantime.
    const std::string Shown = Text(Form->LabelPing->text());
    Form->ButtonAction->click();
    ExpectIdle();
    EXPECT_EQ(Text(Form->LabelReceivePort->text()), std::to_string(Port)) << "not reset by Stop";
    EXPECT_EQ(Text(Form->LabelPing->text()), Shown) << "not reset by Stop";
    EXPECT_EQ(Library.StartupCount(), 1);
    EXPECT_EQ(Library.CleanupCount(), 1);
    EXPECT_TRUE(PortIsFree(Port));
}

TEST_F(TForm1TestRunTest, ReceivePortZeroShowsThePortTheSystemChose) {
    // No reply is needed here, as the port is shown as soon as the thread reports its start.
    Enter(QStringLiteral("127.0.0.1"), QString::number(FreeUdpPort()), QStringLiteral("0"));
    Form->ButtonAction->click();
    ASSERT_TRUE(WaitUntil([&] { return StatusIs("Test has started"); }));
    bool Number = false;
    const int Port = Form->LabelReceivePort->text().toInt(&Number);
    ASSERT_TRUE(Number) << Text(Form->LabelReceivePort->text());
    ASSERT_GT(Port, 0);
    ASSERT_LE(Port, 65535);
    // Tries to bind the same port, which must fail while the ping thread's socket holds it.
    EXPECT_FALSE(PortIsFree(static_cast<uint16_t>(Port))) << "the shown port is the bound one";

    Form->ButtonAction->click();
    ExpectIdle();
    EXPECT_TRUE(PortIsFree(static_cast<uint16_t>(Port)));
}

TEST_F(TForm1TestRunTest, HeldReceivePortStaysRunningShowsTheKeptValueAndStopsAtOnce) {
    // Holds the port for the whole test, so the ping thread cannot bind it. This socket is also
    // the destination, but nothing reads from it or answers, so the planted 1234 is never
    // replaced.
    THeldPort Held;
    ASSERT_TRUE(Held.Bound());
    Enter(QStringLiteral("127.0.0.1"), Held.PortText(), Held.PortText());
    Form->setLocale(QLocale(QLocale::German, QLocale::Germany));
    SetRoundTripTime(1234);

    Form->ButtonAction->click();
    ExpectRunning();
    // Every tick shows what PingData keeps, in the window's locale.
    ASSERT_TRUE(WaitUntil(
        [&] { return Form->LabelPing->text() == QLatin1String("   1,234 milliseconds"); }, 3000))
        << Text(Form->LabelPing->text());
    ExpectRunning();
    // The button and the timer follow the click, while the status text changes only on the
    // thread's notification, which never comes here.
    EXPECT_EQ(Text(Status()), "Test has stopped") << "no socket, no notification";
    EXPECT_EQ(Text(Form->LabelReceivePort->text()), "0");

    Form->ButtonAction->click();
    ExpectIdle();
    EXPECT_EQ(Library.StartupCount(), 1);
    EXPECT_EQ(Library.CleanupCount(), 1);
}

TEST_F(TForm1TestRunTest, EachStartStopCycleStartsAndStopsTheLibraryOnce) {
    EnterOwnLoopback();
    for (int Cycle = 1; Cycle <= 3; ++Cycle) {
        SCOPED_TRACE(Cycle);
        Form->ButtonAction->click();
        // The totals run on over the cycles: in the second one, 2 starts stand against 1 cleanup
        // until Stop makes it 2. SocketLibraryStartCount() instead tells how many starts are still
        // open, so it goes up by one and back each time.
        EXPECT_EQ(Library.StartupCount(), Cycle);
        EXPECT_EQ(Library.CleanupCount(), Cycle - 1);
        EXPECT_EQ(SocketLibraryStartCount(), LibraryStartsBefore + 1);
        // A new thread with a new socket: it reports its start again.
        ASSERT_TRUE(WaitUntil([&] { return StatusIs("Test has started"); }));
        Form->ButtonAction->click();
        EXPECT_EQ(Library.CleanupCount(), Cycle);
        EXPECT_EQ(SocketLibraryStartCount(), LibraryStartsBefore);
        ExpectIdle();
    }
}

// The ping thread's last socket call, the close of its socket, still finds the
// socket library started: Stop stops the library only once the thread has ended.
TEST_F(TForm1TestRunTest, StopStopsTheLibraryOnlyAfterThePingThreadHasEnded) {
    // Static because the replacement below must be a plain function pointer and so cannot capture
    // a local; atomic because the ping thread writes it. The value -1 means that no close has been
    // seen.
    static std::atomic<int> StartsAtClose{-1};
    // A static is initialised only once, so a repeated run in the same process needs this reset.
    StartsAtClose = -1;
    // A copy of the current calls in which only close is replaced; it notes the count and then
    // does the real close.
    TSocketCalls Calls = SocketCalls;
    Calls.close = [](int Fd) {
        StartsAtClose = SocketLibraryStartCount();
        return RealSocketCalls.close(Fd);
    };
    TScopedSocketCalls Swap(SocketCalls, Calls);
    EnterOwnLoopback();
    Form->ButtonAction->click();
    ASSERT_TRUE(WaitUntil([&] { return StatusIs("Test has started"); }));
    // The socket must stay open while the test runs, so that the close seen below is the one
    // caused by Stop.
    EXPECT_EQ(StartsAtClose.load(), -1);

    Form->ButtonAction->click();
    // One open start at the time of the close means that the library was still up. Reading the
    // value straight after the click also relies on the thread having ended by then.
    EXPECT_EQ(StartsAtClose.load(), LibraryStartsBefore + 1) << "closed after WinsockStop";
    EXPECT_EQ(SocketLibraryStartCount(), LibraryStartsBefore);
}

// The thread's notifications are queued: after Stop, whatever of them the
// event loop has not delivered yet must not leave "Test has started" behind.
TEST_F(TForm1TestRunTest, StatusReadsStoppedAfterStopWhateverTheOrderOfDelivery) {
    EnterOwnLoopback();
    Form->ButtonAction->click();
    ASSERT_TRUE(WaitUntil([&] { return StatusIs("Test has started"); }));
    Form->ButtonAction->click();
    EXPECT_EQ(Text(Status()), "Test has stopped") << "before the event loop runs again";

    // Repeated because the thread may get a different distance between the two clicks each time.
    for (int Cycle = 0; Cycle < 20; ++Cycle) {
        SCOPED_TRACE(Cycle);
        Form->ButtonAction->click();
        Form->ButtonAction->click();  // before "started" can have been delivered
        EXPECT_EQ(Text(Status()), "Test has stopped");
        // Serves the event loop so that notifications still in the queue are delivered, and then
        // the text must not have changed.
        QTest::qWait(5);
        EXPECT_EQ(Text(Status()), "Test has stopped");
    }
}

TEST_F(TForm1TestRunTest, ClosingDuringATestStopsItFirst) {
    const uint16_t Port = EnterOwnLoopback();
    Form->show();
    Form->ButtonAction->click();
    ASSERT_TRUE(WaitUntil([&] { return StatusIs("Test has started"); }));

    // No Stop click comes first: closing has to end the thread, free the port and balance the
    // library calls by itself.
    EXPECT_TRUE(Form->close());
    ExpectIdle();
    EXPECT_FALSE(Form->isVisible());
    EXPECT_EQ(Library.StartupCount(), 1);
    EXPECT_EQ(Library.CleanupCount(), 1);
    EXPECT_TRUE(PortIsFree(Port)) << "thread ended and socket closed";
}

TEST_F(TForm1TestRunTest, ClosingWhenIdleDoesNothingToTheLibrary) {
    Form->show();
    EXPECT_TRUE(Form->close());
    // Closing must not send a cleanup without a matching start.
    EXPECT_EQ(Library.StartupCount(), 0);
    EXPECT_EQ(Library.CleanupCount(), 0);
}

TEST_F(TForm1TestRunTest, DestroyingTheWindowDuringATestStopsIt) {
    const uint16_t Port = EnterOwnLoopback();
    Form->ButtonAction->click();
    ASSERT_TRUE(WaitUntil([&] { return StatusIs("Test has started"); }));
    // From here on Form is null, so only the library counts and the port can be checked;
    // ExpectIdle() would dereference it.
    Form.reset();
    EXPECT_EQ(Library.CleanupCount(), 1);
    EXPECT_EQ(SocketLibraryStartCount(), LibraryStartsBefore);
    EXPECT_TRUE(PortIsFree(Port)) << "thread ended and socket closed";
}

TEST_F(TForm1TestRunTest, AStartedTestNamesItsStateForScreenReaders) {
    EnterOwnLoopback();
    Form->ButtonAction->click();
    ASSERT_TRUE(WaitUntil([&] { return StatusIs("Test has started"); }));
    // The same interface is asked again after Stop, so the name has to follow the label's text and
    // not stay as it was at the first query.
    QAccessibleInterface* Status = QAccessible::queryAccessibleInterface(Form->LabelStatus);
    ASSERT_NE(Status, nullptr);
    EXPECT_EQ(Text(Status->text(QAccessible::Name)), "Test state: Test has started");
    QAccessibleInterface* Port = QAccessible::queryAccessibleInterface(Form->LabelReceivePort);
    ASSERT_NE(Port, nullptr);
    EXPECT_EQ(Text(Port->text(QAccessible::Name)),
              "Bound receive port: " + Text(Form->LabelReceivePort->text()));
    Form->ButtonAction->click();
    EXPECT_EQ(Text(Status->text(QAccessible::Name)), "Test state: Test has stopped");
}

struct TBadInput {
    const char* Name;
    QString Address;
    QString DestPort;
    QString ReceivePort;
};

// Every destination either fails to resolve at once (".invalid", through a fake
// lookup) or is local, so whatever the fields hold, no datagram leaves the machine.
std::vector<TBadInput> BadInputs() {
    // 247 characters plus the 8 of ".invalid" make 255, the most the address field takes, so the
    // ending that the fake lookup relies on is not cut off.
    const QString Long = QString(247, QLatin1Char('x')) + QStringLiteral(".invalid");
    return {
        {"all empty", {}, {}, {}},
        {"letters", QStringLiteral("letters.invalid"), QStringLiteral("abc"),
         QStringLiteral("xyz")},
        {"huge ports", QStringLiteral("127.0.0.1"), QStringLiteral("99999"),
         QStringLiteral("99999")},
        {"negative ports", QStringLiteral("127.0.0.1"), QStringLiteral("-1"), QStringLiteral("-1")},
        {"blanks", QStringLiteral("   "), QStringLiteral("  "), QStringLiteral(" 1 ")},
        {"unresolvable name", QStringLiteral("nothing-here.invalid"), QStringLiteral("7"),
         QStringLiteral("0")},
        {"255 characters", Long, QStringLiteral("65535"), QStringLiteral("0")},
        {"format and non-ASCII", QStringLiteral("%s%n\u00e4\u00df\u20ac.invalid"),
         QStringLiteral("%d"), QStringLiteral("\u00e4")},
    };
}

TEST_F(TForm1TestRunTest, BadInputNeverCrashesAndStopAlwaysReturnsToIdle) {
    test::TFakeHostLookup Lookup;  // ".invalid" names fail without a name server
    // One window serves all the inputs in turn, so whatever a bad input leaves behind must not
    // keep the next test from starting.
    for (const TBadInput& Input : BadInputs()) {
        SCOPED_TRACE(Input.Name);
        Enter(Input.Address, Input.DestPort, Input.ReceivePort);
        Form->ButtonAction->click();
        // Bad input does not refuse the start: the window goes into its running state and waits
        // for Stop as usual.
        ExpectRunning();
        // Gives the ping thread time to work on the input before it is stopped.
        QTest::qWait(30);
        Form->ButtonAction->click();
        ExpectIdle();
    }
    // Every start must have been matched by a stop, including those whose input was useless.
    EXPECT_EQ(SocketLibraryStartCount(), LibraryStartsBefore);
}

}  // namespace
}  // namespace ravelto
