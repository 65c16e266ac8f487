// The second thread of a job (SecondThread.h).
#include "engine/util/SecondThread.h"

#include <sched.h>

#include <algorithm>
#include <cassert>
#include <system_error>

namespace engine {

// The call fails where the kernel's mask is larger than cpu_set_t; hardware_concurrency may then
// give 0, hence the floor of 1.
unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

bool TwoCores(const StoreOptions& options) { return (options.cores ? options.cores : UsableCores()) >= 2; }

SecondThread::SecondThread(const StoreOptions& options, std::function<void(const std::atomic<bool>& stop)> work) {
  if (!options.threads_start) return;
  try {
    thread_ = std::thread([this, work = std::move(work)] {
      try {
        work(stop_);
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is kept for Wait
        // to rethrow after the join.
        error_ = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      done_ = true;
      ended_.notify_one();
    });
  } catch (const std::system_error&) {
    // No thread: Started() is false and the caller does the work.
  }
}

SecondThread::~SecondThread() {
  if (!thread_.joinable()) return;
  // Set before the join, which would otherwise last until the work ends by itself.
  stop_.store(true);
  thread_.join();
}

void SecondThread::Join() {
  assert(thread_.joinable());
  thread_.join();
  // A joined thread is no longer joinable; this keeps Started() true.
  joined_ = true;
}

}  // namespace engine
