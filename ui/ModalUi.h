// Every modal piece of the user interface (file dialogs, message boxes) goes
// through this interface, so tests can script the answers and record what was shown.
#pragma once

#include <optional>
#include <string>

class QWidget;

class IModalUi {
 public:
  virtual ~IModalUi() = default;

  enum class FileDialogKind { Open, Save };
  // Shows a file dialog with `initial` in its name box. Returns the full path the
  // user confirmed, or nullopt when the dialog was cancelled or closed.
  virtual std::optional<std::string> ChooseFile(QWidget* parent, FileDialogKind kind,
                                                const std::string& initial) = 0;

  // Error box: caption, text, error icon, one OK button.
  virtual void ShowError(QWidget* parent, const std::string& caption,
                         const std::string& text) = 0;

  // Question box with OK (default) and Cancel; true for OK.
  virtual bool Confirm(QWidget* parent, const std::string& caption,
                       const std::string& text) = 0;
};
