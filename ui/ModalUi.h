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

// What decides between the desktop's file dialog and Qt's own.
struct FileDialogPlatform {
  bool portal = false;  // Qt would show the desktop portal's dialog
  static FileDialogPlatform Current();
};
// Whether a file dialog of `kind` may be the desktop's own (when Qt has one):
// only where it keeps every behaviour of the program's dialogs (ModalUi.cpp says
// why each case is as it is).
bool UsePlatformFileDialog(IModalUi::FileDialogKind kind, const FileDialogPlatform& platform);

// The program's modal UI over Qt: file dialogs (the desktop's own save dialog
// where UsePlatformFileDialog allows it, else Qt's, which never waits on a
// desktop portal) and message boxes. Each belongs to a window (the
// window of `parent`, else the active window, else the shown main window), which
// the window system keeps it above: file dialogs open in the middle of that
// window's screen, message boxes over the window itself.
class QtModalUi : public IModalUi {
 public:
  // Any name is accepted as typed: no overwrite question, no must-exist checks, no
  // extension added. `initial` (a full path) fills the name box and picks the folder;
  // when empty the dialog starts in the current directory.
  std::optional<std::string> ChooseFile(QWidget* parent, FileDialogKind kind,
                                        const std::string& initial) override;
  // Application-modal box with the error icon and one OK button.
  void ShowError(QWidget* parent, const std::string& caption, const std::string& text) override;
  // Application-modal question box, OK (default) and Cancel.
  bool Confirm(QWidget* parent, const std::string& caption, const std::string& text) override;
};
