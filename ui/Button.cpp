#include "ui/Button.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <algorithm>
#include <vector>

#include "ui/Application.h"
#include "ui/Form.h"

namespace {
// How long a Space release waits for the press that would make it a repeat. The
// window system sends both at once; this only covers their way to the program.
constexpr int kRepeatPressWaitMs = 60;

// The buttons whose Space release is held back, in the order of their releases.
std::vector<TButton*>& HeldReleases() {
  static std::vector<TButton*> held;
  return held;
}
void Forget(TButton* b) {
  auto& held = HeldReleases();
  held.erase(std::remove(held.begin(), held.end(), b), held.end());
}
}  // namespace

TButton::TButton(QWidget* parent) : QPushButton(parent) {
  release_timer_.setSingleShot(true);
  release_timer_.setInterval(kRepeatPressWaitMs);
  connect(&release_timer_, &QTimer::timeout, this, [this] { FinishSpaceRelease(); });
  setAutoDefault(false);
  setDefault(false);
  // The focus arrives by the form (FocusControl), which may be refused: Qt must not
  // move it on a press by itself.
  setFocusPolicy(Qt::TabFocus);
}

TButton::~TButton() { Forget(this); }

void TButton::Click() {
  // A Space release held back on another button came before this click: its
  // click goes first.
  std::vector<QPointer<TButton>> earlier(HeldReleases().begin(), HeldReleases().end());
  for (const QPointer<TButton>& b : earlier)
    if (b && b != this) b->FinishSpaceRelease();
  auto run = [self = QPointer<TButton>(this)] {
    if (self && self->OnClick) self->OnClick(self);
  };
  if (Application)
    Application->RunCommand(run);
  else
    run();
}

void TButton::EndPress() {
  mouse_down_ = false;
  space_down_ = false;
  release_pending_ = false;
  Forget(this);
  release_timer_.stop();
  setDown(false);
}

void TButton::FinishSpaceRelease() {
  if (!release_pending_) return;
  release_pending_ = false;
  Forget(this);
  release_timer_.stop();
  space_down_ = false;
  setDown(false);
  Click();
}

bool TButton::event(QEvent* e) {
  if (e->type() == static_cast<QEvent::Type>(kCancelModeEventType)) {
    EndPress();
    return true;
  }
  return QPushButton::event(e);
}

void TButton::keyPressEvent(QKeyEvent* e) {
  if (release_pending_ && e->key() == Qt::Key_Space && e->timestamp() == release_time_) {
    // The release just before came with this press at the same server time: the
    // window system repeating a held key. The key is still down.
    release_pending_ = false;
    Forget(this);
    release_timer_.stop();
    e->accept();
    return;
  }
  // Any other key: the Space release before it was the key coming up.
  FinishSpaceRelease();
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

// A held key comes from the X server as pairs of release and press at the same
// server time, and Qt does not mark every pair as a repeat. So a Space release
// with a server time is held back until the next key event or a short wait: a
// Space press at the same time makes it a repeat (no click); anything else, or
// nothing, makes it the key coming up (one click). A release without a server
// time (made by the program or a test) is the key coming up at once.
void TButton::keyReleaseEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space && !e->isAutoRepeat() && space_down_ && !release_pending_) {
    if (e->timestamp() == 0) {
      space_down_ = false;
      setDown(false);
      Click();
    } else {
      release_pending_ = true;
      HeldReleases().push_back(this);
      release_time_ = e->timestamp();
      release_timer_.start();
    }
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
  // A Space release held back still clicks when its wait ends.
  if (space_down_) {
    space_down_ = false;
    setDown(false);
  }
  QPushButton::focusOutEvent(e);
}
