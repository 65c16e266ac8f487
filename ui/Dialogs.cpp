#include "ui/Dialogs.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <system_error>

#include "ui/Application.h"

bool TCommonFileDialog::Execute() {
  QPointer<QWidget> focus = QApplication::focusWidget();
  QWidget* parent = QApplication::activeWindow();
  QPointer<QWidget> window = parent;
  auto chosen = Application->Modal().ChooseFile(parent, kind_, file_name_);
  // The window the dialog belonged to takes the keyboard again: a window manager
  // would give it back, a bare X server leaves it with no window at all.
  if (window && window->isVisible()) window->activateWindow();
  if (focus && focus->isVisible()) focus->setFocus(Qt::OtherFocusReason);
  if (!chosen) return false;
  file_name_ = *chosen;
  // The folder of the confirmed file becomes the current directory; a folder that
  // does not exist (a typed name is not checked) leaves it as it was.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::path(file_name_).parent_path();
  if (!folder.empty()) std::filesystem::current_path(folder, ec);
  return true;
}
