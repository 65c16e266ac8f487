// Every modal piece of the user interface (file dialogs, message boxes) goes
// through this interface, so tests can script the answers and record what was shown.
#pragma once

#include <chrono>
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

// The program's modal UI over Qt: Qt's own (non-native) file dialog, also where
// the desktop offers its own (ChooseFile in ModalUi.cpp says why), and message
// boxes. Each belongs to a window (the
// window of `parent`, else the active window, else the shown main window), which
// the window system keeps it above: file dialogs open in the middle of that
// window's screen, message boxes over the window itself.
//
// When one has closed, each call returns only once the window that was active
// before it is active again and the control that had the focus has it again, in
// that order (a screen reader is told the window is active, then which control
// is focused), or once ActivationWait() has passed without the window system
// giving the window back. The caller's work, which may hold the event loop for
// long, so starts after both have been told and can be asked about.
class QtModalUi : public IModalUi {
 public:
  std::chrono::milliseconds ActivationWait() const { return activation_wait_; }
  void SetActivationWait(std::chrono::milliseconds wait) { activation_wait_ = wait; }

  // Any name is accepted as typed: no overwrite question, no must-exist checks, no
  // extension added. `initial` (a full path) fills the name box and picks the folder;
  // when empty the dialog starts in the current directory.
  std::optional<std::string> ChooseFile(QWidget* parent, FileDialogKind kind,
                                        const std::string& initial) override;
  // Application-modal box with the error icon and one OK button.
  void ShowError(QWidget* parent, const std::string& caption, const std::string& text) override;
  // Application-modal question box, OK (default) and Cancel.
  bool Confirm(QWidget* parent, const std::string& caption, const std::string& text) override;

 private:
  // The dialog itself, gone (with its popups) when this returns.
  std::optional<std::string> ChooseFileModal(QWidget* parent, FileDialogKind kind,
                                             const std::string& initial);
  std::chrono::milliseconds activation_wait_{1000};
};

