// A modal UI for tests: answers come from a script, everything shown is recorded.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ui/ModalUi.h"

class ScriptedModalUi : public IModalUi {
 public:
  struct Shown {
    std::string kind;  // "open", "save", "error", "confirm"
    std::string caption;
    std::string text;  // the initial name for file dialogs
  };

  // Answers for the next file dialogs: a path, or nullopt for cancel.
  std::deque<std::optional<std::string>> file_answers;
  // Answers for the next confirmations (true = OK). Empty: Cancel.
  std::deque<bool> confirm_answers;
  std::vector<Shown> shown;

  std::optional<std::string> ChooseFile(QWidget*, FileDialogKind kind,
                                        const std::string& initial) override {
    shown.push_back({kind == FileDialogKind::Open ? "open" : "save", "", initial});
    if (file_answers.empty()) return std::nullopt;
    auto a = file_answers.front();
    file_answers.pop_front();
    return a;
  }
  void ShowError(QWidget*, const std::string& caption, const std::string& text) override {
    shown.push_back({"error", caption, text});
  }
  bool Confirm(QWidget*, const std::string& caption, const std::string& text) override {
    shown.push_back({"confirm", caption, text});
    if (confirm_answers.empty()) return false;
    bool a = confirm_answers.front();
    confirm_answers.pop_front();
    return a;
  }

  std::vector<Shown> Errors() const {
    std::vector<Shown> out;
    for (const auto& s : shown)
      if (s.kind == "error") out.push_back(s);
    return out;
  }
};
