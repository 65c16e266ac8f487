// The program's real modal UI: Qt's own file dialog and message boxes, driven by a
// timer from inside their modal loops.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ui/ModalUi.h"

namespace fs = std::filesystem;

namespace {

class QtModal : public ::testing::Test {
 protected:
  void SetUp() override {
    start_dir = fs::current_path();
    root = fs::temp_directory_path() / ("qtmodal-" + std::to_string(::getpid()));
    fs::create_directories(root / "a");
    fs::current_path(root);
  }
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
      if (!w) return;
      if (!acted) {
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
  void StopTimers() {
    for (auto* t : timers) delete t;
    timers.clear();
  }

  // Types `name` into a file dialog's name box and confirms it.
  static void Confirm(QWidget* w, const QString& name, QString* shown_name = nullptr,
                      QString* shown_dir = nullptr) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    if (shown_name) *shown_name = edit->text();
    if (shown_dir) *shown_dir = dialog->directory().absolutePath();
    edit->setText(name);
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as its button does
  }

  QtModalUi ui;
  fs::path start_dir, root;
  bool acted = false;
  int ticks_after = 0;
  std::vector<std::string> extra_windows;
  std::vector<QTimer*> timers;
};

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
  std::ofstream(file) << "x";
  QString shown_name, shown_dir;
  OnModal([&](QWidget* w) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dialog, nullptr);
    shown_name = dialog->findChild<QLineEdit*>("fileNameEdit")->text();
    shown_dir = dialog->directory().absolutePath();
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
  OnModal([&](QWidget* w) { Confirm(w, QString::fromStdString(file.string())); });
  auto chosen = ui.ChooseFile(nullptr, IModalUi::FileDialogKind::Save, "");
  StopTimers();
  EXPECT_TRUE(extra_windows.empty()) << extra_windows.front();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, file.string());
}

TEST_F(QtModal, CancelGivesNothing) {
  OnModal([](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
  EXPECT_FALSE(ui.ChooseFile(nullptr, IModalUi::FileDialogKind::Save, "").has_value());
  StopTimers();
}

TEST_F(QtModal, ErrorBoxHasTheCaptionTextErrorIconAndOneOkButton) {
  OnModal([](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "contacts");
    EXPECT_EQ(box->text(), "Field 'ID' cannot be modified.");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->standardButton(box->buttons().front()), QMessageBox::Ok);
    box->buttons().front()->click();
  });
  ui.ShowError(nullptr, "contacts", "Field 'ID' cannot be modified.");
  StopTimers();
  EXPECT_TRUE(acted);
}

}  // namespace
