// The reference for start-up time: the smallest Qt Widgets program that shows a
// window of the same size and caption, built the same way as the program.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget w;
  w.setWindowTitle(QString::fromUtf8("Работа с файловыми базами данных"));
  w.setGeometry(210, 131, 626, 230);
  w.show();
  return app.exec();
}
