// Test entry point of the window-layer and program tests: one QApplication and one
// TApplication whose modal UI is scripted. Without a display these tests run on
// Qt's offscreen platform; this is the one place that chooses it, so the test
// programs run the same from ctest, from a shell or under a debugger.
#include <gtest/gtest.h>

#include <QApplication>

#include "support/ScriptedModalUi.h"
#include "ui/Application.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  TApplication app(argc, argv);
  app.SetModal(std::make_unique<ScriptedModalUi>());
  return RUN_ALL_TESTS();
}
