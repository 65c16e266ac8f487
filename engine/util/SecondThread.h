// The one way a job of the engine (a load read in two parts, an index switch in
// two halves) runs a part of its work on a second thread: the thread started or
// not, waited for while the job's own thread keeps asking whether to stop, told to
// stop and joined on every way out, and its exception carried back.
//
// Thread safety: a SecondThread is made, waited for and destroyed on one thread,
// the job's own. Its work runs on the second thread and shares nothing with the
// job's thread but what the job hands it: until Wait returns (or the SecondThread
// is destroyed) the job's thread must neither write what the work reads nor read
// what it writes, except through atomics. Wait's return (and the destructor's
// join) makes everything the work wrote visible to the job's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/Engine.h"
#include "engine/store/OrderMeter.h"

namespace engine {

// The cores this process may run on (its affinity), at least 1.
unsigned UsableCores();
// Whether a job should put its second part on a thread of its own: the options'
// cores, or, when they leave it to the system (0), UsableCores(), are at least 2.
bool TwoCores(const StoreOptions& options);

class SecondThread {
 public:
  // How long Wait waits at most between two calls of its `poll`.
  static constexpr std::chrono::milliseconds kPollEvery{20};

  // Starts work(stop) on a thread of its own, where options.threads_start and the
  // system allow one (a process at its limit of threads or of address space starts
  // none); Started() says whether it did. If it did not, the work is not run: the
  // caller does it itself. `stop` becomes true when the job gives up (the work
  // should then return soon; what it leaves is dropped).
  SecondThread(const StoreOptions& options, std::function<void(const std::atomic<bool>& stop)> work);
  // Tells the work to stop and joins the thread, unless Wait did.
  ~SecondThread();
  SecondThread(const SecondThread&) = delete;
  SecondThread& operator=(const SecondThread&) = delete;

  bool Started() const { return thread_.joinable() || joined_; }
  // Waits until the work has returned, calling poll() on this thread when the work
  // is still going on as the wait begins and then at least every kPollEvery (the
  // job's progress and its stop question); poll may throw, and the destructor then
  // stops the thread. Then joins it and throws what the work threw, if anything
  // (std::bad_alloc, say).
  // REQUIRES: Started(), Wait not called before.
  template <class Poll>
  void Wait(Poll poll) {
    std::unique_lock lock(mutex_);
    while (!done_) {
      lock.unlock();
      poll();
      lock.lock();
      ended_.wait_for(lock, kPollEvery, [this] { return done_; });
    }
    lock.unlock();
    Join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void Join();

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;        // under mutex_: the work has returned
  std::exception_ptr error_;  // written by the work's thread before done_
  bool joined_ = false;
  std::thread thread_;  // last: started once everything above is made
};

// Counts another thread's units in `meter` (when not null) while it lives.
class SharedUnits {
 public:
  SharedUnits(OrderMeter* meter, const std::atomic<uint64_t>* units) : meter_(meter) {
    if (meter_) meter_->Share(units);
  }
  ~SharedUnits() {
    if (meter_) meter_->Share(nullptr);
  }
  SharedUnits(const SharedUnits&) = delete;
  SharedUnits& operator=(const SharedUnits&) = delete;

 private:
  OrderMeter* meter_;
};

// Two parts of an index switch side by side (StoreSort.cpp, StoreOrder.cpp): runs
// work(1, &tally) on a SecondThread and work(0, meter) here, then waits for the
// thread, telling the progress and asking whether to stop meanwhile (a stop throws
// OrderStopped here and stops the thread within WorkerTally::kFlush units). Where
// no thread starts, both parts run here, in turn. An exception of the thread's
// part is thrown here. `meter` may be null.
// REQUIRES: work(0, ...) and work(1, ...) touch no memory in common that either
// writes.
template <class Work>
void SideBySide(const StoreOptions& options, OrderMeter* meter, Work work) {
  std::atomic<uint64_t> worker_units{0};
  SecondThread worker(options, [&](const std::atomic<bool>& stop) {
    WorkerTally tally(&worker_units, &stop);
    work(1, &tally);
  });
  if (!worker.Started()) {
    work(0, meter);
    work(1, meter);
    return;
  }
  {
    SharedUnits shared(meter, &worker_units);
    work(0, meter);
    worker.Wait([meter] {
      if (meter) meter->Poll();  // throws when asked to stop; ~SecondThread stops the worker
    });
  }
  if (meter) meter->Add(worker_units.load());  // the thread's work stays counted
}

}  // namespace engine
