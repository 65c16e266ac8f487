// Busy pointer, progress indicator and held-back input while a command works.
#include "ui/BusyFeedback.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

// The X server's protocol, for its time (XServerClock).
#include <xcb/xcb.h>

namespace {

// Events that carry what the user does with keyboard, mouse, pen or touch.
bool IsUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
      return true;
    default:
      return false;
  }
}

// The X server's time now, from a connection of this process's own (Qt's events
// are read off Qt's connection by Qt's own thread): a property appended to nothing
// on a window of that connection, and the server's notice of it, which carries the
// time.
// nullopt when the program does not run on an X server or the server cannot be
// reached. Interface thread only.
class XServerClock {
 public:
  static std::optional<uint64_t> Now() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return std::nullopt;
    static XServerClock clock;
    return clock.Ask();
  }

  ~XServerClock() {
    if (conn_) xcb_disconnect(conn_);
  }

 private:
  XServerClock() {
    int screen_number = 0;
    conn_ = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(conn_)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return;
    window_ = xcb_generate_id(conn_);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn_, 0, window_, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  }

  std::optional<uint64_t> Ask() {
    if (!window_ || xcb_connection_has_error(conn_)) return std::nullopt;
    xcb_change_property(conn_, XCB_PROP_MODE_APPEND, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(conn_);
    while (xcb_generic_event_t* event = xcb_wait_for_event(conn_)) {
      std::optional<uint64_t> time;
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (notify->window == window_) time = notify->time;
      }
      std::free(event);
      if (time) return time;
    }
    return std::nullopt;  // the connection broke
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
};

// Whether the window system's time `t` is at or after `since` (both X server
// times: milliseconds in 32 bits, which wrap every 49.7 days).
bool AtOrAfter(uint64_t t, uint64_t since) {
  return static_cast<int32_t>(static_cast<uint32_t>(t) - static_cast<uint32_t>(since)) >= 0;
}

// The panel's bar. It is drawn at every report, while its value (what a screen
// reader is told and reads) moves only when SetValue is called, now and then: a
// reader told of every move of a long work's bar falls behind it by seconds.
class TellingBar : public QProgressBar {
 public:
  using QProgressBar::QProgressBar;
  // What the bar shows, within its range; SetValue tells it.
  void Show(int value) {
    if (value == shown_) return;
    shown_ = value;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    if (maximum() > minimum()) {
      option.progress = std::clamp(shown_, minimum(), maximum());
      const qint64 percent = (qint64(option.progress) - minimum()) * 100 / (qint64(maximum()) - minimum());
      option.text = locale().toString(percent) + QLatin1Char('%');
    }
    painter.drawControl(QStyle::CE_ProgressBar, option);
  }

 private:
  int shown_ = 0;
};

}  // namespace

TBusyTiming& TBusyFeedback::Timing() {
  static TBusyTiming timing;
  return timing;
}

class TBusyFeedback::Impl : public QObject {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Impl(QWidget* window) : window_(window), timing_(Timing()) {
    if (!timing_.now) timing_.now = [] { return std::chrono::steady_clock::now(); };
  }

  ~Impl() override {
    if (!started_) return;
    // What the window system has sent up to now was given during the work: each is
    // judged as in the work. (A round trip first: the server's events before its
    // answer are then in the queue.)
    if (cursor_) {
      pumping_ = true;
      QGuiApplication::sync();
      pumping_ = false;
      Pump(last_pump_);
    }
    QCoreApplication::instance()->removeEventFilter(this);
    delete indicator_.data();
    if (cursor_) QGuiApplication::restoreOverrideCursor();
    // Type-ahead goes on as it came; a press whose release never came (the rest of
    // the click was dropped) would leave a button held down, so it goes too.
    for (size_t k = 0; k < held_.size(); ++k) {
      auto& [receiver, event] = held_[k];
      if (!receiver) continue;
      if (event->type() == QEvent::MouseButtonPress && !ReleasedLater(k)) continue;
      QCoreApplication::postEvent(receiver, event.release());
    }
    if (close_requested_ && window_) {
      QWidget* w = window_;
      QMetaObject::invokeMethod(w, [w] { w->close(); }, Qt::QueuedConnection);
    }
  }

  void Step(uint64_t done, uint64_t total) {
    done_ = done;
    total_ = total;
    const TimePoint now = timing_.now();
    if (!started_) {
      started_ = true;
      start_ = now;
      QCoreApplication::instance()->installEventFilter(this);
      // Whatever a dialog just closed left on the window goes before the work. The
      // window system takes the dialog away first (a round trip): a window drawn
      // while the dialog still covered it would keep the dialog's picture until the
      // next look at the event queue, which a long step of the work can put off.
      // The round trip looks at the event queue too: what it finds is held as any
      // pump holds it.
      pumping_ = true;
      QGuiApplication::sync();
      pumping_ = false;
      if (window_) window_->repaint();
      Pump(now);
      return;
    }
    Tick(now, true);
  }

  void Phase(const QString& text) {
    phase_ = text;
    if (indicator_) ShowProgress(done_, total_, timing_.now());
  }

  // The work asks this every few milliseconds, also through stretches that report
  // no progress for seconds (a sort that has outrun its estimate): a look at the
  // queue is due there as at a report. Without it, the requests of the accessibility
  // bus (posted to this thread by the D-Bus thread), paints and a press of Escape or
  // "Отмена" would all wait for the next report.
  bool Cancelled() {
    if (started_ && !pumping_) Tick(timing_.now(), false);
    return cancelled_;
  }
  bool CancelAsked() const { return cancelled_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (!pumping_) return false;
    if (InModalBox(watched)) return false;
    if ((e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) &&
        static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
      if (e->type() == QEvent::KeyPress) cancelled_ = true;
      return true;
    }
    if (OnCancelButton(watched, e)) {
      // The window system's press reaches the window first, and the widget that
      // started the work still holds the mouse it pressed: the window would hand
      // the press to it. The press on the button is the cancel.
      if (watched != cancel_) {
        if (e->type() == QEvent::MouseButtonPress) {
          cancel_->setDown(true);
          cancelled_ = true;
        }
        return true;
      }
      return false;
    }
    if (e->type() == QEvent::Close && window_ &&
        (watched == window_ || watched == window_->windowHandle())) {
      e->ignore();
      close_requested_ = true;
      return true;
    }
    if (IsUserInput(e->type())) {
      if (!GivenOncePointerShown(e)) held_.emplace_back(watched, std::unique_ptr<QEvent>(e->clone()));
      return true;
    }
    return false;
  }

  // Whether the user gave `e` once the busy pointer showed: by the window system's
  // time where both it and the pointer's are known, else by when it is seen.
  bool GivenOncePointerShown(QEvent* e) const {
    if (!cursor_) return false;
    if (cursor_time_ && e->isInputEvent()) {
      const uint64_t t = static_cast<QInputEvent*>(e)->timestamp();
      if (t != 0) return AtOrAfter(t, *cursor_time_);
    }
    return true;
  }

  // Whether `watched` is, or is inside, a modal box other than the busy window.
  bool InModalBox(QObject* watched) const {
    QWidget* box = QApplication::activeModalWidget();
    if (!box || box == window_) return false;
    if (watched->isWidgetType()) {
      auto* w = static_cast<QWidget*>(watched);
      return w == box || box->isAncestorOf(w);
    }
    return watched->isWindowType() && watched == box->windowHandle();
  }

 private:
  // Handles the queued events other than user input: paints, timers, the window
  // system's requests. Flushes the window's drawing to the screen on the way.
  // Before the busy pointer, the window system's input stays queued (it may still be
  // type-ahead); once the pointer shows, it is taken from the queue and dropped.
  void Pump(TimePoint now) { Pump(now, cursor_ ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents); }
  void Pump(TimePoint now, QEventLoop::ProcessEventsFlags flags) {
    pumping_ = true;
    QCoreApplication::processEvents(flags);
    pumping_ = false;
    last_pump_ = now;
  }

  // The pointer and the panel as the time since the first report asks, and the
  // queued events handled when a look is due. `report`: new progress to show.
  void Tick(TimePoint now, bool report) {
    const auto elapsed = now - start_;
    bool now_shown = false;
    if (!cursor_ && elapsed >= timing_.cursor_after) {
      // The pointer goes to the server first (the look at the queue sends it, and
      // leaves input queued), then the server's time is taken: what the user gave
      // before it is type-ahead, kept for after the work; from it on, input is
      // dropped. The look that follows judges what is queued. Without the server's
      // time, what is queued by now counts as given before the pointer.
      QGuiApplication::setOverrideCursor(Qt::WaitCursor);
      Pump(now, QEventLoop::ExcludeUserInputEvents);
      cursor_time_ = timing_.server_now ? timing_.server_now() : XServerClock::Now();
      if (!cursor_time_) Pump(now, QEventLoop::AllEvents);
      cursor_ = true;
      now_shown = true;
    }
    if (elapsed >= timing_.progress_after && window_) {
      if (!indicator_) {
        ShowIndicator();
        now_shown = true;
        report = true;
      }
      if (report) ShowProgress(done_, total_, now);
      else Tell(now);
    }
    if (now_shown || now - last_pump_ >= timing_.repaint_every) Pump(now);
  }

  // Whether the held mouse press at k has its release held after it.
  bool ReleasedLater(size_t k) const {
    const auto* press = static_cast<const QMouseEvent*>(held_[k].second.get());
    for (size_t j = k + 1; j < held_.size(); ++j) {
      const QEvent* e = held_[j].second.get();
      if (e->type() == QEvent::MouseButtonRelease && static_cast<const QMouseEvent*>(e)->button() == press->button())
        return true;
    }
    return false;
  }

  void ShowIndicator() {
    auto* frame = new QFrame(window_);
    frame->setObjectName(QString::fromLatin1(kIndicatorName));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    frame->setAutoFillBackground(true);
    frame->setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(frame);
    label_ = new QLabel(frame);
    label_->setAlignment(Qt::AlignCenter);
    bar_ = new TellingBar(frame);
    bar_->setFocusPolicy(Qt::NoFocus);
    cancel_ = new QPushButton(QStringLiteral("Отмена"), frame);
    cancel_->setObjectName(QString::fromLatin1(kCancelName));
    cancel_->setFocusPolicy(Qt::NoFocus);
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] { cancelled_ = true; });
    frame->setAccessibleName(QStringLiteral("Ход работы"));
    layout->addWidget(label_);
    layout->addWidget(bar_);
    layout->addWidget(cancel_, 0, Qt::AlignHCenter);
    const QRect area = window_->rect();
    QRect place(0, 0, std::min(area.width(), 320), frame->sizeHint().height());
    place.moveCenter(area.center());
    frame->setGeometry(place);
    frame->raise();
    frame->show();
    indicator_ = frame;
  }

  // The panel shows every report. A screen reader is told less: the bar's value when
  // the percentage has moved by kTellEvery since it was last told, or kTellAfter has
  // passed; the names (the panel's, the bar's and the label's) when the step
  // changes. The events so stay few, each is sent while the work runs (a reader
  // hears them as it goes), and none is left to arrive after the panel has gone.
  static constexpr int kTellEvery = 5;  // percent
  static constexpr std::chrono::milliseconds kTellAfter{500};

  void ShowProgress(uint64_t done, uint64_t total, TimePoint now) {
    const QLocale locale;
    QString how;
    if (total == 0) {
      bar_->setRange(0, 0);  // moves to and fro: the end is not known
      shown_value_ = -1;
      how = locale.toString(static_cast<qulonglong>(done));
    } else {
      constexpr int kSteps = 1000;
      bar_->setRange(0, kSteps);
      const int value =
          done >= total ? kSteps : static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * kSteps);
      bar_->Show(value);
      shown_value_ = value;
      Tell(now);
      how = QStringLiteral("%1 %").arg(value / 10);
    }
    label_->setText(phase_.isEmpty() ? how : phase_ + QStringLiteral(" — ") + how);
    // Each name set tells a screen reader the name changed: only when the step does.
    // The label's own name stays the step's too, so its text changing at every
    // report is not told (the bar's value tells how far the work has come).
    const QString name = phase_.isEmpty() ? QStringLiteral("Ход работы") : phase_;
    if (bar_->accessibleName() != name) {
      bar_->setAccessibleName(name);
      label_->setAccessibleName(name);
    }
  }

  // Tells the bar's value shown when it is due: see ShowProgress. Also between
  // reports, so that the last value shown is told within kTellAfter.
  void Tell(TimePoint now) {
    if (!bar_ || shown_value_ < 0 || shown_value_ == bar_->value()) return;
    const int percent = shown_value_ / 10;
    if (told_percent_ < 0 || std::abs(percent - told_percent_) >= kTellEvery || now - told_at_ >= kTellAfter) {
      bar_->setValue(shown_value_);
      told_percent_ = percent;
      told_at_ = now;
    }
  }

  // Whether `e` is the mouse at the panel's "Отмена" button: let through, while the
  // rest of the user's input is held back or dropped.
  bool OnCancelButton(QObject* watched, QEvent* e) const {
    if (!cancel_ || !indicator_ || !indicator_->isVisible()) return false;
    switch (e->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
        break;
      default:
        return false;
    }
    if (watched == cancel_) return true;
    // The window system's events reach the window first, then its widgets.
    if (window_ && watched == window_->windowHandle()) {
      const QPoint at = static_cast<QMouseEvent*>(e)->position().toPoint();
      return window_->childAt(at) == cancel_;
    }
    return false;
  }

  QPointer<QWidget> window_;
  TBusyTiming timing_;
  bool started_ = false;
  bool pumping_ = false;
  bool cursor_ = false;
  std::optional<uint64_t> cursor_time_;  // the window system's time as the pointer showed
  bool close_requested_ = false;
  TimePoint start_{}, last_pump_{};
  QPointer<QFrame> indicator_;
  QLabel* label_ = nullptr;
  TellingBar* bar_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QString phase_;
  int shown_value_ = -1;   // the bar's value shown (-1: none yet, or not known)
  int told_percent_ = -1;  // the bar's value last told, in percent (-1: none yet)
  TimePoint told_at_{};
  uint64_t done_ = 0, total_ = 0;
  bool cancelled_ = false;
  std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;
};

TBusyFeedback::TBusyFeedback(QWidget* window) : impl_(std::make_unique<Impl>(window)) {}

TBusyFeedback::~TBusyFeedback() = default;

void TBusyFeedback::Phase(const QString& text) noexcept {
  try {
    impl_->Phase(text);
  } catch (...) {
  }
}

bool TBusyFeedback::Cancelled() noexcept {
  try {
    return impl_->Cancelled();
  } catch (...) {
    // No memory for the feedback: the work goes on, and a cancel already asked holds.
    return impl_->CancelAsked();
  }
}

QString TBusyFeedback::PhaseText(TProgressPhase phase) {
  switch (phase) {
    case TProgressPhase::ppReadFile: return QStringLiteral("Чтение файла");
    case TProgressPhase::ppReadRecords: return QStringLiteral("Чтение записей");
    case TProgressPhase::ppOrderRecords: return QStringLiteral("Упорядочение записей");
    case TProgressPhase::ppWriteFile: return QStringLiteral("Запись файла");
  }
  return QString();
}

void TBusyFeedback::Step(uint64_t done, uint64_t total) noexcept {
  try {
    impl_->Step(done, total);
  } catch (...) {
    // No memory for the feedback: the work goes on without it.
  }
}
