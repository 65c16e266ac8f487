// Feedback while a command does long work on the interface thread: the window
// repainted at once, a busy pointer, and from a while on a progress indicator.
//
// The work reports its progress through Step() (a table's progress observer). The
// first report starts the clock and repaints the window at once, so nothing of a
// dialog just closed stays on it. Later reports, as time passes:
//   from Timing().cursor_after    the pointer shows busy (override cursor);
//   from Timing().progress_after  a small progress panel over the window's middle
//                                 (a child of the window that takes no focus):
//                                 the step under way (Phase) and how far it has
//                                 come, `done` of `total` as a bar and a percentage
//                                 (a count when the total is not known), and an
//                                 "Отмена" button; the panel and its bar carry
//                                 accessible names, the bar its value;
// and at most every Timing().repaint_every the window's queued events other than
// user input are handled (paints, timers, the accessibility bus's requests), so it
// stays whole, the indicator moves and a screen reader can read it. That look is
// taken at a report or when the work asks Cancelled(), whichever comes: work that
// reports no progress for a while still asks every few milliseconds. Nothing is
// shown for work that reports nothing.
//
// No user input reaches any window while the work runs. Input given before the
// busy pointer showed is type-ahead: held back and delivered, in its order, once the
// work has ended (a mouse press without its release is not). Input given once the
// pointer shows was aimed at a window the user has been told is busy: it is
// dropped, never replayed on the window that the work leaves behind. When the user
// gave it is the event's own time from the window system (the X server's time, in
// every input event) against the server's time when the pointer showed, however
// late the program gets to see it; input without that time (made by the program,
// or on a window system whose time is not known) is judged by when it is seen. A
// request to close the window while the work runs is refused and made again once
// the work has ended. A modal box shown while the work runs (by a timer in its
// pumps) is the exception: its own input reaches it.
//
// Escape, at any time during the work, and a click on the panel's "Отмена" button
// ask for the work to stop: Cancelled() is true from then on (the work asks it and
// stops; work that cannot stop goes to its end). Neither is replayed afterwards.
//
// When the object goes (the work is done, or an exception leaves it), the pointer,
// the window and the focus are as before the work. REQUIRES: lives on the interface
// thread, within the life of `window`; one at a time.
#pragma once

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "table/ClientDataSet.h"

// When the feedback appears. The clock is read at every report; tests script it.
struct TBusyTiming {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The window system's time now, in the milliseconds its input events carry
  // (QInputEvent::timestamp), or nullopt where it is not known. Read once, as the
  // busy pointer shows.
  using ServerClock = std::function<std::optional<uint64_t>()>;
  std::chrono::milliseconds cursor_after{200};
  std::chrono::milliseconds progress_after{1000};
  std::chrono::milliseconds repaint_every{50};
  Clock now;                // empty: std::chrono::steady_clock::now
  ServerClock server_now;   // empty: the X server's time (a round trip), nullopt on any other
};

class TBusyFeedback {
 public:
  // The timing every new TBusyFeedback takes.
  static TBusyTiming& Timing();

  explicit TBusyFeedback(QWidget* window);
  ~TBusyFeedback();
  TBusyFeedback(const TBusyFeedback&) = delete;
  TBusyFeedback& operator=(const TBusyFeedback&) = delete;

  // A progress report: `done` of `total` (total 0: not known in advance).
  void Step(uint64_t done, uint64_t total) noexcept;
  // The step under way, in words the panel shows ("" for none).
  void Phase(const QString& text) noexcept;
  // Whether the user asked for the work to stop (Escape, "Отмена"). Asked by the
  // work as it goes, also between reports: the pointer, the panel and the look at
  // the queued events come as at a report when they are due (the progress shown
  // stays the last reported).
  bool Cancelled() noexcept;

  // The words for a table's step: "Чтение файла", "Чтение записей",
  // "Упорядочение записей", "Запись файла".
  static QString PhaseText(TProgressPhase phase);

  // The progress indicator's object name (a child of the window while shown).
  static constexpr const char* kIndicatorName = "BusyProgress";
  // The "Отмена" button's object name, inside the indicator.
  static constexpr const char* kCancelName = "BusyCancel";

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
