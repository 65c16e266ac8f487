// The Qt implementation of the modal UI.
#include "ui/ModalUi.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QWindow>

#include "ui/Form.h"

namespace {

// The window a modal window belongs to: the window of `hint`, else the active
// window, else the program's shown main window. The modal window is its child, so
// the window system keeps it above that window (transient parent).
QWidget* OwnerWindow(QWidget* hint) {
  if (hint) return hint->window();
  if (QWidget* active = QApplication::activeWindow()) return active;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && qobject_cast<TForm*>(w)) return w;
  return nullptr;
}

// Qt's file dialog, shown in the middle of the usable part of its owner's screen
// (the primary screen without an owner) instead of over the owner. The place is
// taken as it is shown, at its final size.
class CentredFileDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;

 protected:
  void showEvent(QShowEvent* e) override {
    QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (!e->spontaneous() && screen) {
      QRect place(QPoint(0, 0), frameGeometry().size());
      place.moveCenter(screen->availableGeometry().center());
      move(place.topLeft());  // marks the place as chosen, so it is kept
    }
    QFileDialog::showEvent(e);
  }
};

// What a modal window hands back when it has closed: the window that was active
// before it, and the control that had the focus.
struct Before {
  explicit Before(QWidget* parent)
      : window(QApplication::activeWindow() ? QApplication::activeWindow() : OwnerWindow(parent)),
        focus(QApplication::focusWidget()) {}
  QPointer<QWidget> window;
  QPointer<QWidget> focus;
};

// Makes `window` the active window again after a modal window of the program has
// closed, and gives the focus back to `focus` (when it is still a visible control
// of `window`) once it is: see QtModalUi. Waits at most `wait`, handling the
// queued events other than user input meanwhile (user input stays queued, in its
// order). Nothing happens for a window that is gone or hidden.
void GiveBackActivation(QWidget* window_in, QWidget* focus_in, std::chrono::milliseconds wait) {
  QPointer<QWidget> window = window_in;
  QPointer<QWidget> focus = focus_in;
  auto shown = [&window] { return window && window->isVisible() && window->windowHandle(); };
  if (!shown()) return;
  QElapsedTimer clock;
  clock.start();
  QTimer wake;  // looks at the clock also when no event comes
  wake.start(10);
  bool asked = false;
  while (shown() && QApplication::activeWindow() != window) {
    if (QGuiApplication::focusWindow() == window->windowHandle() && !QApplication::activePopupWidget()) {
      // The window system gave the window the keyboard while a popup of the modal
      // window (the name box's completion list) was still open: the widgets took
      // no note of it then, and take none at a later focus-in that names the same
      // window. Without this the window would stay inactive, its focused control
      // unfocused, and a screen reader would hear of neither.
      QApplication::setActiveWindow(window);
      break;
    }
    // A window manager gives the keyboard back on its own; a bare X server leaves
    // it with no window at all.
    if (!asked) {
      window->activateWindow();
      asked = true;
    }
    if (clock.elapsed() >= wait.count()) break;
    // The activation is told to the window and to the accessibility bus as it comes.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
  }
  // Only now, so that the focus is told after the activation.
  if (focus && focus->isVisible() && focus->window() == window) focus->setFocus(Qt::OtherFocusReason);
}

}  // namespace

std::optional<std::string> QtModalUi::ChooseFile(QWidget* parent, FileDialogKind kind,
                                                 const std::string& initial) {
  const Before before(parent);
  std::optional<std::string> chosen = ChooseFileModal(parent, kind, initial);
  GiveBackActivation(before.window, before.focus, activation_wait_);
  return chosen;
}

std::optional<std::string> QtModalUi::ChooseFileModal(QWidget* parent, FileDialogKind kind,
                                                      const std::string& initial) {
  QWidget* owner = OwnerWindow(parent);
  CentredFileDialog dialog(owner);
  // Qt's own dialog, not the desktop's, even where the platform theme offers one:
  // none keeps every behaviour the program promises.
  //  - Open: the desktop dialogs (GTK's, the portal's) open only files that exist;
  //    the program returns a typed name of none, so that the load reports it.
  //  - Save through the desktop portal (Flatpak, Snap, QT_QPA_PLATFORMTHEME=
  //    xdgdesktopportal): the portal always asks before replacing a file.
  //  - Save through GTK's dialog (the gtk3 theme): it takes the name, the folder
  //    and "no overwrite question", but writes the chooser's settings into the
  //    user's dconf database and the file into recently-used.xbel, where the
  //    program keeps nothing; and it has no title where the program's dialog is
  //    the standard "Save As".
  // Qt's dialog never waits on a desktop portal either.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  dialog.setAcceptMode(kind == FileDialogKind::Open ? QFileDialog::AcceptOpen
                                                    : QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDirectory(QDir::currentPath());
  if (!initial.empty()) dialog.selectFile(QString::fromStdString(initial));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty() || files.first().isEmpty()) return std::nullopt;
  return QDir::cleanPath(QDir::current().absoluteFilePath(files.first())).toStdString();
}

void QtModalUi::ShowError(QWidget* parent, const std::string& caption, const std::string& text) {
  const Before before(parent);
  {
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption),
                    QString::fromStdString(text), QMessageBox::Ok, OwnerWindow(parent));
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
  }
  GiveBackActivation(before.window, before.focus, activation_wait_);
}

bool QtModalUi::Confirm(QWidget* parent, const std::string& caption, const std::string& text) {
  const Before before(parent);
  bool ok = false;
  {
    QMessageBox box(QMessageBox::Question, QString::fromStdString(caption),
                    QString::fromStdString(text), QMessageBox::Ok | QMessageBox::Cancel,
                    OwnerWindow(parent));
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);
    box.setWindowModality(Qt::ApplicationModal);
    ok = box.exec() == QMessageBox::Ok;
  }
  GiveBackActivation(before.window, before.focus, activation_wait_);
  return ok;
}
