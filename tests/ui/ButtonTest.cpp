// How keys and the mouse click a button, and that a click's command never starts
// inside another.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ShellFixture.h"
#include "ui/BusyFeedback.h"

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

// Space as the X server delivers it: every event with its server time (ms). A held
// key repeats as a release and a press at the same time, which Qt marks as a
// repeat only sometimes.
struct SpaceEvent {
  QEvent::Type type;
  quint64 time;
  bool flagged = false;  // marked as auto-repeat
};

void SendSpace(QWidget* w, const SpaceEvent& s) {
  QKeyEvent e(s.type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), s.flagged);
  e.setTimestamp(s.time);
  QApplication::sendEvent(w, &e);
}

TEST_F(ButtonClicks, SpaceFromTheServerClicksOncePerPressHoweverItsRepeatsAreMarked) {
  constexpr auto P = QEvent::KeyPress;
  constexpr auto R = QEvent::KeyRelease;
  const struct {
    const char* name;
    std::vector<SpaceEvent> events;
    int clicks;
  } cases[] = {
      {"a tap", {{P, 1000}, {R, 1090}}, 1},
      {"held, no repeat marked", {{P, 1000}, {R, 1500}, {P, 1500}, {R, 1533}, {P, 1533}, {R, 1566}, {P, 1566}, {R, 2600}}, 1},
      {"held, some repeats marked",
       {{P, 1000}, {R, 1500, true}, {P, 1500, true}, {R, 1533}, {P, 1533}, {R, 1566, true}, {P, 1566, true}, {R, 2600}},
       1},
      {"two quick taps", {{P, 1000}, {R, 1080}, {P, 1100}, {R, 1180}}, 2},
      {"a tap, then a press at another time held", {{P, 1000}, {R, 1080}, {P, 1081}, {R, 1600}, {P, 1600}, {R, 1700}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clicks.clear();
    for (const SpaceEvent& e : c.events) SendSpace(B(2), e);
    // The last release is held back a moment: a press at its time would be a repeat.
    EXPECT_EQ(Clicks(2), c.clicks - 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Clicks(2) >= c.clicks; }, 2000));
    // Another key takes any release still held back as the key coming up, at once:
    // nothing more comes.
    SendKey(B(2), QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
    SendKey(B(2), QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier);
    EXPECT_EQ(Clicks(2), c.clicks);
    EXPECT_FALSE(B(2)->isDown());
  }
}

TEST_F(ButtonClicks, AnotherKeyAfterASpaceReleaseTakesItAsTheKeyComingUp) {
  SendSpace(B(2), {QEvent::KeyPress, 1000});
  SendSpace(B(2), {QEvent::KeyRelease, 1090});
  EXPECT_EQ(Clicks(2), 0);
  // Enter: the Space's click at once, then the Enter's; nothing more, even once
  // another key would take a release still held back.
  SendKey(B(2), QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  EXPECT_EQ(Clicks(2), 2);
  SendKey(B(2), QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
  SendKey(B(2), QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier);
  EXPECT_EQ(Clicks(2), 2);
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

// One command at a time. A click's handler runs as the one command under way; a
// click asked for inside it (by a timer in the pumps of its long work) runs once it
// has ended, once; a Space release still held back on one button when another is
// clicked was given first, and its click goes first.
TEST_F(ButtonClicks, NoCommandStartsInsideAnother) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> log;
  int running = 0, deepest = 0;
  // Button n's command: noted as it starts and ends, `work` in between.
  auto command = [&](int n, std::function<void()> work) {
    B(n)->OnClick = [&, n, work](TObject*) {
      log.push_back("B" + std::to_string(n));
      deepest = std::max(deepest, ++running);
      if (work) work();
      --running;
    };
  };
  // Long work with feedback, whose pumps let timers run: longer than a held
  // Space release waits for its repeat.
  auto long_work = [&] {
    TBusyFeedback busy(form.get());
    const auto end = Clock::now() + std::chrono::milliseconds(300);
    for (uint64_t i = 0; Clock::now() < end; ++i) {
      busy.Step(i, 0);
      std::this_thread::yield();
    }
  };
  const struct Case {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> order;
  } cases[] = {
      {"a timer clicks during the work",
       [&] {
         command(5, [&] {
           QTimer::singleShot(0, B(3), [&] { B(3)->Click(); });
           long_work();
         });
         QTest::mouseClick(B(5), Qt::LeftButton);
       },
       {"B5", "B3"}},
      {"Space released on one button, then a click on another",
       [&] {
         command(5, long_work);
         ASSERT_TRUE(form->FocusControl(B(2)));
         SendSpace(B(2), {QEvent::KeyPress, 1000});
         SendSpace(B(2), {QEvent::KeyRelease, 1090});
         QTest::mouseClick(B(5), Qt::LeftButton);
       },
       {"B2", "B5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    deepest = 0;
    for (int n = 1; n <= 6; ++n) command(n, nullptr);
    c.act();
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.size() >= c.order.size(); }, 2000));
    QCoreApplication::processEvents();
    EXPECT_EQ(log, c.order);
    EXPECT_EQ(deepest, 1) << "a command started inside another";
    EXPECT_FALSE(Application->CommandRunning());
  }
}

}  // namespace
