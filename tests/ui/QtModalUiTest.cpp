// The program's real modal UI: Qt's own file dialog and message boxes, driven by a
// timer from inside their modal loops.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ui/Form.h"
#include "ui/ModalUi.h"

namespace fs = std::filesystem;

namespace {

// Drives real Qt windows from a polling timer to check what QtModalUi shows and returns. A test
// hands OnModal an action, then makes the blocking call. The timer fires inside that call's event
// loop and acts on the window, which lets the call return, and StopTimers ends the polling. Timer
// and tests share acted and extra_windows, so the timer must be armed before the call and stopped
// before acted is lowered again. The base fixture works in a temporary current directory; the
// derived one adds a shown form for checking placement, parentage and the return of focus.
class QtModal : public ::testing::Test {
 protected:
  void SetUp() override {
    start_dir = fs::current_path();
    // The process id keeps test programs running at the same time out of each other's folders.
    root = fs::temp_directory_path() / ("qtmodal-" + std::to_string(::getpid()));
    fs::create_directories(root / "a");
    fs::current_path(root);
  }
  // The old directory is restored before the tree goes; otherwise the process would sit in a
  // deleted folder and the next SetUp's fs::current_path() would throw.
  void TearDown() override {
    fs::current_path(start_dir);
    fs::remove_all(root);
  }

  // Runs `act` on the first modal window that shows up. Any further modal window
  // (an overwrite question, say) is recorded and rejected, so nothing blocks.
  void OnModal(std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer, act] {
      QWidget* w = QApplication::activeModalWidget();
      // The timer starts before the window exists, so early ticks find nothing modal and simply
      // wait another 20 ms.
      if (!w) return;
      if (!acted) {
        // Raised before act runs. If act returns with its window still open, say after a failed
        // ASSERT, the next tick takes the path below, records that window and rejects it, so the
        // blocking call can still return.
        acted = true;
        act(w);
        return;
      }
      extra_windows.push_back(w->metaObject()->className());
      if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
      if (++ticks_after > 100) timer->deleteLater();
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, timer, &QObject::deleteLater);
    timer->start();
    timers.push_back(timer);
  }
  // Call this once the modal call has returned. A timer left running would apply its old action to
  // the next window as soon as acted is lowered, through references to locals that may be gone.
  void StopTimers() {
    for (auto* t : timers) delete t;
    timers.clear();
  }

  // Types `name` into a file dialog's name box and confirms it.
  static void Confirm(QWidget* w, const QString& name, QString* shown_name = nullptr,
                      QString* shown_dir = nullptr) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    // A failed ASSERT leaves only this function, not the test; the dialog stays open until a later
    // tick rejects it.
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    // This object name belongs to Qt's own widget dialog; a native dialog would have no such
    // child, hence the option check above.
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    // Both values are read before setText, so they show what the dialog offered by itself.
    if (shown_name) *shown_name = edit->text();
    if (shown_dir) *shown_dir = dialog->directory().absolutePath();
    edit->setText(name);
    // accept() is protected in QFileDialog but public in QDialog. The cast makes it callable, and
    // being virtual it still runs the file dialog's override.
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as its button does
  }

  // Where the next modal window showed up (its frame included) and whose child it
  // was; the window is then closed (rejected) at once.
  struct Placement {
    QRect geometry;
    QWidget* parent = nullptr;
    QWindow* transient_parent = nullptr;
  };
  // Can be called repeatedly in one test, as it lowers acted itself. The action holds a reference
  // to the local p, so the timer has to be deleted before p is returned.
  Placement PlacementOf(const std::function<void()>& show) {
    acted = false;
    Placement p;
    OnModal([&p](QWidget* w) {
      // Everything is read before reject(), while the window is still on screen.
      p.geometry = w->frameGeometry();
      p.parent = w->parentWidget();
      p.transient_parent = w->windowHandle() ? w->windowHandle()->transientParent() : nullptr;
      static_cast<QDialog*>(w)->reject();
    });
    show();
    StopTimers();
    EXPECT_TRUE(acted) << "no modal window showed up";
    return p;
  }

  QtModalUi ui;
  fs::path start_dir, root;
  // GoogleTest builds a new fixture for each test, so only tests that open several windows have to
  // lower this by hand.
  bool acted = false;
  int ticks_after = 0;
  std::vector<std::string> extra_windows;
  std::vector<QTimer*> timers;
};

// Nothing creates root/missing, so this pins down that Open returns a name with no file behind it;
// a warning box would turn up in extra_windows.
TEST_F(QtModal, OpenAcceptsANameThatDoesNotExist) {
  QString shown_name, shown_dir;
  OnModal([&](QWidget* w) { Confirm(w, "missing", &shown_name, &shown_dir); });
  auto chosen = ui.ChooseFile(nullptr, IModalUi::FileDialogKind::Open, "");
  StopTimers();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, (root / "missing").string());  // no extension added
  EXPECT_EQ(shown_name, "");
  EXPECT_EQ(fs::path(shown_dir.toStdString()), root);  // starts in the current directory
  EXPECT_TRUE(extra_windows.empty());
}

TEST_F(QtModal, InitialPathFillsTheNameBoxAndPicksTheFolder) {
  const fs::path file = root / "a" / "table.xml";
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // dialog looks for it.
  std::ofstream(file) << "x";
  QString shown_name, shown_dir;
  OnModal([&](QWidget* w) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dialog, nullptr);
    shown_name = dialog->findChild<QLineEdit*>("fileNameEdit")->text();
    shown_dir = dialog->directory().absolutePath();
    // Accepted with nothing typed, so the path returned can come only from the initial path.
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as its button does
  });
  auto chosen = ui.ChooseFile(nullptr, IModalUi::FileDialogKind::Open, file.string());
  StopTimers();
  EXPECT_EQ(shown_name, "table.xml");
  EXPECT_EQ(fs::path(shown_dir.toStdString()), root / "a");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, file.string());
}

TEST_F(QtModal, SaveOverAnExistingFileAsksNothing) {
  const fs::path file = root / "a" / "old.xml";
  std::ofstream(file) << "x";
  // The full path is typed because the dialog starts in root, while the file lies in root/a.
  OnModal([&](QWidget* w) { Confirm(w, QString::fromStdString(file.string())); });
  auto chosen = ui.ChooseFile(nullptr, IModalUi::FileDialogKind::Save, "");
  StopTimers();
  // The message is evaluated only when the check fails, that is when the list has an element, so
  // front() is valid there.
  EXPECT_TRUE(extra_windows.empty()) << extra_windows.front();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, file.string());
}

TEST_F(QtModal, CancelGivesNothing) {
  OnModal([](QWidget* w) {
    EXPECT_NE(qobject_cast<QFileDialog*>(w), nullptr) << "not the file dialog";
    static_cast<QDialog*>(w)->reject();
  });
  EXPECT_FALSE(ui.ChooseFile(nullptr, IModalUi::FileDialogKind::Save, "").has_value());
  StopTimers();
  // An empty result alone would also come from a call that showed no dialog at all.
  EXPECT_TRUE(acted) << "no dialog was shown";
}

TEST_F(QtModal, ErrorBoxHasTheCaptionTextErrorIconAndOneOkButton) {
  OnModal([](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "contacts");
    EXPECT_EQ(box->text(), "Field 'ID' cannot be modified.");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    // ASSERT rather than EXPECT, since front() on an empty list is undefined.
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->standardButton(box->buttons().front()), QMessageBox::Ok);
    // The click is what closes the box and lets ShowError return.
    box->buttons().front()->click();
  });
  ui.ShowError(nullptr, "contacts", "Field 'ID' cannot be modified.");
  StopTimers();
  EXPECT_TRUE(acted);
}

// The program's window, shown at its place, with a control inside it.
class QtModalOverWindow : public QtModal {
 protected:
  void SetUp() override {
    QtModal::SetUp();
    form = std::make_unique<TForm>();
    form->SetBounds(210, 131, 626, 230);
    // Owned by its Qt parent, so the fixture never deletes it.
    control = new QPushButton(form->Client());
    form->show();
    // Window handle and frame position are compared later, so the tests wait until the window is
    // really on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  }
  void TearDown() override {
    form.reset();
    QtModal::TearDown();
  }

  // Allows for integer rounding of centres. The distance is the sum of both axes: an offset of (1,
  // 1) gives 2 and passes, (2, 1) gives 3 and fails.
  static bool Near(QPoint a, QPoint b) { return (a - b).manhattanLength() <= 2; }

  std::unique_ptr<TForm> form;
  QPushButton* control = nullptr;
};

TEST_F(QtModalOverWindow, FileDialogsOpenInTheMiddleOfTheScreenAsTheWindowsChildren) {
  const QPoint middle = form->screen()->availableGeometry().center();
  for (auto kind : {IModalUi::FileDialogKind::Open, IModalUi::FileDialogKind::Save}) {
    // Whether the caller passes nothing or a control inside the form, the dialog must end up as a
    // child of the form itself.
    for (QWidget* hint : {static_cast<QWidget*>(nullptr), static_cast<QWidget*>(control)}) {
      SCOPED_TRACE(testing::Message() << (kind == IModalUi::FileDialogKind::Open ? "open" : "save")
                                      << (hint ? ", called from a control" : ", no parent given"));
      Placement p = PlacementOf([&] { ui.ChooseFile(hint, kind, ""); });
      EXPECT_TRUE(Near(p.geometry.center(), middle))
          << "at " << p.geometry.x() << "," << p.geometry.y() << " " << p.geometry.width() << "x"
          << p.geometry.height() << ", the screen's middle at " << middle.x() << "," << middle.y();
      EXPECT_EQ(p.parent, form.get());
      EXPECT_EQ(p.transient_parent, form->windowHandle());
    }
  }
}

TEST_F(QtModalOverWindow, MessageBoxesOpenOverTheWindowAsItsChildren) {
  // The frame is included on both sides, as PlacementOf also reports frameGeometry().
  const QPoint over = form->frameGeometry().center();
  struct Case {
    const char* what;
    std::function<void(QtModalUi&, QWidget*)> show;
  };
  // The confirm case checks the answer too: PlacementOf rejects the box, so Confirm has to return
  // false.
  const Case cases[] = {
      {"error", [](QtModalUi& ui, QWidget* hint) { ui.ShowError(hint, "contacts", "Boom."); }},
      {"confirm",
       [](QtModalUi& ui, QWidget* hint) { EXPECT_FALSE(ui.Confirm(hint, "Confirm", "Delete record?")); }},
  };
  for (const auto& c : cases) {
    for (QWidget* hint : {static_cast<QWidget*>(nullptr), static_cast<QWidget*>(control)}) {
      SCOPED_TRACE(testing::Message() << c.what << (hint ? ", called from a control" : ", no parent given"));
      Placement p = PlacementOf([&] { c.show(ui, hint); });
      EXPECT_TRUE(Near(p.geometry.center(), over))
          << "at " << p.geometry.x() << "," << p.geometry.y() << " " << p.geometry.width() << "x"
          << p.geometry.height();
      EXPECT_EQ(p.parent, form.get());
      EXPECT_EQ(p.transient_parent, form->windowHandle());
    }
  }
}

// What the window and its control were told, in order, while a modal window ran.
class Heard : public QObject {
 public:
  Heard(QWidget* window, QWidget* control) : window_(window), control_(control) {
    window->installEventFilter(this);
    control->installEventFilter(this);
  }
  std::vector<std::string> told;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == window_ && e->type() == QEvent::WindowActivate) told.push_back("active");
    if (o == window_ && e->type() == QEvent::WindowDeactivate) told.push_back("inactive");
    if (o == control_ && e->type() == QEvent::FocusIn) told.push_back("focus");
    // Returning false passes every event on, so listening does not alter the behaviour under test.
    return false;
  }

 private:
  QObject* window_;
  QObject* control_;
};

// Every modal window gives the window back, active, and then the focus to the control
// that had it, before the call returns (the caller may then hold the event loop for
// long, and a screen reader hears the activation, then the focus).
TEST_F(QtModalOverWindow, TheWindowIsActiveAgainAndThenItsControlFocusedWhenAModalWindowCloses) {
  control->setFocusPolicy(Qt::StrongFocus);
  struct Case {
    const char* what;
    std::function<void(QtModalUi&)> show;
  };
  const Case cases[] = {
      {"open", [](QtModalUi& ui) { ui.ChooseFile(nullptr, IModalUi::FileDialogKind::Open, ""); }},
      {"save", [](QtModalUi& ui) { ui.ChooseFile(nullptr, IModalUi::FileDialogKind::Save, ""); }},
      {"error", [](QtModalUi& ui) { ui.ShowError(nullptr, "contacts", "Boom."); }},
      {"confirm", [](QtModalUi& ui) { ui.Confirm(nullptr, "Confirm", "Delete record?"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    form->activateWindow();
    control->setFocus();
    // Activation goes through the window system and takes time. Waiting for it before Heard is
    // created keeps these set-up events out of the record.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == form.get() && control->hasFocus(); }));
    Heard heard(form.get(), control);
    acted = false;
    OnModal([](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
    c.show(ui);
    StopTimers();
    ASSERT_TRUE(acted) << "no modal window showed up";
    // Checked with no event processing in between, so the state must already be restored when the
    // call returns.
    EXPECT_EQ(QApplication::activeWindow(), form.get());
    EXPECT_TRUE(control->hasFocus());
    // Told once each, the activation first.
    std::vector<std::string> after(std::find(heard.told.begin(), heard.told.end(), "inactive"),
                                   heard.told.end());
    // The comparison starts at the first "inactive", so anything heard earlier is ignored: focus,
    // inactive, active, focus becomes inactive, active, focus. If the window was never
    // deactivated, the list is empty and the check fails.
    EXPECT_EQ(after, (std::vector<std::string>{"inactive", "active", "focus"}))
        << testing::PrintToString(heard.told);
  }
}

}  // namespace
