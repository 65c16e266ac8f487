// The application object: title, message loop, the error display and one command
// at a time.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "ui/ModalUi.h"

class QLocale;
class QTranslator;
class QWidget;

// Sent (QEvent type) by the error display to the mouse grabber and the focus
// widget before it shows a box: a control ends any drag in progress without change.
constexpr int kCancelModeEventType = 1000 + 1;  // QEvent::User + 1

// Qt's own texts (the file dialogs' labels and buttons, the message boxes' buttons,
// standard titles) in the language of `locale`: Qt's standard translations of its
// base module, from Qt's translations folder, installed while the object lives.
// The program's own texts are not translated.
class QtTranslations {
 public:
  explicit QtTranslations(const QLocale& locale);
  ~QtTranslations();
  QtTranslations(const QtTranslations&) = delete;
  QtTranslations& operator=(const QtTranslations&) = delete;

  // True when a translation for the locale was found and installed.
  bool Loaded() const { return loaded_; }

 private:
  std::unique_ptr<QTranslator> translator_;
  bool loaded_ = false;
};

class TApplication {
 public:
  // argv[0] gives the executable's name, from which the title is derived. The
  // program reads no other argument: Qt is given argv[0] alone, so options such as
  // -platform, -style or -geometry change nothing (the platform still comes from
  // QT_QPA_PLATFORM). Qt's own texts follow the system locale (QtTranslations).
  TApplication(int argc, char** argv);
  ~TApplication();

  // The title: the executable's file name without folder, cut at its first full
  // stop, every character after the first in lower case.
  static std::string TitleFromExeName(const std::string& exe_path);
  // The error display's text: a full stop appended when the last character's code
  // is above that of the full stop.
  static std::string DisplayText(const std::string& message);

  const std::string& Title() const { return title_; }

  IModalUi& Modal() { return *modal_; }
  // Replaces the modal UI (tests script it).
  void SetModal(std::unique_ptr<IModalUi> modal);

  // The error display: ends any mouse grab, shows nothing for EAbort, else one
  // modal box; afterwards the focus is back where it was.
  void ShowException(const std::exception& e);
  void ShowException(std::exception_ptr e);

  // Runs f; any exception that leaves it goes to the error display. Every event
  // handler of the window layer runs its work through this. Returns false when
  // f threw.
  template <class F>
  bool Guard(F&& f) noexcept {
    try {
      f();
      return true;
    } catch (...) {
      ShowException(std::current_exception());
      return false;
    }
  }

  // One command at a time. A command (a button's click handler) runs through
  // RunCommand. One asked for while another runs (by a timer that fires in the
  // event pumps of the running command's long work) does not start inside it: it
  // runs once that one has ended, after the input held back during it, in the order
  // asked. Returns false when `command` threw (shown by the error display) or was
  // put off.
  bool RunCommand(const std::function<void()>& command);
  // Whether a command runs (true also inside the pumps of its long work).
  bool CommandRunning() const { return command_depth_ > 0; }
  // Runs `f` (which must not throw) at once when no command runs, else once the
  // commands running have ended, as RunCommand puts a command off. What opens a
  // modal box from a timer goes through this: a box inside a command's long work
  // would stop the work until closed.
  void WhenIdle(std::function<void()> f);

  int Run();        // the message loop; returns the exit code
  void Terminate();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string title_;
  std::unique_ptr<IModalUi> modal_;
  int command_depth_ = 0;
  std::deque<std::function<void()>> put_off_;
};

// The one application object.
extern TApplication* Application;
