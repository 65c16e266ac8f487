// The application object: owns the Qt application, derives the title from the
// executable's name and shows every error that leaves an event handler.
#include "ui/Application.h"

#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QSettings>
#include <QTranslator>
#include <QWidget>
#include <new>

#include "table/Exceptions.h"

TApplication* Application = nullptr;

QtTranslations::QtTranslations(const QLocale& locale) : translator_(std::make_unique<QTranslator>()) {
  // Tries qtbase_<language>_<territory>.qm, then qtbase_<language>.qm, for each of
  // the locale's interface languages in turn.
  loaded_ = translator_->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
            QCoreApplication::installTranslator(translator_.get());
}

QtTranslations::~QtTranslations() {
  if (loaded_) QCoreApplication::removeTranslator(translator_.get());
}

namespace {

// The program keeps no settings, and Qt keeps none for it. Qt's own file dialog
// reads its history, side bar and view state from QSettings under the organisation
// "QtProject" when it is made and writes them back when it goes (~/.config/
// QtProject.conf); Qt gives no switch for this. So every settings file that Qt opens
// in this process is looked for in a folder that cannot exist: a path under
// /dev/null, where no folder can be made. Nothing is read from there and every
// write fails quietly, before any file is created.
void KeepNoSettings() {
  const QString nowhere = QStringLiteral("/dev/null");
  for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
    for (QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope})
      QSettings::setPath(format, scope, nowhere);
}

}  // namespace

struct TApplication::Impl {
  // Qt keeps a reference to the argument count and the vector for the life of the
  // application object, so they live here, before it.
  int qt_argc = 1;
  char* qt_argv[2] = {nullptr, nullptr};
  std::string exe;
  std::unique_ptr<QApplication> qt;
  std::unique_ptr<QtTranslations> translations;
};

TApplication::TApplication(int argc, char** argv) : impl_(std::make_unique<Impl>()) {
  impl_->exe = argc > 0 && argv && argv[0] ? argv[0] : "";
  impl_->qt_argv[0] = impl_->exe.data();
  impl_->qt = std::make_unique<QApplication>(impl_->qt_argc, impl_->qt_argv);
  KeepNoSettings();
  impl_->translations = std::make_unique<QtTranslations>(QLocale::system());
  title_ = TitleFromExeName(impl_->exe);
  modal_ = std::make_unique<QtModalUi>();
  Application = this;
}

TApplication::~TApplication() {
  if (Application == this) Application = nullptr;
  modal_.reset();
  if (impl_) impl_->translations.reset();
  impl_.reset();
}

std::string TApplication::TitleFromExeName(const std::string& exe_path) {
  std::string name = exe_path;
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (auto dot = name.find('.'); dot != std::string::npos) name.erase(dot);
  QString q = QString::fromStdString(name);
  if (q.isEmpty()) return {};
  // The first character (one code point, possibly two UTF-16 units) stays as it is.
  qsizetype first = q.at(0).isHighSurrogate() && q.size() > 1 ? 2 : 1;
  return (q.left(first) + q.mid(first).toLower()).toStdString();
}

std::string TApplication::DisplayText(const std::string& message) {
  // In UTF-8 the last byte of a character beyond ASCII is above 0x7F, so comparing
  // the last byte decides the same way as comparing the last character's code.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > 0x2E)
    return message + ".";
  return message;
}

void TApplication::SetModal(std::unique_ptr<IModalUi> modal) { modal_ = std::move(modal); }

namespace {

// Tells the mouse grabber and the focused control to end any drag in progress.
void CancelModes() {
  QEvent::Type type = static_cast<QEvent::Type>(kCancelModeEventType);
  QWidget* grabber = QWidget::mouseGrabber();
  QWidget* focus = QApplication::focusWidget();
  if (grabber) {
    QEvent e(type);
    QApplication::sendEvent(grabber, &e);
  }
  if (focus && focus != grabber) {
    QEvent e(type);
    QApplication::sendEvent(focus, &e);
  }
}

}  // namespace

void TApplication::ShowException(const std::exception& e) {
  try {
    CancelModes();
    if (dynamic_cast<const EAbort*>(&e)) return;
    std::string text;
    if (auto* x = dynamic_cast<const Exception*>(&e))
      text = x->Message();
    else if (dynamic_cast<const std::bad_alloc*>(&e))
      text = "Out of memory";
    else
      text = e.what();

    QPointer<QWidget> active = QApplication::activeWindow();
    QPointer<QWidget> focus = QApplication::focusWidget();
    modal_->ShowError(active, title_, DisplayText(text));
    if (active && active->isVisible()) active->activateWindow();
    if (focus && focus->isVisible()) focus->setFocus(Qt::OtherFocusReason);
  } catch (...) {
    // The error display itself failed (no memory for the box): nothing more to do.
  }
}

void TApplication::ShowException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    ShowException(x);
  } catch (...) {
    ShowException(Exception("Unknown error"));
  }
}

bool TApplication::RunCommand(const std::function<void()>& command) {
  if (command_depth_ > 0) {
    WhenIdle([this, command] { RunCommand(command); });
    return false;
  }
  struct Depth {
    TApplication* app;
    explicit Depth(TApplication* a) : app(a) { ++app->command_depth_; }
    ~Depth() {
      if (--app->command_depth_ > 0 || app->put_off_.empty()) return;
      // Posted, not run here: after the input the command's feedback gave back to
      // the queue as it ended, and each from the message loop as if asked just now.
      QObject* qt = QCoreApplication::instance();
      QMetaObject::invokeMethod(
          qt,
          [app = app] {
            std::deque<std::function<void()>> due;
            due.swap(app->put_off_);
            while (!due.empty()) {
              auto f = std::move(due.front());
              due.pop_front();
              if (app->command_depth_ > 0) {
                // Reached inside a command that started since (in the pumps of its
                // work): they keep their place, before what that one puts off.
                due.push_front(std::move(f));
                for (auto it = due.rbegin(); it != due.rend(); ++it) app->put_off_.push_front(std::move(*it));
                return;
              }
              f();
            }
          },
          Qt::QueuedConnection);
    }
  } depth(this);
  return Guard(command);
}

void TApplication::WhenIdle(std::function<void()> f) {
  if (command_depth_ == 0) {
    f();
    return;
  }
  put_off_.push_back(std::move(f));
}

int TApplication::Run() { return QApplication::exec(); }

void TApplication::Terminate() { QCoreApplication::quit(); }
