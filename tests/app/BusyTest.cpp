// The file commands on a table of some megabytes, on a clock that advances 0.4 s
// at every reading: the pointer and the progress indicator while
// they work, nothing of them after, input and a close held back until they end,
// and the same error box as ever when the file is refused.
#include <QCloseEvent>
#include <QLabel>
#include <chrono>
#include <optional>

#include "AppFixture.h"
#include "table/Exceptions.h"
#include "ui/BusyFeedback.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;

// The scripted modal UI, noting the pointer as each box is shown.
class PointerNotingUi : public ScriptedModalUi {
 public:
  std::vector<bool> pointer_busy;
  void ShowError(QWidget* parent, const std::string& caption, const std::string& text) override {
    pointer_busy.push_back(QGuiApplication::overrideCursor() != nullptr);
    ScriptedModalUi::ShowError(parent, caption, text);
  }
};

class Busy : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    auto ui = std::make_unique<PointerNotingUi>();
    modal = noting = ui.get();
    Application->SetModal(std::move(ui));
    saved_ = TBusyFeedback::Timing();
    // Every reading of the clock is one sample of what the user sees.
    TBusyFeedback::Timing() = {200ms, 1000ms, 50ms, [this] {
                                 Sample();
                                 now_ += 400ms;
                                 if (on_tick) on_tick(++ticks_);
                                 return now_;
                               },
                               {}};
  }
  void TearDown() override {
    TBusyFeedback::Timing() = saved_;
    AppFixture::TearDown();
  }

  void Sample() {
    const QCursor* c = QGuiApplication::overrideCursor();
    if (c && c->shape() == Qt::WaitCursor) ++busy_pointer;
    QWidget* indicator = form->findChild<QWidget*>(QString::fromLatin1(TBusyFeedback::kIndicatorName));
    if (indicator && indicator->isVisible()) ++progress_shown;
  }

  // A contact file of some megabytes: several pieces to read and to write.
  fs::path BigFile(const std::string& name, int rows = 100000) {
    std::vector<Row> contacts;
    for (int i = 0; i < rows; ++i) contacts.emplace_back("N" + std::to_string(100000 + i), std::string(20, '5'));
    return Write(name, ContactPacket(contacts));
  }

  void ExpectNothingLeft() {
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(form->findChild<QWidget*>(QString::fromLatin1(TBusyFeedback::kIndicatorName)), nullptr);
  }

  void ResetTicks() { ticks_ = 0; }
  // The window system's time (ms) on the scripted clock: the server started 10 s
  // before it.
  uint64_t ServerNow() const {
    return 10000 + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count());
  }

  PointerNotingUi* noting = nullptr;
  std::function<void(int tick)> on_tick;
  int busy_pointer = 0, progress_shown = 0;

 private:
  std::chrono::steady_clock::time_point now_{};
  int ticks_ = 0;
  TBusyTiming saved_;
};

TEST_F(Busy, ALongOpenAndSaveShowThePointerAndProgressAndLeaveNothingBehind) {
  const fs::path file = BigFile("big.xml");
  OpenThroughDialog(file);
  EXPECT_TRUE(ErrorTexts().empty());
  EXPECT_EQ(form->ClientDataSet1->RecordCount(), 100000);
  EXPECT_GT(busy_pointer, 0);
  EXPECT_GT(progress_shown, 0);
  ExpectNothingLeft();
  EXPECT_EQ(QApplication::focusWidget(), form->Button2);

  busy_pointer = progress_shown = 0;
  modal->file_answers.push_back((root / "data" / "saved.xml").string());
  Click(form->Button1);
  EXPECT_TRUE(ErrorTexts().empty());
  EXPECT_EQ(FileRows(root / "data" / "saved.xml").size(), 100000u);
  EXPECT_GT(busy_pointer, 0);
  EXPECT_GT(progress_shown, 0);
  ExpectNothingLeft();
}

TEST_F(Busy, ARefusedFileShowsTheSameErrorAfterThePointerIsBack) {
  // Cut short: the engine refuses the file after it has been read whole.
  const std::string whole = ContactPacket(std::vector<Row>(40000, Row{"Ann", "1"}));
  const fs::path file = Write("cut.xml", whole.substr(0, whole.size() - 100));
  TClientDataSet plain("ClientDataSet1");
  DefineContactTable(plain);
  std::string expected;
  try {
    plain.LoadFromFile(file.string());
  } catch (const Exception& e) {
    expected = TApplication::DisplayText(e.Message());
  }
  ASSERT_FALSE(expected.empty());

  OpenThroughDialog(file);
  EXPECT_EQ(ErrorTexts(), std::vector<std::string>{expected});
  EXPECT_EQ(noting->pointer_busy, std::vector<bool>{false});
  EXPECT_GT(busy_pointer, 0) << "the read should have been long enough for the busy pointer";
  ExpectNothingLeft();
  EXPECT_FALSE(form->ClientDataSet1->Active());
}

// "Вставить" clicked while the table is being read, then the close box: a click
// given before the busy pointer showed is type-ahead and acts once the open has
// ended (on the table it opened); one given after it is dropped. Given is when the
// user acted: the window system's time of the click, however late the program sees
// it; a click without that time is judged by when it is seen. The close waits,
// then acts.
TEST_F(Busy, InputBeforeTheBusyPointerWaitsInputAfterItIsDroppedACloseWaits) {
  // The window system's clock runs with the scripted one, from a time of its own.
  TBusyFeedback::Timing().server_now = [this]() -> std::optional<uint64_t> { return ServerNow(); };
  struct Case {
    const char* what;
    int tick;  // the clock reading at which the program sees the click; the pointer shows at the 2nd
    std::optional<int> given_ms;  // its window-system time, from the open's first reading
    bool inserted;
  } cases[] = {
      {"seen before the busy pointer", 1, std::nullopt, true},
      {"seen after the busy pointer", 3, std::nullopt, false},
      {"given 0.05 s after the open was confirmed, seen after the busy pointer", 3, 50, true},
      {"given after the busy pointer, seen after it", 3, 500, false},
  };
  const fs::path file = BigFile("big.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form->show();  // again, after the case before closed it
    form->setAttribute(Qt::WA_QuitOnClose, false);
    fs::remove(root / "data" / "test.xml");
    uint64_t confirmed = 0;
    on_tick = [this, &c, &confirmed](int tick) {
      if (tick == 1) confirmed = ServerNow();
      if (tick != c.tick) return;
      QWidget* b = form->Button3;
      const QPointF at(b->width() / 2.0, b->height() / 2.0);
      for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        auto* e = new QMouseEvent(type, at, b->mapToGlobal(at), Qt::LeftButton,
                                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        if (c.given_ms) e->setTimestamp(confirmed + static_cast<uint64_t>(*c.given_ms) + (type == QEvent::MouseButtonPress ? 0 : 10));
        QCoreApplication::postEvent(b, e);
      }
      QCoreApplication::postEvent(form.get(), new QCloseEvent);
    };
    ResetTicks();
    OpenThroughDialog(file);
    // The open ran undisturbed: an insert in its middle would have met a closed table.
    EXPECT_TRUE(ErrorTexts().empty());
    EXPECT_EQ(form->ClientDataSet1->RecordCount(), 100000);
    EXPECT_FALSE(fs::exists(root / "data" / "test.xml"));
    EXPECT_TRUE(form->isVisible());

    on_tick = nullptr;
    // The insert's own save may hold the close back once more.
    for (int i = 0; i < 3 && form->isVisible(); ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(ErrorTexts().empty());
    EXPECT_EQ(form->ClientDataSet1->RecordCount(), c.inserted ? 100001 : 100000);
    EXPECT_EQ(fs::exists(root / "data" / "test.xml"), c.inserted);
    EXPECT_FALSE(form->isVisible()) << "the close request was lost";
  }
}

// Escape during a long open, in each of its steps: the open stops within a step or
// two of the work, no error box shows, the table is as a refused file leaves it
// (closed, the earlier rows kept) and "test.xml" is not written. The panel names
// each step as it comes, the ordering of the records included.
TEST_F(Busy, EscapeStopsALongOpenInEachStepWithoutAnErrorBox) {
  std::vector<Row> contacts;  // the reverse of name order: the open has to sort
  for (int i = 100000; i > 0; --i) contacts.emplace_back("N" + std::to_string(100000 + i), std::string(20, '5'));
  const fs::path big = Write("reversed.xml", ContactPacket(contacts));
  const std::vector<Row> earlier = {{"Ann", "1"}, {"Bob", "2"}, {"Cid", "3"}};
  const fs::path small = Write("small.xml", ContactPacket(earlier));
  auto step_shown = [this]() -> QString {
    QWidget* indicator = form->findChild<QWidget*>(QString::fromLatin1(TBusyFeedback::kIndicatorName));
    QLabel* label = indicator && indicator->isVisible() ? indicator->findChild<QLabel*>() : nullptr;
    return label ? label->text().section(QStringLiteral(" — "), 0, 0) : QString();
  };
  std::vector<QString> shown;
  on_tick = [&](int) {
    const QString step = step_shown();
    if (!step.isEmpty() && (shown.empty() || shown.back() != step)) shown.push_back(step);
  };
  OpenThroughDialog(big);
  ASSERT_TRUE(ErrorTexts().empty());
  EXPECT_EQ(form->ClientDataSet1->RecordCount(), 100000);
  EXPECT_EQ(shown, (std::vector<QString>{QStringLiteral("Чтение файла"), QStringLiteral("Чтение записей"),
                                         QStringLiteral("Упорядочение записей")}));
  for (const QString& step : shown) {
    SCOPED_TRACE(step.toStdString());
    on_tick = nullptr;
    OpenThroughDialog(small);
    ASSERT_EQ(TableRows(), earlier);
    int pressed = 0, last = 0;
    on_tick = [&](int tick) {
      last = tick;
      if (pressed || step_shown() != step) return;
      pressed = tick;
      QCoreApplication::postEvent(form.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
      QCoreApplication::postEvent(form.get(), new QKeyEvent(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier));
    };
    OpenThroughDialog(big);
    ASSERT_GT(pressed, 0) << "the step was never shown";
    EXPECT_LE(last - pressed, 2) << "the open went on after Escape";
    EXPECT_TRUE(ErrorTexts().empty());
    ExpectNothingLeft();
    EXPECT_FALSE(form->ClientDataSet1->Active());
    EXPECT_FALSE(fs::exists(root / "data" / "test.xml"));
    on_tick = nullptr;
    form->ClientDataSet1->SetActive(true);
    EXPECT_EQ(TableRows(), earlier);
  }
}

}  // namespace
}  // namespace apptest
