#include "ui/Form.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>

TForm::TForm(QWidget* parent) : QWidget(parent, Qt::Window) {
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setWidgetResizable(true);
  client_ = new QWidget;
  client_->installEventFilter(this);
  scroll_->setWidget(client_);
  scroll_->setGeometry(rect());
}

TForm::~TForm() {
  // The controls go first, while the tab chain they report to still exists.
  client_->removeEventFilter(this);
  delete scroll_;
}

TForm* FormOf(QWidget* w) { return w ? qobject_cast<TForm*>(w->window()) : nullptr; }

QPoint PlaceWithin(const QRect& frame, const QRect& area) {
  auto axis = [](int start, int length, int area_start, int area_length) {
    if (start + length > area_start + area_length) start = area_start + area_length - length;
    return std::max(start, area_start);
  };
  return QPoint(axis(frame.x(), frame.width(), area.x(), area.width()),
                axis(frame.y(), frame.height(), area.y(), area.height()));
}

QPoint PlaceOnScreen(const QRect& frame, const QRect& area, qreal scale) {
  return scale > 1.0 ? PlaceWithin(frame, area) : frame.topLeft();
}

// The place is settled here, before the window is first shown, so the one move the
// window system sees is the one it maps the window at: a window manager that has
// already framed and placed a window handles a later move as its own (under
// openbox the frame then lands with its caption above the screen, or is never
// fitted).
void TForm::SetBounds(int left, int top, int width, int height) {
  outer_size_ = QSize(width, height);
  frame_fitted_ = false;
  const QRect frame(left, top, width, height);
  QScreen* on = QGuiApplication::screenAt(frame.topLeft());
  if (!on) on = screen();
  move(on ? PlaceOnScreen(frame, on->availableGeometry(), on->devicePixelRatio()) : frame.topLeft());
  resize(width, height);
  FitFrame();
}

void TForm::SetCaption(const std::string& caption) {
  setWindowTitle(QString::fromStdString(caption));
}

std::string TForm::Caption() const { return windowTitle().toStdString(); }

void TForm::SetTabOrder(QWidget* control, int order) {
  chain_.erase(std::remove(chain_.begin(), chain_.end(), control), chain_.end());
  order_[control] = order;
  auto pos = std::upper_bound(chain_.begin(), chain_.end(), order,
                              [this](int o, QWidget* w) { return o < order_[w]; });
  chain_.insert(pos, control);
  connect(control, &QObject::destroyed, this, [this, control] {
    chain_.erase(std::remove(chain_.begin(), chain_.end(), control), chain_.end());
    order_.erase(control);
    leave_checks_.erase(control);
  });
}

void TForm::SetLeaveCheck(QWidget* control, std::function<bool()> can_leave) {
  leave_checks_[control] = std::move(can_leave);
}

QWidget* TForm::ActiveControl() const {
  for (QWidget* w = focusWidget(); w && w != this; w = w->parentWidget())
    if (std::find(chain_.begin(), chain_.end(), w) != chain_.end()) return w;
  return nullptr;
}

bool TForm::FocusControl(QWidget* control, Qt::FocusReason reason) {
  QWidget* current = ActiveControl();
  if (current && current != control) {
    auto check = leave_checks_.find(current);
    if (check != leave_checks_.end() && check->second && !check->second()) return false;
  }
  control->setFocus(reason);
  scroll_->ensureWidgetVisible(control, 0, 0);
  return focusWidget() == control || ActiveControl() == control;
}

bool TForm::SelectNext(bool forward) {
  if (chain_.empty()) return false;
  const int n = static_cast<int>(chain_.size());
  auto it = std::find(chain_.begin(), chain_.end(), ActiveControl());
  int start = it == chain_.end() ? (forward ? n - 1 : 0) : static_cast<int>(it - chain_.begin());
  for (int step = 1; step <= n; ++step) {
    int i = ((start + (forward ? step : -step)) % n + n) % n;
    QWidget* w = chain_[i];
    if (w->isVisibleTo(this) && w->isEnabled())
      return FocusControl(w, forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  }
  return false;
}

bool TForm::focusNextPrevChild(bool next) {
  SelectNext(next);
  return true;
}

QScrollBar* TForm::HorzScrollBar() const { return scroll_->horizontalScrollBar(); }
QScrollBar* TForm::VertScrollBar() const { return scroll_->verticalScrollBar(); }

void TForm::UpdateScrollRange() {
  QRect extent;
  for (QObject* o : client_->children())
    if (auto* w = qobject_cast<QWidget*>(o); w && !w->isWindow() && w->isVisibleTo(client_))
      extent |= w->geometry();
  client_->setMinimumSize(std::max(0, extent.right() + 1), std::max(0, extent.bottom() + 1));
}

void TForm::FitFrame() {
  // The frame is known once the window manager has framed the shown window.
  if (frame_fitted_ || !isVisible() || outer_size_.isEmpty()) return;
  QSize frame = frameGeometry().size() - geometry().size();
  if (frame.width() <= 0 && frame.height() <= 0) return;
  frame_fitted_ = true;
  resize(outer_size_ - frame);
}

bool TForm::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::Resize:
      scroll_->setGeometry(rect());
      FitFrame();
      break;
    case QEvent::Move:
      FitFrame();
      break;
    case QEvent::Show:
      // A shown window asks to be the active one, so it takes the keyboard at once
      // also where no window manager hands out the focus (the request waits until
      // the window is mapped).
      if (isWindow() && !e->spontaneous()) activateWindow();
      FitFrame();
      break;
    default:
      break;
  }
  return QWidget::event(e);
}

bool TForm::eventFilter(QObject* watched, QEvent* e) {
  if (watched == client_) {
    if (e->type() == QEvent::ChildAdded || e->type() == QEvent::ChildRemoved) {
      auto* child = static_cast<QChildEvent*>(e)->child();
      if (e->type() == QEvent::ChildAdded && child->isWidgetType()) child->installEventFilter(this);
      UpdateScrollRange();
    }
  } else if (watched->parent() == client_) {
    switch (e->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
        UpdateScrollRange();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, e);
}
