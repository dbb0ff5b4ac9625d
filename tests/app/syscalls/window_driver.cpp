// SPDX-License-Identifier: MIT
// The window as main.cpp runs it, driven as a user drives it: the destination
// 127.0.0.1 and the given port typed in as both destination and receive port
// (the window answers its own requests), Start, a few seconds of requests,
// Stop, the window closed. Exits 1 when no round trip was measured, so that a
// trace of a run that never worked is not compared.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app/ProgramModules.h"
#include "app/UnitGUI.h"
#include "ping/UnitPingData.h"

namespace {

constexpr uint32_t NoRoundTrip = 4294967295u;

uint32_t RoundTrip() {
    using namespace ravelto;
    PingData->FLock.Enter();
    const uint32_t Value = PingData->RoundTripTime;
    PingData->FLock.Leave();
    return Value;
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace ravelto;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT MILLISECONDS\n", argv[0]);
        return 2;
    }
    const QString Port = QString::fromLatin1(argv[1]);
    const int RunMs = std::atoi(argv[2]);
    int QtArgc = 1;
    char* QtArgv[] = {argv[0], nullptr};
    QApplication Application(QtArgc, QtArgv);

    bool Measured = false;
    // Queued before the event loop starts: runs once the window is shown.
    QTimer::singleShot(0, [&] {
        PingData->FLock.Enter();
        PingData->RoundTripTime = NoRoundTrip;
        PingData->FLock.Leave();
        Form1->EditDA->setText(QStringLiteral("127.0.0.1"));
        Form1->EditDP->setText(Port);
        Form1->EditRP->setText(Port);
        Form1->ButtonAction->click();
        QTimer::singleShot(RunMs, [&] {
            Measured = RoundTrip() != NoRoundTrip;
            Form1->ButtonAction->click();
            Form1->close();
        });
    });
    RunProgram(ProgramModules, [] { return new TForm1; });
    if (!Measured) std::fprintf(stderr, "window_driver: no round trip was measured\n");
    return Measured ? 0 : 1;
}
