// The base of every window-layer and program test fixture: each test gets a fresh
// ScriptedModalUi as the application's modal UI (file dialogs and confirmations
// answer from its script; everything shown is recorded), and the current directory
// it started in back at its end. A fixture that needs files asks for a temporary
// folder of its own with MakeRoot, which goes at the end of the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/ScriptedModalUi.h"
#include "ui/Application.h"

class ScriptedUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ui = std::make_unique<ScriptedModalUi>();
    modal = ui.get();
    Application->SetModal(std::move(ui));
    start_dir = std::filesystem::current_path();
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::current_path(start_dir, ec);
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }

  // A fresh folder for this test (named after `prefix`, the process and the test)
  // holding the folders `subdirs`; it becomes `root`.
  void MakeRoot(const std::string& prefix, std::initializer_list<const char*> subdirs) {
    root = std::filesystem::temp_directory_path() /
           (prefix + "-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    for (const char* d : subdirs) std::filesystem::create_directories(root / d);
  }

  // The texts of the error boxes shown so far, in order.
  std::vector<std::string> ErrorTexts() const {
    std::vector<std::string> out;
    for (const auto& e : modal->Errors()) out.push_back(e.text);
    return out;
  }

  ScriptedModalUi* modal = nullptr;
  std::filesystem::path start_dir, root;
};
