// Progress of loads and saves: every form tells a rising count of bytes read or
// rows written, now and then and not at every row, and ends with done == total.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/Engine.h"
#include "engine/store/StoreImpl.h"
#include "support/Packets.h"

namespace {

using engine::PacketForm;
using engine::Status;
using engine::Store;

class Recorder final : public engine::Progress {
 public:
  void Step(uint64_t done, uint64_t total) noexcept override { steps.emplace_back(done, total); }
  std::vector<std::pair<uint64_t, uint64_t>> steps;
};

constexpr uint64_t kByteStride = 64 << 10;
constexpr uint64_t kRowStride = 4096;

// The steps rise, share one total, stand at least `stride` apart (but the last),
// and end with done == total; at most total / stride + 1 of them.
void ExpectSteps(const Recorder& r, uint64_t total, uint64_t stride) {
  ASSERT_FALSE(r.steps.empty());
  EXPECT_EQ(r.steps.back(), std::make_pair(total, total));
  EXPECT_GE(r.steps.size(), 3u) << "no step before the end";
  EXPECT_LE(r.steps.size(), total / stride + 1);
  for (size_t k = 0; k < r.steps.size(); ++k) {
    EXPECT_EQ(r.steps[k].second, total) << k;
    if (k == 0) {
      EXPECT_GE(r.steps[k].first, stride);
    } else if (k + 1 < r.steps.size()) {
      EXPECT_GE(r.steps[k].first, r.steps[k - 1].first + stride) << k;
    } else {
      EXPECT_GT(r.steps[k].first, r.steps[k - 1].first) << k;
    }
  }
}

// 20,000 contacts: a packet of about a megabyte in every form.
std::unique_ptr<Store> BigStore() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 20000; ++i) rows.emplace_back("Имя " + std::to_string(i), "+7 495 " + std::to_string(i));
  std::unique_ptr<Store> store;
  Status s = Store::Load(testpackets::ContactPacket(rows), &store);
  EXPECT_TRUE(s.ok()) << s.message();
  return store;
}

TEST(Progress, LoadsAndSavesInEveryFormTellHowFarTheyHaveCome) {
  std::unique_ptr<Store> store = BigStore();
  ASSERT_TRUE(store);
  const uint64_t rows = store->RecordCount();
  for (PacketForm form : {PacketForm::kBinary, PacketForm::kXml, PacketForm::kXmlAscii}) {
    SCOPED_TRACE(static_cast<int>(form));
    Recorder write;
    std::string packet;
    ASSERT_TRUE(store->Write(form, &packet, &write).ok());
    ExpectSteps(write, rows, kRowStride);
    ASSERT_GT(packet.size(), 8 * kByteStride);

    struct Sink final : engine::PacketSink {
      bool Append(std::string_view bytes) override {
        got.append(bytes);
        return true;
      }
      std::string got;
    } sink;
    Recorder write_to;
    ASSERT_TRUE(store->WriteTo(form, &sink, &write_to).ok());
    EXPECT_EQ(sink.got, packet);
    EXPECT_EQ(write_to.steps, write.steps);

    Recorder load;
    std::unique_ptr<Store> back;
    Status s = Store::Load(std::string_view(packet), &back, &load);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(back->RecordCount(), rows);
    ExpectSteps(load, packet.size(), kByteStride);

    Recorder load_own;
    const size_t size = packet.size();
    s = Store::Load(std::move(packet), &back, &load_own);
    ASSERT_TRUE(s.ok()) << s.message();
    ExpectSteps(load_own, size, kByteStride);
  }
}

TEST(Progress, ASmallTableTellsTheEndOnlyAndAFailedLoadNever) {
  std::unique_ptr<Store> small;
  ASSERT_TRUE(Store::Load(testpackets::ContactPacket({{"Ann", "1"}}), &small).ok());
  std::unique_ptr<Store> empty;
  ASSERT_TRUE(Store::Load(testpackets::ContactPacket({}), &empty).ok());
  for (PacketForm form : {PacketForm::kBinary, PacketForm::kXml, PacketForm::kXmlAscii}) {
    SCOPED_TRACE(static_cast<int>(form));
    Recorder write, write_empty, load;
    std::string packet, empty_packet;
    ASSERT_TRUE(small->Write(form, &packet, &write).ok());
    EXPECT_EQ(write.steps, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}}));
    ASSERT_TRUE(empty->Write(form, &empty_packet, &write_empty).ok());
    EXPECT_EQ(write_empty.steps, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
    std::unique_ptr<Store> back;
    ASSERT_TRUE(Store::Load(packet, &back, &load).ok());
    EXPECT_EQ(load.steps, (std::vector<std::pair<uint64_t, uint64_t>>{{packet.size(), packet.size()}}));
  }
  // Refused after many rows were read: steps on the way, but never the end.
  std::unique_ptr<Store> big = BigStore();
  ASSERT_TRUE(big);
  for (PacketForm form : {PacketForm::kBinary, PacketForm::kXml}) {
    SCOPED_TRACE(static_cast<int>(form));
    std::string packet;
    ASSERT_TRUE(big->Write(form, &packet).ok());
    if (form == PacketForm::kBinary) {
      packet.back() ^= 1;  // the checksum: refused before the rows are read
    } else {
      packet.insert(packet.rfind("</rows>"), "<row c0=\"x\"/>");
    }
    Recorder load;
    std::unique_ptr<Store> back;
    EXPECT_FALSE(Store::Load(packet, &back, &load).ok());
    for (const auto& [done, total] : load.steps) EXPECT_LT(done, total);
    if (form == PacketForm::kXml) {
      EXPECT_GE(load.steps.size(), 2u);
    }
  }
}

// Asks to stop at its `stop_at`-th question and from then on (0: never).
class Stopper final : public engine::Progress {
 public:
  explicit Stopper(int stop_at) : stop_at_(stop_at) {}
  void Step(uint64_t done, uint64_t total) noexcept override { steps.emplace_back(done, total); }
  bool Cancelled() noexcept override { return stop_at_ > 0 && ++asked >= stop_at_; }
  std::vector<std::pair<uint64_t, uint64_t>> steps;
  int asked = 0;

 private:
  int stop_at_;
};

TEST(Progress, ALoadInEveryFormStopsWhenAskedAndGivesNoStore) {
  std::unique_ptr<Store> store = BigStore();
  ASSERT_TRUE(store);
  for (PacketForm form : {PacketForm::kBinary, PacketForm::kXml, PacketForm::kXmlAscii}) {
    for (bool own : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(form)) + (own ? " (own bytes)" : " (a view)"));
      std::string packet;
      ASSERT_TRUE(store->Write(form, &packet).ok());
      Stopper stop(3);
      std::unique_ptr<Store> back;
      const Status s = own ? Store::Load(std::move(packet), &back, &stop) : Store::Load(packet, &back, &stop);
      EXPECT_TRUE(s.IsCancelled()) << s.message();
      EXPECT_EQ(back, nullptr);
      EXPECT_EQ(stop.asked, 3) << "asked again after it said stop";
      EXPECT_EQ(stop.steps.size(), 2u);
    }
  }
}

// 20,000 contacts in the reverse of name order, put in name order by a new index:
// names all distinct (sharing their first eight characters, in runs of equal keys,
// or not, sorted by their keys alone), or 700 names that repeat (which the switch
// groups).
TEST(Progress, AnIndexSwitchReportsTheSortAndStopsWhenAskedWithTheOrderItHad) {
  const engine::IndexDesc by_name{"iName", {{1, false, true}}, false};
  // On one thread, and on two; sorted, or grouped by distinct texts.
  const engine::StoreOptions defaults;
  const size_t default_from = defaults.parallel_order_from, default_texts_from = defaults.order_by_texts_from;
  struct Names {
    const char* what;
    std::string (*name)(int i);
    const char* first;  // in name order
  } kinds[] = {
      {"distinct names", [](int i) { return "Name " + std::to_string(100000 + i); }, "Name 100001"},
      {"distinct keys", [](int i) { return std::to_string(100000 + i) + " Name"; }, "100001 Name"},
      {"700 names", [](int i) { return "Name " + std::to_string(100000 + i % 700 + 1); }, "Name 100001"},
  };
  for (const Names& kind : kinds)
  for (size_t texts_from : {default_texts_from, size_t{2}})
  for (size_t from : {default_from, size_t{2}}) {
  SCOPED_TRACE(std::string(kind.what) + ", two threads from " + std::to_string(from) + " rows, grouping from " +
               std::to_string(texts_from));
  engine::StoreOptions options;
  options.parallel_order_from = from;
  options.order_by_texts_from = texts_from;
  options.cores = from == 2 ? 2 : 1;
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 20000; i > 0; --i) rows.emplace_back(kind.name(i), std::to_string(i));
  const std::string packet = testpackets::ContactPacket(rows);
  {
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Load(packet, &store, nullptr, options).ok());
    Recorder sort;
    store->SetIndexProgress(&sort);
    ASSERT_TRUE(store->CreateIndex(by_name).ok());
    ASSERT_GE(sort.steps.size(), 5u) << "the sort reports how far it has come";
    const uint64_t total = sort.steps.back().second;
    EXPECT_EQ(sort.steps.back().first, total);
    for (size_t k = 1; k < sort.steps.size(); ++k) {
      EXPECT_GT(sort.steps[k].first, sort.steps[k - 1].first) << k;
      EXPECT_EQ(sort.steps[k].second, total) << k;
    }
    EXPECT_GE(sort.steps[sort.steps.size() - 2].first, total / 2) << "the estimate is far above the work";
    EXPECT_EQ(std::get<std::string>(store->Get(0, 1)), kind.first);
  }
  for (int stop_at : {1, 4, 8}) {
    SCOPED_TRACE("stopped at question " + std::to_string(stop_at));
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Load(packet, &store, nullptr, options).ok());
    Stopper stop(stop_at);
    store->SetIndexProgress(&stop);
    EXPECT_TRUE(store->CreateIndex(by_name).IsCancelled());
    EXPECT_EQ(stop.asked, stop_at);
    EXPECT_EQ(store->ActiveIndex(), "");
    EXPECT_TRUE(store->Indexes().empty());
    ASSERT_EQ(store->RecordCount(), rows.size());
    for (size_t p : {size_t{0}, size_t{1}, rows.size() - 1})
      EXPECT_EQ(std::get<std::string>(store->Get(p, 1)), rows[p].first) << p;
    // Asked no more, the same switch goes through.
    store->SetIndexProgress(nullptr);
    ASSERT_TRUE(store->CreateIndex(by_name).ok());
    EXPECT_EQ(std::get<std::string>(store->Get(0, 1)), kind.first);
  }
  }
}

// The sort of 200,000 names whose keys differ, on one thread, tells its work at
// the pace it goes: a quarter of the estimate left unreported before the end would
// leave the bar standing still, then jumping.
TEST(Progress, ASortedSwitchReportsItsWorkUpToNearItsEnd) {
  engine::StoreOptions one_thread;
  one_thread.cores = 1;
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 200000; i > 0; --i) rows.emplace_back(std::to_string(100000 + i * 7 % 200000) + " Name", "1");
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::Load(testpackets::ContactPacket(rows), &store, nullptr, one_thread).ok());
  Recorder sort;
  store->SetIndexProgress(&sort);
  ASSERT_TRUE(store->CreateIndex({"iName", {{1, false, false}}, false}).ok());
  ASSERT_GE(sort.steps.size(), 3u);
  const uint64_t total = sort.steps.back().second;
  EXPECT_GE(sort.steps[sort.steps.size() - 2].first, total / 4 * 3);
  EXPECT_EQ(std::get<std::string>(store->Get(0, 1)), "100000 Name");
}

// Asks to stop once a step has come within `left` units of the end.
class LateStopper final : public engine::Progress {
 public:
  explicit LateStopper(uint64_t left) : left_(left) {}
  void Step(uint64_t done, uint64_t total) noexcept override {
    last_done_ = done;
    total_ = total;
  }
  bool Cancelled() noexcept override { return stopped = stopped || (total_ > 0 && last_done_ + left_ >= total_); }
  bool stopped = false;

 private:
  uint64_t left_;
  uint64_t last_done_ = 0, total_ = 0;
};

// A stop heard while the rows of 200,000 contacts, grouped by their 700 names, are
// counted out into their places (the last of the switch's work) leaves the order
// the table had, on one thread and on two.
TEST(Progress, AStopWhileTheRowsAreCountedOutLeavesTheOrderItHad) {
  constexpr int kRows = 200000;
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = kRows; i > 0; --i) rows.emplace_back("Name " + std::to_string(100000 + i % 700 + 1), std::to_string(i));
  const std::string packet = testpackets::ContactPacket(rows);
  const engine::IndexDesc by_name{"iName", {{1, false, false}}, false};
  for (unsigned cores : {1u, 2u}) {
    SCOPED_TRACE(cores == 1 ? "one thread" : "two threads");
    engine::StoreOptions options;
    options.parallel_order_from = 2;
    options.cores = cores;
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Load(packet, &store, nullptr, options).ok());
    LateStopper stop(kRows / 2);  // the rows are counted out last, one unit each
    store->SetIndexProgress(&stop);
    EXPECT_TRUE(store->CreateIndex(by_name).IsCancelled());
    EXPECT_TRUE(stop.stopped);
    EXPECT_EQ(store->ActiveIndex(), "");
    ASSERT_EQ(store->RecordCount(), rows.size());
    for (size_t p = 0; p < rows.size(); p += 997)
      ASSERT_EQ(std::get<std::string>(store->Get(p, 1)), rows[p].first) << p;
    store->SetIndexProgress(nullptr);
    ASSERT_TRUE(store->CreateIndex(by_name).ok());
    for (size_t p = 1; p < rows.size(); p += 997) {
      ASSERT_LE(std::get<std::string>(store->Get(p - 1, 1)), std::get<std::string>(store->Get(p, 1))) << p;
    }
  }
}

}  // namespace
