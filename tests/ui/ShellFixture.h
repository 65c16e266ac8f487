// A window laid out like the program's: Button1, a focusable stand-in for the grid,
// Button2..Button6, in that tab order; every click is counted. The modal UI is a
// fresh ScriptedModalUi for each test.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <array>
#include <map>
#include <memory>

#include "support/ScriptedUiTest.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/Form.h"

class ShellFixture : public ScriptedUiTest {
 protected:
  void SetUp() override {
    ScriptedUiTest::SetUp();

    form = std::make_unique<TForm>();
    const std::array<int, 6> lefts{8, 88, 168, 248, 344, 424};
    for (int i = 0; i < 6; ++i) {
      buttons[i] = new TButton(form->Client());
      buttons[i]->SetBounds(lefts[i], 160, i == 3 ? 89 : 75, 25);
      buttons[i]->SetCaption("B" + std::to_string(i + 1));
      buttons[i]->OnClick = [this](TObject* sender) { ++clicks[sender]; };
    }
    grid = new QWidget(form->Client());
    grid->setFocusPolicy(Qt::StrongFocus);
    grid->setGeometry(0, 0, 617, 153);
    form->SetTabOrder(buttons[0], 0);
    form->SetTabOrder(grid, 1);
    for (int i = 1; i < 6; ++i) form->SetTabOrder(buttons[i], i + 1);
    form->SetLeaveCheck(grid, [this] { return grid_can_leave; });
    form->resize(626, 230);
    form->show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  }

  void TearDown() override {
    form.reset();
    ScriptedUiTest::TearDown();
  }

  QWidget* Focused() const { return QApplication::focusWidget(); }
  TButton* B(int n) const { return buttons[n - 1]; }  // 1-based, as the program names them
  int Clicks(int n) { return clicks[B(n)]; }

  // A key event as the window system delivers it, auto-repeat flag included.
  static void SendKey(QWidget* w, QEvent::Type type, int key, Qt::KeyboardModifiers mods,
                      bool autorep = false) {
    QString text = key == Qt::Key_Space ? QStringLiteral(" ")
                   : key == Qt::Key_Return || key == Qt::Key_Enter ? QStringLiteral("\r")
                                                                  : QString();
    QKeyEvent e(type, key, mods, text, autorep);
    QApplication::sendEvent(w, &e);
  }

  std::unique_ptr<TForm> form;
  std::array<TButton*, 6> buttons{};
  QWidget* grid = nullptr;
  bool grid_can_leave = true;
  std::map<TObject*, int> clicks;
};
