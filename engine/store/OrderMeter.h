// The meters of an index switch (StoreImpl::Order and SortEntries): how far the work
// has come, told to the Progress, and whether it must stop.
//
// Thread safety: an OrderMeter lives on the job's own thread, the only one that
// tells the Progress and asks it; another thread's units reach it through the
// atomic counter given to Share (SharedUnits in SecondThread.h), which a
// WorkerTally on that thread adds to. A WorkerTally is used by its thread alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "engine/Engine.h"

namespace engine {

// Thrown through the sort when the Progress asks to stop; Order catches it.
struct OrderStopped {};

// Counts the units of Order's work (a row looked at, a comparison made) against an
// estimate of them all, tells the Progress every kStride units and asks it then
// whether to stop: a few milliseconds of work at most between two questions.
class OrderMeter {
 public:
  static constexpr uint64_t kStride = uint64_t{1} << 15;

  OrderMeter(Progress* progress, uint64_t total) : progress_(progress), total_(std::max<uint64_t>(total, 1)) {}
  void Add(uint64_t units = 1) {
    done_ += units;
    if (done_ >= next_) Report();
  }
  // The end, told when a step was told before: work too short to report tells nothing.
  void Finish() {
    if (progress_ && reported_) progress_->Step(total_, total_);
  }
  // A step the estimate does not count (a comparison within a run of equal keys):
  // only asks, now and then, whether to stop.
  void Tick() {
    if (++ticks_ < kStride) return;
    ticks_ = 0;
    Report();
  }
  // Counts another thread's units too, while `units` is not null.
  void Share(const std::atomic<uint64_t>* units) { shared_ = units; }
  // Tells the progress now and asks whether to stop: while this thread waits, and
  // every kPollRows rows where a row costs far more than a comparison (a text
  // numbered among the distinct texts: its hash, its slot, a key made for it).
  static constexpr uint64_t kPollRows = 1024;
  void Poll() { Report(); }

 private:
  void Report() {
    // While another thread works beside this one, the work goes about twice as fast.
    next_ = done_ + (shared_ ? kStride / 2 : kStride);
    if (!progress_) return;
    if (progress_->Cancelled()) throw OrderStopped{};
    // The estimate may fall short: the bar waits just below its end.
    const uint64_t done = done_ + (shared_ ? shared_->load(std::memory_order_relaxed) : 0);
    const uint64_t at = std::min(done, total_ - total_ / 100 - 1);
    if (reported_ && at <= last_) return;
    progress_->Step(at, total_);
    last_ = at;
    reported_ = true;
  }

  Progress* progress_;
  uint64_t total_;
  uint64_t done_ = 0;
  uint64_t next_ = kStride;
  uint64_t last_ = 0;
  bool reported_ = false;
  uint64_t ticks_ = 0;
  const std::atomic<uint64_t>* shared_ = nullptr;
};

// Counts the units of a part of the sort done on another thread into a total the
// OrderMeter reads, and stops that part (throws OrderStopped) once `stop` is set:
// at most kFlush calls after it.
class WorkerTally {
 public:
  static constexpr uint64_t kFlush = uint64_t{1} << 12;

  WorkerTally(std::atomic<uint64_t>* units, const std::atomic<bool>* stop) : units_(units), stop_(stop) {}
  ~WorkerTally() { units_->fetch_add(local_, std::memory_order_relaxed); }
  WorkerTally(const WorkerTally&) = delete;
  WorkerTally& operator=(const WorkerTally&) = delete;
  void Add(uint64_t units = 1) {
    local_ += units;
    Tick();
  }
  void Tick() {
    if (++calls_ < kFlush) return;
    Poll();
  }
  // Tells the units now and stops if asked to: where a unit of the work costs far
  // more than a comparison.
  void Poll() {
    calls_ = 0;
    units_->fetch_add(local_, std::memory_order_relaxed);
    local_ = 0;
    if (stop_->load(std::memory_order_relaxed)) throw OrderStopped{};
  }

 private:
  std::atomic<uint64_t>* units_;
  const std::atomic<bool>* stop_;
  uint64_t local_ = 0;
  uint64_t calls_ = 0;
};

}  // namespace engine
