// Test entry point for the program's window and commands: one QApplication and one
// TApplication whose modal UI is scripted, on Qt's offscreen platform.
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
