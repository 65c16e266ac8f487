// A top-level window whose controls sit at fixed places in a client area that
// scrolls when the window is smaller than the controls' extent, and whose focus
// moves through the controls in tab order. Shown, it asks to be activated.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QScrollArea;
class QScrollBar;

class TForm : public QWidget {
  Q_OBJECT
 public:
  explicit TForm(QWidget* parent = nullptr);
  ~TForm() override;

  // The parent of every control; positions are relative to it. It is at least as
  // large as the controls' extent (their rightmost and lowest edges); when the
  // window is smaller, scroll bars appear and scroll the whole of it.
  QWidget* Client() const { return client_; }

  // The window's place and outer size. Where the window system reports a frame, the
  // client area is made smaller by the frame once it is known, so the outer size is
  // the one asked for; without a frame (no window manager) the client gets the size.
  // At scale 1 the place and size hold as given, on any screen, also where the
  // window reaches past the screen's edge. A window that a scale factor above 1 has
  // made larger in pixels is placed by PlaceOnScreen on the screen its place is on.
  // The place is settled before the window is first shown and never changed after.
  void SetBounds(int left, int top, int width, int height);
  void SetCaption(const std::string& caption);
  std::string Caption() const;

  // Places a control in the tab order: the chain is sorted by `order` (a later
  // call with an equal order goes after the earlier ones).
  void SetTabOrder(QWidget* control, int order);
  const std::vector<QWidget*>& TabOrderList() const { return chain_; }

  // A control that may refuse to give the focus away: `can_leave` is asked before
  // the focus leaves it and returns false (having shown why) to keep it.
  void SetLeaveCheck(QWidget* control, std::function<bool()> can_leave);

  // The control of the tab chain that has (or contains) the focus, or nullptr.
  QWidget* ActiveControl() const;
  // Moves the focus to `control`. Returns false when it could not arrive (the
  // control that has the focus refused to give it away).
  bool FocusControl(QWidget* control, Qt::FocusReason reason = Qt::OtherFocusReason);
  // Focus to the next (or previous) visible, enabled control of the tab chain,
  // wrapping around; from none, to the first (or last).
  bool SelectNext(bool forward);

  QScrollBar* HorzScrollBar() const;
  QScrollBar* VertScrollBar() const;

 protected:
  bool focusNextPrevChild(bool next) override;
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void UpdateScrollRange();
  void FitFrame();

  QScrollArea* scroll_;
  QWidget* client_;
  std::vector<QWidget*> chain_;
  std::map<QWidget*, int> order_;
  std::map<QWidget*, std::function<bool()>> leave_checks_;
  QSize outer_size_;
  bool frame_fitted_ = false;
};

// The form that holds `w`, or nullptr.
TForm* FormOf(QWidget* w);

// Where a window whose outer rectangle is `frame` goes to lie wholly within `area`,
// moved the least: an edge that sticks out is brought to the area's edge; a window
// wider (higher) than the area has its left (top) edge at the area's.
QPoint PlaceWithin(const QRect& frame, const QRect& area);

// Where a window whose outer rectangle at scale 1 is `frame` goes on a screen whose
// usable area is `area` (both in the screen's logical pixels) at `scale`: at scale 1
// (or below) where it was asked to go; above it, PlaceWithin, so the window lies
// wholly on the screen where it fits, and where it does not, its top-left corner,
// and with it the caption, is on the screen.
QPoint PlaceOnScreen(const QRect& frame, const QRect& area, qreal scale);
