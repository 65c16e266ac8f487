// Feedback during long work on the interface thread, on a scripted clock: when the
// pointer and the progress indicator appear and that they go, that input is held
// back until the work ends while paints, timers and requests from other threads go
// on (also where the work only asks whether to stop), and that a close waits.
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "ShellFixture.h"
#include "ui/BusyFeedback.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class BusyFeedbackTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    saved_ = TBusyFeedback::Timing();
    TBusyFeedback::Timing() = {200ms, 1000ms, 50ms, [this] { return now_; }, {}};
  }
  void TearDown() override {
    TBusyFeedback::Timing() = saved_;
    ShellFixture::TearDown();
  }

  void At(std::chrono::milliseconds t) { now_ = Clock::time_point(t); }
  static Qt::CursorShape Pointer() {
    const QCursor* c = QGuiApplication::overrideCursor();
    return c ? c->shape() : Qt::ArrowCursor;
  }
  QWidget* Indicator() const {
    return form->findChild<QWidget*>(QString::fromLatin1(TBusyFeedback::kIndicatorName));
  }
  QMouseEvent* MouseAt(QEvent::Type type, QWidget* w) const {
    QPointF at(w->width() / 2.0, w->height() / 2.0);
    return new QMouseEvent(type, at, w->mapToGlobal(at), Qt::LeftButton,
                           type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
  }

  // A mouse event as the window system gives it: with its server time (ms).
  QMouseEvent* StampedMouseAt(QEvent::Type type, QWidget* w, uint64_t time) const {
    QMouseEvent* e = MouseAt(type, w);
    e->setTimestamp(time);
    return e;
  }

  Clock::time_point now_{};
  TBusyTiming saved_;
};

// The window system's time as the scripted clock gives it: the server started
// 10 s before the work's clock.
uint64_t ServerTimeAt(Clock::time_point t) {
  return 10000 + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

TEST_F(BusyFeedbackTest, PointerAndProgressAppearInTimeAndGoWithTheWork) {
  ASSERT_TRUE(form->FocusControl(B(2)));
  int paints = 0;
  struct PaintCounter : QObject {
    int* n;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++*n;
      return false;
    }
  } counter;
  counter.n = &paints;
  B(1)->installEventFilter(&counter);
  {
    TBusyFeedback busy(form.get());
    At(0ms);
    busy.Step(0, 1000);
    EXPECT_GT(paints, 0) << "the window is repainted at the first report";
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    At(199ms);
    busy.Step(100, 1000);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    At(200ms);
    busy.Step(200, 1000);
    EXPECT_EQ(Pointer(), Qt::WaitCursor);
    EXPECT_EQ(Indicator(), nullptr);

    At(1000ms);
    busy.Step(250, 1000);
    QWidget* indicator = Indicator();
    ASSERT_NE(indicator, nullptr);
    EXPECT_TRUE(indicator->isVisible());
    auto* bar = indicator->findChild<QProgressBar*>();
    auto* label = indicator->findChild<QLabel*>();
    ASSERT_TRUE(bar && label);
    EXPECT_EQ(bar->value() * 4, bar->maximum());
    const QString first = label->text();
    At(1100ms);
    busy.Step(750, 1000);
    EXPECT_EQ(bar->value() * 4, bar->maximum() * 3);
    EXPECT_NE(label->text(), first);
    // A total not known in advance: the bar moves to and fro, the count still shows.
    At(1200ms);
    busy.Step(5000, 0);
    EXPECT_EQ(bar->maximum(), 0);
    EXPECT_TRUE(label->text().contains(QLocale().toString(5000)));
    EXPECT_EQ(Focused(), B(2)) << "the indicator took the focus";
  }
  B(1)->removeEventFilter(&counter);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(Indicator(), nullptr);
  EXPECT_EQ(Focused(), B(2));
}

TEST_F(BusyFeedbackTest, AnExceptionLeavingTheWorkRestoresThePointer) {
  try {
    TBusyFeedback busy(form.get());
    At(0ms);
    busy.Step(0, 10);
    At(5000ms);
    busy.Step(5, 10);
    ASSERT_EQ(Pointer(), Qt::WaitCursor);
    ASSERT_NE(Indicator(), nullptr);
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(Indicator(), nullptr);
}

TEST_F(BusyFeedbackTest, InputWaitsUntilTheWorkEndsWhilePaintsAndTimersGoOn) {
  ASSERT_TRUE(form->FocusControl(B(1)));
  bool timer_fired = false;
  {
    TBusyFeedback busy(form.get());
    At(0ms);
    busy.Step(0, 10);
    // A click on B3 and Space on B1 (a click on release), then a timer.
    QCoreApplication::postEvent(B(3), MouseAt(QEvent::MouseButtonPress, B(3)));
    QCoreApplication::postEvent(B(3), MouseAt(QEvent::MouseButtonRelease, B(3)));
    QCoreApplication::postEvent(B(1), new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " "));
    QCoreApplication::postEvent(B(1), new QKeyEvent(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " "));
    QTimer::singleShot(0, [&] { timer_fired = true; });
    At(300ms);
    busy.Step(5, 10);
    EXPECT_TRUE(timer_fired);
    EXPECT_EQ(Clicks(3), 0);
    EXPECT_EQ(Clicks(1), 0);
    At(2000ms);
    busy.Step(9, 10);
    EXPECT_EQ(Clicks(3), 0);
    EXPECT_EQ(Clicks(1), 0);
  }
  // Held back, not lost: delivered in their order once the work has ended.
  QCoreApplication::processEvents();
  EXPECT_EQ(Clicks(3), 1);
  EXPECT_EQ(Clicks(1), 1);
}

TEST_F(BusyFeedbackTest, WorkThatReportsNothingShowsAndHoldsNothing) {
  {
    TBusyFeedback busy(form.get());
    QCoreApplication::postEvent(B(3), MouseAt(QEvent::MouseButtonPress, B(3)));
    QCoreApplication::postEvent(B(3), MouseAt(QEvent::MouseButtonRelease, B(3)));
    QCoreApplication::processEvents();
    EXPECT_EQ(Clicks(3), 1);
  }
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(BusyFeedbackTest, AWindowClosedDuringTheWorkClosesAfterIt) {
  form->setAttribute(Qt::WA_QuitOnClose, false);
  {
    TBusyFeedback busy(form.get());
    At(0ms);
    busy.Step(0, 10);
    QCoreApplication::postEvent(form.get(), new QCloseEvent);
    At(500ms);
    busy.Step(5, 10);
    EXPECT_TRUE(form->isVisible());
  }
  EXPECT_TRUE(form->isVisible());
  QCoreApplication::processEvents();
  EXPECT_FALSE(form->isVisible());
}

// Input that came before the busy pointer is type-ahead and goes on after the work;
// once the pointer shows, input is aimed at a window the user knows is busy and is
// dropped, also what comes after the last report. Half a click (its press before the
// pointer, its release after) does nothing and leaves no button held down.
TEST_F(BusyFeedbackTest, InputOnceThePointerShowsIsDroppedTypeAheadIsKept) {
  ASSERT_TRUE(form->FocusControl(B(1)));
  auto click = [this](int n) {
    QCoreApplication::postEvent(B(n), MouseAt(QEvent::MouseButtonPress, B(n)));
    QCoreApplication::postEvent(B(n), MouseAt(QEvent::MouseButtonRelease, B(n)));
  };
  {
    TBusyFeedback busy(form.get());
    At(0ms);
    busy.Step(0, 10);
    click(3);  // type-ahead
    QCoreApplication::postEvent(B(5), MouseAt(QEvent::MouseButtonPress, B(5)));
    At(100ms);
    busy.Step(1, 10);
    At(200ms);
    busy.Step(2, 10);
    ASSERT_EQ(Pointer(), Qt::WaitCursor);
    click(4);
    QCoreApplication::postEvent(B(5), MouseAt(QEvent::MouseButtonRelease, B(5)));
    QCoreApplication::postEvent(B(1), new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " "));
    QCoreApplication::postEvent(B(1), new QKeyEvent(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " "));
    At(300ms);
    busy.Step(3, 10);
    click(6);  // after the last report, before the work ends
  }
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(Clicks(3), 1) << "type-ahead before the busy pointer was lost";
  EXPECT_EQ(Clicks(4), 0) << "a click made while busy acted after the work";
  EXPECT_EQ(Clicks(1), 0) << "a key pressed while busy acted after the work";
  EXPECT_EQ(Clicks(6), 0) << "a click after the last report acted after the work";
  EXPECT_EQ(Clicks(5), 0);
  EXPECT_FALSE(B(5)->isDown()) << "half a click left the button held down";
  // Input after the work acts as ever.
  click(4);
  QCoreApplication::processEvents();
  EXPECT_EQ(Clicks(4), 1);
}

// Escape, or a click on the panel's "Отмена", asks the work to stop; neither acts
// on the window afterwards. The panel names the step under way and how far it has
// come, for the eye and for a screen reader.
TEST_F(BusyFeedbackTest, EscapeOrTheCancelButtonAsksTheWorkToStop) {
  struct Case {
    const char* what;
    bool button;
  } cases[] = {{"Escape", false}, {"the cancel button", true}};
  ASSERT_TRUE(form->FocusControl(B(1)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      TBusyFeedback busy(form.get());
      busy.Phase(TBusyFeedback::PhaseText(TProgressPhase::ppOrderRecords));
      At(0ms);
      busy.Step(0, 100);
      At(1000ms);
      busy.Step(10, 100);
      QWidget* indicator = Indicator();
      ASSERT_NE(indicator, nullptr);
      auto* label = indicator->findChild<QLabel*>();
      auto* bar = indicator->findChild<QProgressBar*>();
      auto* cancel = indicator->findChild<QPushButton*>(QString::fromLatin1(TBusyFeedback::kCancelName));
      ASSERT_TRUE(label && bar && cancel);
      EXPECT_EQ(label->text(), QStringLiteral("Упорядочение записей — 10 %"));
      EXPECT_EQ(bar->accessibleName(), QStringLiteral("Упорядочение записей"));
      EXPECT_FALSE(indicator->accessibleName().isEmpty());
      EXPECT_EQ(cancel->text(), QStringLiteral("Отмена"));
      EXPECT_EQ(cancel->focusPolicy(), Qt::NoFocus);
      busy.Phase(TBusyFeedback::PhaseText(TProgressPhase::ppReadFile));
      EXPECT_EQ(label->text(), QStringLiteral("Чтение файла — 10 %"));
      EXPECT_FALSE(busy.Cancelled());
      if (c.button) {
        QCoreApplication::postEvent(cancel, MouseAt(QEvent::MouseButtonPress, cancel));
        QCoreApplication::postEvent(cancel, MouseAt(QEvent::MouseButtonRelease, cancel));
      } else {
        QCoreApplication::postEvent(B(1), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
        QCoreApplication::postEvent(B(1), new QKeyEvent(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier));
      }
      At(1100ms);
      busy.Step(20, 100);
      EXPECT_TRUE(busy.Cancelled());
      EXPECT_EQ(Focused(), B(1));
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(Indicator(), nullptr);
  }
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(Clicks(n), 0) << n;
}

// Work that reports no progress for seconds still asks whether to stop every few
// milliseconds (a sort past its estimate): each question is a look at the queue
// when one is due, as a report is. A request another thread posts (as the D-Bus
// thread posts a screen reader's) is served there; the pointer and the panel come
// in time; a click is dropped and Escape heard as at a report.
TEST_F(BusyFeedbackTest, WorkThatOnlyAsksWhetherToStopIsServedAsAtAReport) {
  ASSERT_TRUE(form->FocusControl(B(1)));
  QObject receiver;
  int served = 0;
  auto request = [&] {
    std::thread([&] { QMetaObject::invokeMethod(&receiver, [&] { ++served; }, Qt::QueuedConnection); }).join();
  };
  {
    TBusyFeedback busy(form.get());
    At(0ms);
    busy.Step(10, 100);
    request();
    At(40ms);
    EXPECT_FALSE(busy.Cancelled());
    EXPECT_EQ(served, 0) << "a look at the queue before one was due";
    At(50ms);
    EXPECT_FALSE(busy.Cancelled());
    EXPECT_EQ(served, 1) << "the request waited for a report";
    At(200ms);
    busy.Cancelled();
    EXPECT_EQ(Pointer(), Qt::WaitCursor);
    request();
    At(1000ms);
    EXPECT_FALSE(busy.Cancelled());
    EXPECT_EQ(served, 2);
    QWidget* indicator = Indicator();
    ASSERT_NE(indicator, nullptr) << "no panel for work that only asks";
    auto* bar = indicator->findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->value() * 10, bar->maximum()) << "the panel shows the last report";
    QCoreApplication::postEvent(B(3), MouseAt(QEvent::MouseButtonPress, B(3)));
    QCoreApplication::postEvent(B(3), MouseAt(QEvent::MouseButtonRelease, B(3)));
    QCoreApplication::postEvent(B(1), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    QCoreApplication::postEvent(B(1), new QKeyEvent(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier));
    At(1049ms);
    EXPECT_FALSE(busy.Cancelled());
    At(1050ms);
    EXPECT_TRUE(busy.Cancelled()) << "Escape waited for a report";
    EXPECT_EQ(Clicks(3), 0);
  }
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(Clicks(3), 0) << "a click made while busy acted after the work";
  EXPECT_EQ(Indicator(), nullptr);
}

// Input is judged by when the user gave it, by its window-system time against the
// server's time as the busy pointer showed (200 ms into the work), not by when the
// program got to see it: here every event is seen only after the pointer showed,
// some only after the last report. A click given before the pointer acts once after
// the work; one given after it, or half of one, is dropped.
TEST_F(BusyFeedbackTest, InputIsJudgedByTheTimeTheUserGaveIt) {
  TBusyFeedback::Timing().server_now = [this]() -> std::optional<uint64_t> { return ServerTimeAt(now_); };
  const uint64_t start = ServerTimeAt(Clock::time_point(0ms));
  const struct Case {
    const char* what;
    int button;
    uint64_t press, release;  // server times
    bool after_last_report;   // seen only after the work's last report
    int clicks;
  } cases[] = {
      {"given 50 ms into the work", 3, start + 40, start + 50, false, 1},
      {"given just before the pointer", 4, start + 190, start + 199, true, 1},
      {"given as the pointer showed", 5, start + 200, start + 230, false, 0},
      {"given after the pointer", 6, start + 400, start + 450, true, 0},
      {"pressed before the pointer, released after it", 1, start + 150, start + 260, false, 0},
  };
  {
    TBusyFeedback busy(form.get());
    At(0ms);
    busy.Step(0, 10);
    At(200ms);
    busy.Step(2, 10);
    ASSERT_EQ(Pointer(), Qt::WaitCursor);
    for (const Case& c : cases) {
      if (c.after_last_report) continue;
      QCoreApplication::postEvent(B(c.button), StampedMouseAt(QEvent::MouseButtonPress, B(c.button), c.press));
      QCoreApplication::postEvent(B(c.button), StampedMouseAt(QEvent::MouseButtonRelease, B(c.button), c.release));
    }
    At(500ms);
    busy.Step(5, 10);
    for (const Case& c : cases) EXPECT_EQ(Clicks(c.button), 0) << c.what << ": acted during the work";
    for (const Case& c : cases) {
      if (!c.after_last_report) continue;
      QCoreApplication::postEvent(B(c.button), StampedMouseAt(QEvent::MouseButtonPress, B(c.button), c.press));
      QCoreApplication::postEvent(B(c.button), StampedMouseAt(QEvent::MouseButtonRelease, B(c.button), c.release));
    }
  }
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Clicks(c.button), c.clicks);
    EXPECT_FALSE(B(c.button)->isDown());
  }
}

// A modal box that a timer shows while the work runs (in the pumps of its work)
// takes its own input: its key or its button closes it, and Escape meant for it
// does not stop the work. Before the busy pointer, such input would be held back
// until the work ended, which waits for the box; after it, dropped.
TEST_F(BusyFeedbackTest, AModalBoxShownDuringTheWorkTakesItsOwnInput) {
  const struct Case {
    const char* what;
    std::chrono::milliseconds shown_at;
    bool by_key;  // Escape, else a click on its button
  } cases[] = {
      {"Escape, before the busy pointer", 100ms, true},
      {"its button, before the busy pointer", 100ms, false},
      {"Escape, once the pointer shows", 400ms, true},
      {"its button, once the pointer shows", 400ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int result = -1;
    bool gave_up = false;
    TBusyFeedback busy(form.get());
    At(0ms);
    busy.Step(0, 10);
    if (c.shown_at > 200ms) {
      At(200ms);
      busy.Step(1, 10);
      ASSERT_EQ(Pointer(), Qt::WaitCursor);
    }
    QTimer::singleShot(0, [&] {
      QDialog box(form.get());
      box.setModal(true);
      auto* ok = new QPushButton(QStringLiteral("OK"), &box);
      ok->setGeometry(10, 10, 80, 30);
      QObject::connect(ok, &QPushButton::clicked, &box, &QDialog::accept);
      box.resize(200, 60);
      // Once the box runs its own loop, the user answers it.
      QTimer::singleShot(0, &box, [&, ok] {
        if (c.by_key) {
          QCoreApplication::postEvent(&box, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
          QCoreApplication::postEvent(&box, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier));
        } else {
          QCoreApplication::postEvent(ok, MouseAt(QEvent::MouseButtonPress, ok));
          QCoreApplication::postEvent(ok, MouseAt(QEvent::MouseButtonRelease, ok));
        }
      });
      // Not answered: the test goes on without hanging, and fails.
      QTimer::singleShot(5000, &box, [&] {
        gave_up = true;
        box.done(2);
      });
      result = box.exec();
    });
    At(c.shown_at);
    busy.Step(5, 10);
    EXPECT_FALSE(gave_up) << "the box's own input did not reach it";
    EXPECT_EQ(result, c.by_key ? QDialog::Rejected : QDialog::Accepted);
    EXPECT_FALSE(busy.Cancelled()) << "Escape meant for the box stopped the work";
  }
}

}  // namespace
