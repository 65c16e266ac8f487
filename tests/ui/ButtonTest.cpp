// How keys and the mouse click a button.
#include "ShellFixture.h"

namespace {

class ButtonClicks : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_TRUE(form->FocusControl(B(2)));
  }
  void Mouse(QEvent::Type type, QPoint pos) {
    QMouseEvent e(type, pos, B(2)->mapToGlobal(pos), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(B(2), &e);
  }
};

TEST_F(ButtonClicks, EnterClicksOnKeyDownAndAtEveryAutoRepeat) {
  SendKey(B(2), QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  EXPECT_EQ(Clicks(2), 1);
  SendKey(B(2), QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, true);
  SendKey(B(2), QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, true);
  EXPECT_EQ(Clicks(2), 3);
  SendKey(B(2), QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
  EXPECT_EQ(Clicks(2), 3);
  // The keypad's Enter clicks too.
  SendKey(B(2), QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(Clicks(2), 4);
}

TEST_F(ButtonClicks, EnterWithShiftCtrlOrAltDoesNotClick) {
  for (auto mods : {Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier}) {
    SendKey(B(2), QEvent::KeyPress, Qt::Key_Return, mods);
    SendKey(B(2), QEvent::KeyRelease, Qt::Key_Return, mods);
  }
  EXPECT_EQ(Clicks(2), 0);
}

TEST_F(ButtonClicks, SpaceClicksOnceOnRelease) {
  SendKey(B(2), QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
  EXPECT_EQ(Clicks(2), 0);
  EXPECT_TRUE(B(2)->isDown());
  for (int i = 0; i < 3; ++i) {  // held: the window system repeats release and press
    SendKey(B(2), QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, true);
    SendKey(B(2), QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, true);
  }
  EXPECT_EQ(Clicks(2), 0);
  SendKey(B(2), QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier);
  EXPECT_EQ(Clicks(2), 1);
  EXPECT_FALSE(B(2)->isDown());
}

TEST_F(ButtonClicks, SpaceReleasedWithoutItsPressDoesNotClick) {
  // Space went down on Button1; the focus moved on before it came up.
  SendKey(B(1), QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
  ASSERT_TRUE(form->FocusControl(B(2)));
  SendKey(B(2), QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier);
  EXPECT_EQ(Clicks(1), 0);
  EXPECT_EQ(Clicks(2), 0);
}

TEST_F(ButtonClicks, MousePressFocusesAndReleaseOverTheButtonClicks) {
  QTest::mousePress(B(5), Qt::LeftButton);
  EXPECT_EQ(Focused(), B(5));
  EXPECT_EQ(Clicks(5), 0);
  QTest::mouseRelease(B(5), Qt::LeftButton);
  EXPECT_EQ(Clicks(5), 1);
}

TEST_F(ButtonClicks, ReleaseOutsideTheButtonDoesNotClick) {
  Mouse(QEvent::MouseButtonPress, QPoint(10, 10));
  Mouse(QEvent::MouseMove, QPoint(200, 10));
  EXPECT_FALSE(B(2)->isDown());
  Mouse(QEvent::MouseButtonRelease, QPoint(200, 10));
  EXPECT_EQ(Clicks(2), 0);
}

TEST_F(ButtonClicks, DoubleClickGivesTwoClicks) {
  // As the window system delivers it: press, release, double-click, release.
  Mouse(QEvent::MouseButtonPress, QPoint(10, 10));
  Mouse(QEvent::MouseButtonRelease, QPoint(10, 10));
  Mouse(QEvent::MouseButtonDblClick, QPoint(10, 10));
  Mouse(QEvent::MouseButtonRelease, QPoint(10, 10));
  EXPECT_EQ(Clicks(2), 2);
}

TEST_F(ButtonClicks, RightButtonDoesNotClick) {
  QTest::mouseClick(B(3), Qt::RightButton);
  EXPECT_EQ(Clicks(3), 0);
  EXPECT_EQ(Focused(), B(2));
}

TEST_F(ButtonClicks, SenderIsTheClickedButton) {
  TObject* sender = nullptr;
  B(4)->OnClick = [&](TObject* s) { sender = s; };
  QTest::mouseClick(B(4), Qt::LeftButton);
  EXPECT_EQ(sender, B(4));
}

}  // namespace
