// SPDX-License-Identifier: MIT
// The main window: the entry fields, the Start/Stop button, the status texts
// refreshed once a second, and the test it owns while one runs.
#pragma once

#include <QList>
#include <QWidget>
#include <cstdint>
#include <memory>

class QCloseEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace ravelto {

class TObject;
class TpingTest;

// "%8.3f milliseconds" of the microsecond count: at least eight characters,
// right-aligned, the locale's decimal separator and no group separator.
QString RoundTripText(uint32_t RoundTripTime, const QLocale& Locale);

// Font at the largest pixel size, up to its own, at which every label still
// ends before the entry box it names (its buddy).
QFont FitEntryLabels(QFont Font, const QList<QLabel*>& Labels);

class TForm1 : public QWidget {
    Q_OBJECT

  public:
    explicit TForm1(QWidget* Parent = nullptr);
    ~TForm1() override;  // stops a running test, also when the window goes without closing

    QLabel* Panel1 = nullptr;
    QLabel* Panel2 = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* EditDA = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* EditDP = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* LabelReceivePort = nullptr;
    QPushButton* ButtonAction = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* LabelPing = nullptr;
    QGroupBox* GroupBox5 = nullptr;
    QLabel* Panel7 = nullptr;
    QLabel* Panel6 = nullptr;
    QLabel* Panel3 = nullptr;
    QLabel* Panel5 = nullptr;
    QLabel* Panel4 = nullptr;
    QLabel* Panel8 = nullptr;
    QLabel* Panel9 = nullptr;
    QLabel* LabelStatus = nullptr;
    QLineEdit* EditRP = nullptr;
    QTimer* TimerUpdater = nullptr;

    void TimerUpdaterTimer(QObject* Sender);
    void ButtonActionClick(QObject* Sender);
    void FormClose(QObject* Sender, QCloseEvent* Action);
    void PingTestStarted(TObject* Sender);  // on the ping thread
    void PingTestStopped(TObject* Sender);  // on the ping thread

    bool Running() const { return FRunning; }

  protected:
    void closeEvent(QCloseEvent* Event) override;

  private:
    void Start();
    void Stop();

    bool FRunning = false;
    std::unique_ptr<TpingTest> FPingTest;
};

extern TForm1* Form1;

}  // namespace ravelto
