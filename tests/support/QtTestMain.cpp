// Test entry point of the window-layer and program tests: one QApplication and one
// TApplication whose modal UI is scripted. Without a display these tests run on
// Qt's offscreen platform; this is the one place that chooses it, so the test
// programs run the same from ctest, from a shell or under a debugger.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryFile>

#include "support/ScriptedModalUi.h"
#include "ui/Application.h"

int main(int argc, char** argv) {
  // The offscreen screen as large as the end-to-end tests' X server's (1024 x 768),
  // so the window fits at its stored place as it does on a desktop.
  QTemporaryFile screens(QDir::tempPath() + QStringLiteral("/offscreen-XXXXXX.json"));
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && screens.open()) {
    screens.write(R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": 1024, "height": 768,)"
                  R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    screens.flush();
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens.fileName()).toLocal8Bit());
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  TApplication app(argc, argv);
  app.SetModal(std::make_unique<ScriptedModalUi>());
  return RUN_ALL_TESTS();
}
