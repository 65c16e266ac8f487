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
    // What the window system queued since the last look was aimed at the busy window.
    if (cursor_) Pump(last_pump_);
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
      if (!cursor_) held_.emplace_back(watched, std::unique_ptr<QEvent>(e->clone()));
      return true;
    }
    return false;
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
      // Input the window system queued so far is type-ahead, kept for after the
      // work; from the busy pointer on, input is dropped.
      Pump(now, QEventLoop::AllEvents);
      QGuiApplication::setOverrideCursor(Qt::WaitCursor);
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
