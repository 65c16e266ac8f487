#include "ui/Dialogs.h"

#include <QApplication>
#include <QWidget>
#include <filesystem>
#include <system_error>

#include "ui/Application.h"

bool TCommonFileDialog::Execute() {
  // The modal UI gives the window and the focus back before it returns.
  auto chosen = Application->Modal().ChooseFile(QApplication::activeWindow(), kind_, file_name_);
  if (!chosen) return false;
  file_name_ = *chosen;
  // The folder of the confirmed file becomes the current directory; a folder that
  // does not exist (a typed name is not checked) leaves it as it was.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::path(file_name_).parent_path();
  if (!folder.empty()) std::filesystem::current_path(folder, ec);
  return true;
}
