// Store::WriteTo in every form, on one thread and with the packet made on a second
// thread (PieceRelay): the same bytes as Store::Write, the same progress steps, and
// a sink that refuses a piece, at the first, a middle or the last, stops the write
// with kWriteFailed, is handed nothing more and hears no end of the progress.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/util/ChunkOut.h"
#include "engine/Engine.h"
#include "support/Packets.h"

namespace {

using engine::PacketForm;
using engine::Status;
using engine::Store;
using engine::StoreOptions;

class Recorder final : public engine::Progress {
 public:
  void Step(uint64_t done, uint64_t total) noexcept override { steps.emplace_back(done, total); }
  std::vector<std::pair<uint64_t, uint64_t>> steps;
};

// Records the pieces; refuses the piece numbered `refuse_at` (from 0) and any later.
class Sink final : public engine::PacketSink {
 public:
  explicit Sink(size_t refuse_at = SIZE_MAX) : refuse_at_(refuse_at) {}
  bool Append(std::string_view bytes) override {
    ++calls;
    if (pieces.size() >= refuse_at_) return false;
    pieces.emplace_back(bytes);
    return true;
  }
  std::string All() const {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
  }
  std::vector<std::string> pieces;
  size_t calls = 0;

 private:
  size_t refuse_at_;
};

struct Path {
  const char* name;
  StoreOptions options;
};

StoreOptions Options(size_t write_from, unsigned cores, bool threads_start) {
  StoreOptions o;
  o.parallel_write_from = write_from;
  o.cores = cores;
  o.threads_start = threads_start;
  return o;
}

const Path kPaths[] = {
    {"one core", Options(0, 1, true)},
    {"second thread", Options(0, 2, true)},
    {"no thread starts", Options(0, 2, false)},
    {"below the threshold", Options(SIZE_MAX, 2, true)},
};

const PacketForm kForms[] = {PacketForm::kBinary, PacketForm::kXml, PacketForm::kXmlAscii};

// 60,000 contacts, Cyrillic and Latin names with characters that need references:
// a packet of several 1 MiB pieces in every form.
std::unique_ptr<Store> Contacts(const StoreOptions& options) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 60000; ++i)
    rows.emplace_back((i % 3 ? "Иванов & Пётр " : "Smith <John> ") + std::to_string(i * 7919 % 60000),
                      "+7 (495) " + std::to_string(i));
  std::unique_ptr<Store> store;
  Status s = Store::Load(testpackets::ContactPacket(rows), &store, nullptr, options);
  EXPECT_TRUE(s.ok()) << s.message();
  return store;
}

TEST(PacketWriteTo, EveryPathWritesTheBytesAndStepsOfAWholeWrite) {
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    std::unique_ptr<Store> store = Contacts(path.options);
    ASSERT_TRUE(store);
    for (PacketForm form : kForms) {
      SCOPED_TRACE(static_cast<int>(form));
      std::string whole;
      Recorder whole_steps;
      ASSERT_TRUE(store->Write(form, &whole, &whole_steps).ok());
      Sink sink;
      Recorder steps;
      ASSERT_TRUE(store->WriteTo(form, &sink, &steps).ok());
      ASSERT_GE(sink.pieces.size(), 3u);
      for (const std::string& p : sink.pieces) EXPECT_LE(p.size(), engine::ChunkOut::kChunk);
      EXPECT_TRUE(sink.All() == whole) << "the bytes differ";
      EXPECT_EQ(steps.steps, whole_steps.steps);
    }
  }
}

TEST(PacketWriteTo, ASinkThatRefusesAPieceStopsTheWrite) {
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    std::unique_ptr<Store> store = Contacts(path.options);
    ASSERT_TRUE(store);
    for (PacketForm form : kForms) {
      SCOPED_TRACE(static_cast<int>(form));
      Sink all;
      ASSERT_TRUE(store->WriteTo(form, &all).ok());
      const size_t pieces = all.pieces.size();
      ASSERT_GE(pieces, 3u);
      for (size_t refuse_at : {size_t{0}, pieces / 2, pieces - 1}) {
        SCOPED_TRACE(refuse_at);
        Sink sink(refuse_at);
        Recorder steps;
        const Status s = store->WriteTo(form, &sink, &steps);
        EXPECT_TRUE(s.IsWriteFailed()) << static_cast<int>(s.code()) << " " << s.message();
        EXPECT_EQ(sink.calls, refuse_at + 1) << "pieces were handed on after the refusal";
        EXPECT_TRUE(all.All().starts_with(sink.All()));
        for (const auto& [done, total] : steps.steps) EXPECT_LT(done, total) << "the end was told";
      }
    }
  }
}

}  // namespace
