// The Qt implementation of the modal UI.
#include "ui/ModalUi.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>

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

}  // namespace

// Which dialog a file choice uses. The desktop's own dialog (what Qt offers through
// the platform theme: GNOME's and KDE's) keeps the user's bookmarks and is the one
// users know, but it must keep every behaviour the program promises: the last
// file's name and folder filled in, any name accepted as typed, no overwrite
// question, no file types. So:
//  - Open: Qt's own. The desktop dialogs open only files that exist (GTK's open
//    chooser refuses a typed name of none), and the program returns such a name
//    so that the load reports it.
//  - Save: the desktop's own where Qt has one and it is not the desktop portal's:
//    Qt hands it the name, the folder and "no overwrite question", and it lists
//    every file. The portal's dialog (Flatpak, Snap, or the portal theme chosen by
//    QT_QPA_PLATFORMTHEME) always asks before replacing a file, so there Qt's own
//    is used. Where the platform offers no dialog (a bare X server, no desktop
//    theme), Qt shows its own either way.
// The desktop's dialog keeps its own recent files and settings as it does for
// every program; the program itself still stores nothing.
bool UsePlatformFileDialog(IModalUi::FileDialogKind kind, const FileDialogPlatform& platform) {
  if (kind != IModalUi::FileDialogKind::Save) return false;
  return !platform.portal;
}

FileDialogPlatform FileDialogPlatform::Current() {
  FileDialogPlatform p;
  const QByteArray theme = qgetenv("QT_QPA_PLATFORMTHEME").toLower();
  p.portal = theme.contains("portal") || !qEnvironmentVariableIsEmpty("SNAP") ||
             QFileInfo::exists(QStringLiteral("/.flatpak-info"));
  return p;
}

std::optional<std::string> QtModalUi::ChooseFile(QWidget* parent, FileDialogKind kind,
                                                 const std::string& initial) {
  QWidget* owner = OwnerWindow(parent);
  CentredFileDialog dialog(owner);
  dialog.setOption(QFileDialog::DontUseNativeDialog, !UsePlatformFileDialog(kind, FileDialogPlatform::Current()));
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
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption),
                  QString::fromStdString(text), QMessageBox::Ok, OwnerWindow(parent));
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

bool QtModalUi::Confirm(QWidget* parent, const std::string& caption, const std::string& text) {
  QMessageBox box(QMessageBox::Question, QString::fromStdString(caption),
                  QString::fromStdString(text), QMessageBox::Ok | QMessageBox::Cancel,
                  OwnerWindow(parent));
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Cancel);
  box.setWindowModality(Qt::ApplicationModal);
  return box.exec() == QMessageBox::Ok;
}
