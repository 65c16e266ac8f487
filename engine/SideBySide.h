// Two parts of an index switch's work side by side (StoreSort.cpp, StoreOrder.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "engine/OrderMeter.h"
#include "engine/StoreImpl.h"

namespace engine {

// Runs work(1, &tally) on a thread of its own and work(0, meter) here, then waits
// for the thread, telling the progress and asking it whether to stop meanwhile (a
// stop throws OrderStopped here and stops the thread within WorkerTally::kFlush
// units). Where the system starts no thread, both parts run here, in turn. An
// exception of the thread's part is thrown here. `meter` may be null.
template <class Work>
void SideBySide(OrderMeter* meter, Work work) {
  std::atomic<uint64_t> worker_units{0};
  std::atomic<bool> stop{false}, worker_done{false};
  std::exception_ptr worker_error;
  StoppingJoiner worker{TryThread([&] {
                          WorkerTally tally(&worker_units, &stop);
                          try {
                            work(1, &tally);
                          } catch (const OrderStopped&) {
                          } catch (...) {
                            worker_error = std::current_exception();
                          }
                          worker_done.store(true);
                        }),
                        &stop};
  if (!worker.thread.joinable()) {
    work(0, meter);
    work(1, meter);
    return;
  }
  if (meter) meter->Share(&worker_units);
  work(0, meter);
  while (!worker_done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (meter) meter->Poll();  // throws when asked to stop; the StoppingJoiner stops the worker
  }
  worker.thread.join();
  if (meter) {
    meter->Share(nullptr);
    meter->Add(worker_units.load());  // the thread's work stays counted
  }
  if (worker_error) std::rethrow_exception(worker_error);
}

}  // namespace engine
