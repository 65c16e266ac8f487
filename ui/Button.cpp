#include "ui/Button.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include "ui/Application.h"
#include "ui/Form.h"

TButton::TButton(QWidget* parent) : QPushButton(parent) {
  setAutoDefault(false);
  setDefault(false);
  // The focus arrives by the form (FocusControl), which may be refused: Qt must not
  // move it on a press by itself.
  setFocusPolicy(Qt::TabFocus);
}

void TButton::Click() {
  auto run = [this] {
    if (OnClick) OnClick(this);
  };
  if (Application)
    Application->Guard(run);
  else
    run();
}

void TButton::EndPress() {
  mouse_down_ = false;
  space_down_ = false;
  setDown(false);
}

bool TButton::event(QEvent* e) {
  if (e->type() == static_cast<QEvent::Type>(kCancelModeEventType)) {
    EndPress();
    return true;
  }
  return QPushButton::event(e);
}

void TButton::keyPressEvent(QKeyEvent* e) {
  const auto mods = e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
  TForm* form = FormOf(this);
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (mods == Qt::NoModifier) Click();
      break;
    case Qt::Key_Space:
      if (!e->isAutoRepeat()) {
        space_down_ = true;
        setDown(true);
      }
      break;
    case Qt::Key_Right:
    case Qt::Key_Down:
      if (form) form->SelectNext(true);
      break;
    case Qt::Key_Left:
    case Qt::Key_Up:
      if (form) form->SelectNext(false);
      break;
    default:
      break;
  }
  // Every key ends here: nothing reaches the window or the scroll area behind it.
  e->accept();
}

void TButton::keyReleaseEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space && !e->isAutoRepeat() && space_down_) {
    space_down_ = false;
    setDown(false);
    Click();
  }
  e->accept();
}

void TButton::mousePressEvent(QMouseEvent* e) {
  e->accept();
  if (e->button() != Qt::LeftButton) return;
  TForm* form = FormOf(this);
  if (form) {
    if (!form->FocusControl(this, Qt::MouseFocusReason)) return;
  } else {
    setFocus(Qt::MouseFocusReason);
  }
  mouse_down_ = true;
  setDown(true);
}

void TButton::mouseMoveEvent(QMouseEvent* e) {
  e->accept();
  if (mouse_down_) setDown(hitButton(e->position().toPoint()));
}

void TButton::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  if (e->button() != Qt::LeftButton || !mouse_down_) return;
  const bool over = hitButton(e->position().toPoint());
  EndPress();
  if (over) Click();
}

void TButton::mouseDoubleClickEvent(QMouseEvent* e) {
  // The second press of a double click presses the button again.
  mousePressEvent(e);
}

void TButton::focusOutEvent(QFocusEvent* e) {
  if (space_down_) {
    space_down_ = false;
    setDown(false);
  }
  QPushButton::focusOutEvent(e);
}
