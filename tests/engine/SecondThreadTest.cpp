// The second thread of a job: its start or its absence, the waiting thread's
// questions while it works, a stop heard on every way out, and an exception
// carried back.
#include "engine/util/SecondThread.h"

#include <gtest/gtest.h>

#include "support/SkipOutsideCi.h"

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>

namespace engine {
namespace {

StoreOptions TwoThreads() {
  StoreOptions o;
  o.cores = 2;
  return o;
}

// The waiting thread asks its question while the work goes on: the work here ends
// only once it was asked three times, so Wait must ask without the work's end.
TEST(SecondThread, WaitAsksAgainAndAgainWhileTheWorkGoesOn) {
  std::atomic<int> asked{0};
  std::thread::id worker_id;
  SecondThread worker(TwoThreads(), [&](const std::atomic<bool>& stop) {
    worker_id = std::this_thread::get_id();
    while (asked.load() < 3 && !stop.load()) std::this_thread::yield();
  });
  ASSERT_TRUE(worker.Started());
  worker.Wait([&] {
    EXPECT_NE(std::this_thread::get_id(), worker_id);
    ++asked;
  });
  EXPECT_GE(asked.load(), 3);
  EXPECT_NE(worker_id, std::this_thread::get_id());
}

// An exception of the work, std::bad_alloc above all, reaches the waiting thread.
TEST(SecondThread, AnExceptionOfTheWorkIsThrownByWait) {
  SecondThread out_of_memory(TwoThreads(), [](const std::atomic<bool>&) { throw std::bad_alloc(); });
  ASSERT_TRUE(out_of_memory.Started());
  EXPECT_THROW(out_of_memory.Wait([] {}), std::bad_alloc);
  SecondThread other(TwoThreads(), [](const std::atomic<bool>&) { throw std::runtime_error("the work's own"); });
  ASSERT_TRUE(other.Started());
  try {
    other.Wait([] {});
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the work's own");
  }
}

// A question that throws (a stop) leaves Wait at once; the thread is told to stop
// and joined when the SecondThread goes, however long its work would have run.
TEST(SecondThread, AStopThrownWhileWaitingStopsTheWork) {
  struct Stopped {};
  std::atomic<bool> heard{false};
  try {
    SecondThread worker(TwoThreads(), [&](const std::atomic<bool>& stop) {
      while (!stop.load()) std::this_thread::yield();
      heard = true;
    });
    ASSERT_TRUE(worker.Started());
    worker.Wait([] { throw Stopped{}; });
    ADD_FAILURE() << "Wait returned";
  } catch (const Stopped&) {
  }
  EXPECT_TRUE(heard.load());
}

// Where no thread starts, the work is not run: the caller does it.
TEST(SecondThread, WhereNoThreadStartsTheWorkIsTheCallers) {
  StoreOptions none = TwoThreads();
  none.threads_start = false;
  bool ran = false;
  {
    SecondThread worker(none, [&](const std::atomic<bool>&) { ran = true; });
    EXPECT_FALSE(worker.Started());
  }
  EXPECT_FALSE(ran);
}

TEST(SecondThread, TwoCoresFollowsTheOptionsOrTheSystem) {
  StoreOptions o;
  o.cores = 1;
  EXPECT_FALSE(TwoCores(o));
  o.cores = 2;
  EXPECT_TRUE(TwoCores(o));
  o.cores = 0;
  EXPECT_EQ(TwoCores(o), UsableCores() >= 2);
}

// With the defaults, a machine of two usable cores runs a job's second part on a
// thread of its own: the two-thread paths are the ones users take there.
TEST(SecondThread, TheDefaultsPutTheSecondPartOnAThreadOfItsOwnWithTwoCores) {
  if (UsableCores() < 2) SKIP_OUTSIDE_CI("this process may use one core only");
  const StoreOptions defaults;
  EXPECT_TRUE(TwoCores(defaults));
  std::thread::id parts[2];
  SideBySide(defaults, nullptr, [&](int part, auto*) { parts[part] = std::this_thread::get_id(); });
  EXPECT_EQ(parts[0], std::this_thread::get_id());
  EXPECT_NE(parts[1], parts[0]);
}

// Side by side, the thread's units count in the meter, which is told its progress
// on this thread only and no longer counts them once the parts are done; an
// exception of the thread's part comes back here.
TEST(SecondThread, SideBySideCountsBothPartsAndCarriesTheThreadsException) {
  struct Told : Progress {
    std::thread::id on = std::this_thread::get_id();
    bool elsewhere = false;
    uint64_t last = 0;
    void Step(uint64_t done, uint64_t) noexcept override {
      elsewhere |= std::this_thread::get_id() != on;
      last = done;
    }
    bool Cancelled() noexcept override {
      elsewhere |= std::this_thread::get_id() != on;
      return false;
    }
  } told;
  constexpr uint64_t kUnits = uint64_t{1} << 20;
  OrderMeter meter(&told, 2 * kUnits);
  std::atomic<int> parts{0};
  SideBySide(TwoThreads(), &meter, [&](int, auto* tally) {
    for (uint64_t u = 0; u < kUnits; ++u) tally->Add();
    ++parts;
  });
  EXPECT_EQ(parts.load(), 2);
  EXPECT_FALSE(told.elsewhere);
  // The bar stands just below its end (it waits there for Finish): both parts counted.
  EXPECT_EQ(told.last, 2 * kUnits - 2 * kUnits / 100 - 1);
  EXPECT_THROW(SideBySide(TwoThreads(), &meter,
                          [&](int part, auto*) {
                            if (part == 1) throw std::bad_alloc();
                          }),
               std::bad_alloc);
}

}  // namespace
}  // namespace engine
