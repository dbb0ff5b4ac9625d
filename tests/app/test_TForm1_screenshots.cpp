// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>

#include "app/UnitGUI.h"
#include "test_app_support.h"

namespace ravelto {
namespace {

// Grabs the window at start, during and after a test. The grabs are written to
// the folder in RAVELTO_SCREENSHOT_DIR, if set, for a person to look at; run
// under QT_SCALE_FACTOR=2 they show whether the window scales.
TEST(TForm1ScreenshotTest, GrabsAtStartDuringAndAfterATestAtTheScreensScale) {
    TForm1 Form;
    Form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
    const QString Folder = qEnvironmentVariable("RAVELTO_SCREENSHOT_DIR");
    const auto Grab = [&](const char* Name) {
        SCOPED_TRACE(Name);
        const QPixmap Shot = Form.grab();
        ASSERT_FALSE(Shot.isNull());
        EXPECT_EQ(Shot.size(), Form.size() * Form.devicePixelRatioF());
        if (!Folder.isEmpty()) {
            EXPECT_TRUE(Shot.save(QDir(Folder).filePath(QString::fromLatin1(Name) + ".png")));
        }
    };
    Grab("start");

    const uint16_t Port = test::FreeUdpPort();
    Form.EditDA->setText(QStringLiteral("127.0.0.1"));
    Form.EditDP->setText(QString::number(Port));
    Form.EditRP->setText(QString::number(Port));
    Form.ButtonAction->click();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Form.LabelPing->text().endsWith(QLatin1String(" milliseconds")); }, 5000));
    ASSERT_EQ(Form.LabelStatus->text().toStdString(), "Test has started");
    Grab("running");

    Form.ButtonAction->click();
    QTest::qWait(20);
    Grab("stopped");
}

}  // namespace
}  // namespace ravelto
