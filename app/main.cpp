// Start and end of the program: the application, its one window, the message loop.
#include <QApplication>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <memory>

#include "app/Unit1.h"
#include "ui/Application.h"

int main(int argc, char** argv) {
  TApplication app(argc, argv);
  // The desktop entry, icons and metainfo installed beside the program carry this id.
  QGuiApplication::setDesktopFileName(QStringLiteral(CONTACTS_APP_ID));
  QCoreApplication::setApplicationVersion(QStringLiteral(CONTACTS_VERSION));
  // Read as PNG and nothing else: an icon left to find its own format loads every
  // image plugin of the system to ask it, which costs tens of milliseconds.
  QImageReader icon(QStringLiteral(":/contacts.png"), "png");
  icon.setAutoDetectImageFormat(false);
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon.read())));

  auto form = std::make_unique<TForm1>();
  Form1 = form.get();
  form->show();
  // Closing the window ends the loop with code 0; the window and its table go
  // without writing anything.
  const int code = app.Run();
  Form1 = nullptr;
  form.reset();
  return code;
}
