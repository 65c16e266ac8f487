// A push button that clicks as the program's buttons do: Enter clicks as the key
// goes down and again at every auto-repeat; Space clicks once, on release, however
// long it is held (see keyReleaseEvent for the window system's repeats); a mouse
// press moves the focus to the button and the click follows on release over it; a
// double click gives two clicks; no click when the focus could not arrive. Escape
// and F1 do nothing; Right/Down and Left/Up move the focus along the tab order.
// A click runs its handler as the application's one command at a time
// (TApplication::RunCommand), after any Space release still held back on another
// button, which came first.
#pragma once

#include <QPushButton>
#include <QTimer>
#include <functional>
#include <string>

using TObject = QObject;
// A click handler; `Sender` is the control that was clicked.
using TNotifyEvent = std::function<void(TObject* Sender)>;

class TButton : public QPushButton {
  Q_OBJECT
 public:
  explicit TButton(QWidget* parent = nullptr);
  ~TButton() override;

  void SetBounds(int left, int top, int width, int height) { setGeometry(left, top, width, height); }
  void SetCaption(const std::string& caption) { setText(QString::fromStdString(caption)); }
  std::string Caption() const { return text().toStdString(); }

  TNotifyEvent OnClick;
  // Runs OnClick with this button as Sender, as a command; an exception goes to the
  // error display. Inside a running command it runs once that one has ended.
  void Click();

 protected:
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void EndPress();
  // Clicks for a Space release held back to see whether it was a repeat.
  void FinishSpaceRelease();

  bool mouse_down_ = false;
  bool space_down_ = false;
  // A Space release not yet taken as the key coming up: its server time, and the
  // timer that takes it as such when no press at that time follows.
  bool release_pending_ = false;
  quint64 release_time_ = 0;
  QTimer release_timer_;
};
