// The open and save dialogs. Each keeps its own FileName: empty at first, then the
// full path last confirmed in it, which fills the name box at the next Execute.
// Confirming a file makes its folder the process's current directory.
#pragma once

#include <string>

#include "ui/ModalUi.h"

class TCommonFileDialog {
 public:
  virtual ~TCommonFileDialog() = default;

  // Shows the dialog modally. True when a file was confirmed (FileName holds its
  // full path); false when the dialog was cancelled or closed (FileName unchanged).
  // Afterwards the window that was active is active again (also where no window
  // manager hands the keyboard back) and the focus is on the control that had it.
  bool Execute();

  const std::string& FileName() const { return file_name_; }
  void SetFileName(std::string name) { file_name_ = std::move(name); }

 protected:
  explicit TCommonFileDialog(IModalUi::FileDialogKind kind) : kind_(kind) {}

 private:
  IModalUi::FileDialogKind kind_;
  std::string file_name_;
};

class TOpenDialog : public TCommonFileDialog {
 public:
  TOpenDialog() : TCommonFileDialog(IModalUi::FileDialogKind::Open) {}
};

class TSaveDialog : public TCommonFileDialog {
 public:
  TSaveDialog() : TCommonFileDialog(IModalUi::FileDialogKind::Save) {}
};
