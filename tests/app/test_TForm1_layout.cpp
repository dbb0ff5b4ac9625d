// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTest>
#include <QTimer>
#include <string>
#include <vector>

#include "app/UnitGUI.h"

namespace ravelto {
namespace {

// Checks the main window as it stands without a ping test running: its component tree, initial
// texts, geometry, fonts, keyboard order and the names screen readers get. Each test works on a
// window of its own, and only the tests that need real resizing or keyboard focus show it.
// Expected positions are in pixels relative to the parent, so a control in a group box is measured
// from that box. The font tests accept that the preferred face may be missing, and a shared helper
// checks for overlaps and cut-off text, first with the initial texts and then with the widest
// ones.
std::string Text(const QString& S) {
    return S.toStdString();
}

// An object without an accessible interface yields "(none)", so the comparison fails with a
// readable message instead of a null dereference.
std::string AccessibleName(QObject* Object) {
    QAccessibleInterface* Interface = QAccessible::queryAccessibleInterface(Object);
    return Interface != nullptr ? Text(Interface->text(QAccessible::Name)) : "(none)";
}

class TForm1LayoutTest : public testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so changes to texts, size or focus do not
    // carry over to the next one.
    TForm1 Form;
};

TEST_F(TForm1LayoutTest, EveryComponentIsFoundByItsNameUnderItsParent) {
    struct TComponentCase {
        QObject* Component;
        const char* Name;
        QObject* Parent;
    };
    const std::vector<TComponentCase> Cases = {
        {Form.Panel1, "Panel1", &Form},
        {Form.Panel2, "Panel2", &Form},
        {Form.Label1, "Label1", Form.Panel2},
        {Form.EditDA, "EditDA", Form.Panel2},
        {Form.Label2, "Label2", Form.Panel2},
        {Form.EditDP, "EditDP", Form.Panel2},
        {Form.Label4, "Label4", Form.Panel2},
        {Form.LabelReceivePort, "LabelReceivePort", Form.Panel2},
        {Form.ButtonAction, "ButtonAction", Form.Panel2},
        {Form.GroupBox1, "GroupBox1", Form.Panel2},
        {Form.Label3, "Label3", Form.GroupBox1},
        {Form.LabelPing, "LabelPing", Form.GroupBox1},
        {Form.GroupBox5, "GroupBox5", Form.Panel2},
        {Form.Panel7, "Panel7", Form.GroupBox5},
        {Form.Panel6, "Panel6", Form.GroupBox5},
        {Form.Panel3, "Panel3", Form.GroupBox5},
        {Form.Panel5, "Panel5", Form.GroupBox5},
        {Form.Panel4, "Panel4", Form.GroupBox5},
        {Form.Panel8, "Panel8", Form.GroupBox5},
        {Form.Panel9, "Panel9", Form.GroupBox5},
        {Form.LabelStatus, "LabelStatus", Form.Panel2},
        {Form.EditRP, "EditRP", Form.Panel2},
        {Form.TimerUpdater, "TimerUpdater", &Form},
    };
    EXPECT_EQ(Text(Form.objectName()), "Form1");
    for (const TComponentCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Ends the test here on a null pointer, as the parent check below dereferences it.
        ASSERT_NE(Case.Component, nullptr);
        // The search is recursive, so it starts from the form even for controls inside group
        // boxes. Comparing the result with the member shows that the name leads to this very
        // object.
        EXPECT_EQ(Form.findChild<QObject*>(QString::fromLatin1(Case.Name)), Case.Component);
        EXPECT_EQ(Case.Component->parent(), Case.Parent);
    }
}

TEST_F(TForm1LayoutTest, StartsIdleWithTheStoredTexts) {
    EXPECT_EQ(Text(Form.windowTitle()), "Ravelto");
    EXPECT_FALSE(Form.Running());
    const std::vector<std::pair<QLabel*, const char*>> Labels = {
        {Form.Panel1, "Ravelto"},
        {Form.Panel2, " "},
        {Form.Label1, "Destination address:"},
        {Form.Label2, "Destination port:"},
        {Form.Label4, "Receive port:"},
        {Form.LabelReceivePort, "0"},
        {Form.LabelStatus, "Test has stopped"},
        {Form.Label3, "round trip time:"},
        {Form.LabelPing, "not available"},
        {Form.Panel7, "Ravelto"},
        {Form.Panel6, "author: Ravelto developers"},
        {Form.Panel9, "nickname: the ravelto crew"},
        {Form.Panel3, "released: 22-December-2026"},
        {Form.Panel5, "version: 1.01"},
        {Form.Panel4, "website: none"},
        {Form.Panel8, "e-mail: none"},
    };
    for (const auto& [Label, Expected] : Labels)
        EXPECT_EQ(Text(Label->text()), Expected) << Text(Label->objectName());
    EXPECT_EQ(Text(Form.GroupBox1->title()), " Results: ");
    EXPECT_EQ(Text(Form.GroupBox5->title()), " About: ");

    EXPECT_EQ(Text(Form.EditDA->text()), "");
    EXPECT_EQ(Text(Form.EditDP->text()), "");
    EXPECT_EQ(Text(Form.EditRP->text()), "0");
    EXPECT_EQ(Form.EditDA->maxLength(), 255);
    EXPECT_EQ(Form.EditDP->maxLength(), 5);
    EXPECT_EQ(Form.EditRP->maxLength(), 5);

    EXPECT_EQ(Text(Form.ButtonAction->text()), "Start");
    // Default and auto-default are the two settings by which Enter in a dialog can press a button,
    // so both are pinned to off.
    EXPECT_FALSE(Form.ButtonAction->isDefault());
    EXPECT_FALSE(Form.ButtonAction->autoDefault());

    // The interval of 1000 ms is already set, but the timer must not tick before a test is
    // started.
    EXPECT_FALSE(Form.TimerUpdater->isActive());
    EXPECT_EQ(Form.TimerUpdater->interval(), 1000);
}

TEST_F(TForm1LayoutTest, ControlsSitWhereTheStoredLayoutPutsThem) {
    // The two panels fill the form without a gap: 41 + 381 = 422 pixels.
    EXPECT_EQ(Form.size(), QSize(278, 422));
    EXPECT_EQ(Form.Panel1->geometry(), QRect(0, 0, 278, 41));
    EXPECT_EQ(Form.Panel2->geometry(), QRect(0, 41, 278, 381));
    const std::vector<std::pair<QWidget*, QRect>> Boxes = {
        {Form.EditDA, {120, 12, 121, 21}},    {Form.EditDP, {104, 36, 49, 21}},
        {Form.EditRP, {88, 60, 49, 21}},      {Form.ButtonAction, {16, 88, 75, 25}},
        {Form.GroupBox1, {16, 120, 249, 49}}, {Form.GroupBox5, {15, 176, 249, 193}},
    };
    for (const auto& [Widget, Geometry] : Boxes)
        EXPECT_EQ(Widget->geometry(), Geometry) << Text(Widget->objectName());
    // Labels keep their place and size themselves to their text.
    const std::vector<std::pair<QLabel*, QPoint>> Labels = {
        {Form.Label1, {16, 16}},       {Form.Label2, {16, 40}},
        {Form.Label4, {16, 64}},       {Form.LabelReceivePort, {152, 64}},
        {Form.LabelStatus, {104, 94}}, {Form.Label3, {8, 24}},
        {Form.LabelPing, {88, 24}},
    };
    for (const auto& [Label, Position] : Labels) {
        EXPECT_EQ(Label->pos(), Position) << Text(Label->objectName());
        // The size hint depends on the font in use, so no fixed size is expected here, unlike for
        // the boxes above.
        EXPECT_EQ(Label->size(), Label->sizeHint()) << Text(Label->objectName());
    }
}

TEST_F(TForm1LayoutTest, InformationPanelsStackFromTheTopAcrossTheInnerWidth) {
    const std::vector<std::pair<QLabel*, int>> Panels = {
        {Form.Panel7, 26}, {Form.Panel6, 24}, {Form.Panel9, 24}, {Form.Panel3, 24},
        {Form.Panel5, 24}, {Form.Panel4, 24}, {Form.Panel8, 24},
    };
    // Each panel must begin where the one before it ends. Panel7 starts at 15 and is 26 high, so
    // Panel6 starts at 41; six panels of 24 then end at 185, inside the box's height of 193. The
    // width of 245 is the box's 249 less 2 pixels on either side. The list follows the order on
    // the screen, which is not the order of the names.
    int Top = 15;
    for (const auto& [Panel, Height] : Panels) {
        EXPECT_EQ(Panel->geometry(), QRect(2, Top, 245, Height)) << Text(Panel->objectName());
        EXPECT_EQ(Panel->frameShape(), QFrame::NoFrame);
        // Tests the horizontal flag alone, so the vertical alignment is left open.
        EXPECT_TRUE(Panel->alignment() & Qt::AlignHCenter);
        Top += Height;
    }
}

TEST_F(TForm1LayoutTest, ResizingStretchesTheTwoPanelsAndMovesNothingElse) {
    // Taken before the window is shown, and recursively, so the labels inside the group boxes are
    // compared as well.
    std::vector<std::pair<QWidget*, QRect>> Before;
    for (QWidget* Child : Form.Panel2->findChildren<QWidget*>())
        Before.emplace_back(Child, Child->geometry());
    Form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
    Form.resize(400, 600);
    // The new size of a shown window may reach its children only through the event loop, so the
    // width is waited for before the geometry is compared. Of the new height of 600, Panel1 keeps
    // 41 and Panel2 gets the other 559.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Form.Panel2->width() == 400; }, 2000));
    EXPECT_EQ(Form.Panel1->geometry(), QRect(0, 0, 400, 41));
    EXPECT_EQ(Form.Panel2->geometry(), QRect(0, 41, 400, 559));
    for (const auto& [Child, Geometry] : Before)
        EXPECT_EQ(Child->geometry(), Geometry) << Text(Child->objectName());
}

TEST_F(TForm1LayoutTest, TabMovesThroughTheEntryFieldsAndTheButtonOnly) {
    Form.show();
    // QApplication::focusWidget() is null while no window of the application is active, and the
    // key clicks below need a target.
    QApplication::setActiveWindow(&Form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Form));
    // The first field is repeated at the end to check that Tab wraps round from the button.
    const std::vector<QWidget*> Order = {Form.EditDA, Form.EditDP, Form.EditRP, Form.ButtonAction,
                                         Form.EditDA};
    EXPECT_EQ(QApplication::focusWidget(), Order.front());
    for (size_t i = 1; i < Order.size(); ++i) {
        // The key goes to whichever widget has the focus now, so after one wrong step the later
        // checks are likely to fail too; the first failure is the one to look at.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), Order[i]) << "after Tab number " << i;
    }
}

TEST_F(TForm1LayoutTest, TypingStopsAtTheFieldsMaximumLength) {
    Form.EditDP->clear();
    // Simulated key presses take the same path as a user's typing. The sixth and seventh digits
    // are dropped, and the first five stay.
    QTest::keyClicks(Form.EditDP, "1234567");
    EXPECT_EQ(Text(Form.EditDP->text()), "12345");
    Form.EditDA->clear();
    QTest::keyClicks(Form.EditDA, QString(300, QLatin1Char('a')));
    EXPECT_EQ(Form.EditDA->text().size(), 255);
}

TEST_F(TForm1LayoutTest, CentredOnTheScreen) {
    const QScreen* Screen = Form.screen();
    ASSERT_NE(Screen, nullptr);
    // QRect::center() rounds to whole pixels, so each axis may be off by one; the limit of 2 on
    // the sum of both allows for that.
    const QPoint Offset = Form.geometry().center() - Screen->geometry().center();
    EXPECT_LE(Offset.manhattanLength(), 2) << Offset.x() << ", " << Offset.y();
}

TEST_F(TForm1LayoutTest, UsesLiberationSansAtElevenPixelsWhereInstalled) {
    if (!QFontDatabase::hasFamily(QStringLiteral("Liberation Sans")))
        GTEST_SKIP() << "Liberation Sans is not installed";
    EXPECT_EQ(Text(QFontInfo(Form.font()).family()), "Liberation Sans");
    EXPECT_EQ(Form.font().pixelSize(), 11);
    EXPECT_EQ(Form.Panel1->font().pixelSize(), 19);
    EXPECT_TRUE(Form.Panel1->font().bold());
    EXPECT_EQ(Form.Panel7->font().pixelSize(), 19);
    EXPECT_TRUE(Form.Panel7->font().bold());
}

// Where the face is missing the fallback may be wider (DejaVu Sans is): the
// font then shrinks until the entry labels clear their boxes again.
TEST_F(TForm1LayoutTest, AFallbackFaceShrinksUntilTheEntryLabelsFit) {
    // Naming a family that does not exist makes Qt choose a substitute, so the fallback is
    // exercised even where Liberation Sans is installed.
    QFont Missing(QStringLiteral("No Such Face Anywhere"));
    Missing.setPixelSize(11);
    const QFont Fitted = FitEntryLabels(Missing, {Form.Label1, Form.Label2, Form.Label4});
    // Fitting may only shrink the font, from the 11 pixels given down to no less than 8.
    EXPECT_LE(Fitted.pixelSize(), 11);
    EXPECT_GE(Fitted.pixelSize(), 8);
    const QFontMetrics Metrics(Fitted);
    // The text must end before its buddy field begins. For a label at x = 16 whose field is at x =
    // 88, the text has to be narrower than 72 pixels. Each of these labels needs a buddy, as it is
    // dereferenced here.
    for (const QLabel* Label : {Form.Label1, Form.Label2, Form.Label4})
        EXPECT_LT(Label->x() + Metrics.horizontalAdvance(Label->text()), Label->buddy()->x())
            << Text(Label->objectName()) << " in " << Text(QFontInfo(Fitted).family());
}

// No control overlaps a sibling, leaves its parent or sits on a group box's
// title, and no label is narrower than its text: with the widest texts too.
void ExpectNothingOverlapsOrIsCutOff(TForm1& Form) {
    for (QWidget* Parent :
         {static_cast<QWidget*>(Form.Panel2), static_cast<QWidget*>(Form.GroupBox1),
          static_cast<QWidget*>(Form.GroupBox5)}) {
        // Stays 0 for the plain panel; for a group box it becomes the first row below the title.
        int ContentTop = 0;
        if (auto* Box = qobject_cast<QGroupBox*>(Parent)) {
            QStyleOptionGroupBox Option;
            // The style decides where the title is drawn, so it is asked with the same option a
            // group box would paint with. bottom() is the last row inside the rectangle, hence the
            // 1 added: a title ending in row 14 leaves the content to start at 15.
            Option.initFrom(Box);
            Option.text = Box->title();
            Option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
            ContentTop =
                Box->style()
                    ->subControlRect(QStyle::CC_GroupBox, &Option, QStyle::SC_GroupBoxLabel, Box)
                    .bottom() +
                1;
        }
        // Direct children only: deeper ones have coordinates relative to another parent and could
        // not be compared with these.
        const QList<QWidget*> Children = Parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        for (QWidget* Child : Children) {
            SCOPED_TRACE(Text(Child->objectName()));
            EXPECT_TRUE(Parent->rect().contains(Child->geometry()));
            EXPECT_GE(Child->y(), ContentTop);
            if (auto* Label = qobject_cast<QLabel*>(Child)) {
                const QFontMetrics Metrics(Label->font());
                EXPECT_GE(Label->width(), Metrics.horizontalAdvance(Label->text()));
                EXPECT_GE(Label->height(), Metrics.height());
            }
            for (QWidget* Other : Children) {
                if (Other == Child) continue;
                // Rectangles that merely touch do not intersect, so panels stacked edge to edge
                // pass.
                EXPECT_FALSE(Child->geometry().intersects(Other->geometry()))
                    << "overlaps " << Text(Other->objectName());
            }
        }
    }
}

TEST_F(TForm1LayoutTest, NoTextOverlapsOrIsCutOffAtTheChosenFont) {
    {
        SCOPED_TRACE("initial texts");
        ExpectNothingOverlapsOrIsCutOff(Form);
    }
    // The widest texts the running window shows.
    Form.LabelPing->setText(RoundTripText(4294967295u, QLocale::c()));
    // These labels are in no layout that would resize them, so each must be fitted to its new text
    // before it is measured.
    Form.LabelPing->adjustSize();
    Form.LabelStatus->setText(QStringLiteral("Test has started"));
    Form.LabelStatus->adjustSize();
    Form.LabelReceivePort->setText(QStringLiteral("65535"));
    Form.LabelReceivePort->adjustSize();
    SCOPED_TRACE("widest texts");
    ExpectNothingOverlapsOrIsCutOff(Form);
}

TEST_F(TForm1LayoutTest, ScreenReadersHearTheLabelsOfTheFieldsAndTheStatus) {
    EXPECT_EQ(AccessibleName(Form.EditDA), "Destination address:");
    EXPECT_EQ(AccessibleName(Form.EditDP), "Destination port:");
    EXPECT_EQ(AccessibleName(Form.EditRP), "Receive port:");
    // The names of the three value labels combine a fixed description with the text shown, so a
    // bare "0" is announced with its meaning.
    EXPECT_EQ(AccessibleName(Form.LabelStatus), "Test state: Test has stopped");
    EXPECT_EQ(AccessibleName(Form.LabelReceivePort), "Bound receive port: 0");
    EXPECT_EQ(AccessibleName(Form.LabelPing), "Round trip time: not available");
}

}  // namespace
}  // namespace ravelto
