// The engine's packet readers and writers at 10^3 to 10^6 contacts, each form
// next to a reference in the same run, so results read as ratios:
//   Load / Write, binary form  vs  a memcpy of the same bytes, and their CRC32C;
//                              the load also of the same table in version 1
//   Load, XML forms            vs  a bare pugixml parse of the same bytes
//   Write, XML forms           vs  a memcpy of the same bytes
//   IndexSwitch                    the switch to a name index of rows not in name order
//   SharedPrefixSwitch/bits        the same over names that share their first 9
//                                  characters, with the hash of texts cut to `bits`
//                                  bits (64: the real hash): what texts whose hashes
//                                  collide would cost; 64 is the reference. Counts
//                                  the longest gap between two stop questions.
//   TextHash                   vs  an unkeyed multiply-and-shift hash of the same names
// The table behind each size is generated once (bench/BenchData.h), filled in
// name order as the table holds it when it closes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "BenchData.h"
#include "engine/util/Codec.h"
#include "engine/store/DistinctTexts.h"
#include "engine/Packets.h"

namespace {

using engine::PacketForm;

// The store of n contacts with "iName" active, and its packet in each form (the
// binary one in version 2) and in the binary form's version 1.
struct Fixture {
  std::unique_ptr<engine::Store> store;
  std::string packets[3];
  std::string binary_v1;
};

const Fixture& Get(size_t n) {
  static std::map<size_t, Fixture> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Fixture f;
  engine::Status s = engine::Store::Load(benchdata::ContactPacket(benchdata::Contacts(n)), &f.store);
  if (s.ok()) s = f.store->CreateIndex({"iName", {{1, false, false}}, false});
  for (PacketForm form : {PacketForm::kBinary, PacketForm::kXml, PacketForm::kXmlAscii})
    if (s.ok()) s = f.store->Write(form, &f.packets[static_cast<int>(form)]);
  if (!s.ok()) std::abort();
  engine::WriteBinaryPacket(static_cast<const engine::StoreImpl&>(*f.store), &f.binary_v1, nullptr, 1);
  return cache.emplace(n, std::move(f)).first->second;
}

void SetBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["packet_bytes"] = static_cast<double>(bytes);
}

void BM_Load(benchmark::State& state, PacketForm form) {
  const std::string& packet = Get(static_cast<size_t>(state.range(0))).packets[static_cast<int>(form)];
  for (auto _ : state) {
    std::unique_ptr<engine::Store> store;
    if (!engine::Store::Load(packet, &store).ok()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(store);
  }
  SetBytes(state, packet.size());
}

void BM_LoadBinaryV1(benchmark::State& state) {
  const std::string& packet = Get(static_cast<size_t>(state.range(0))).binary_v1;
  for (auto _ : state) {
    std::unique_ptr<engine::Store> store;
    if (!engine::Store::Load(packet, &store).ok()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(store);
  }
  SetBytes(state, packet.size());
}

void BM_Write(benchmark::State& state, PacketForm form) {
  const Fixture& f = Get(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    if (!f.store->Write(form, &out).ok()) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, out.size());
}

void BM_MemcpyReference(benchmark::State& state, PacketForm form) {
  const std::string& packet = Get(static_cast<size_t>(state.range(0))).packets[static_cast<int>(form)];
  for (auto _ : state) {
    std::string copy(packet.size(), '\0');
    std::memcpy(copy.data(), packet.data(), packet.size());
    benchmark::DoNotOptimize(copy.data());
  }
  SetBytes(state, packet.size());
}

void BM_Crc32cReference(benchmark::State& state) {
  const std::string& packet = Get(static_cast<size_t>(state.range(0))).packets[0];
  for (auto _ : state) benchmark::DoNotOptimize(engine::codec::Crc32c(packet.data(), packet.size()));
  SetBytes(state, packet.size());
}

void BM_PugixmlParseReference(benchmark::State& state, PacketForm form) {
  const std::string& packet = Get(static_cast<size_t>(state.range(0))).packets[static_cast<int>(form)];
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_buffer(packet.data(), packet.size(), pugi::parse_default & ~pugi::parse_doctype))
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc.first_child());
  }
  SetBytes(state, packet.size());
}

// The switch to a name index over rows in the order they came (a file not in name
// order, just read), with the switch back to their own order left out of the time.
void BM_IndexSwitch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::unique_ptr<engine::Store> store;
  if (!engine::Store::Load(benchdata::ContactPacket(benchdata::Contacts(n)), &store).ok() ||
      !store->CreateIndex({"iName", {{1, false, false}}, false}).ok()) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (!store->SwitchIndex("").ok()) state.SkipWithError("switch failed");
    state.ResumeTiming();
    if (!store->SwitchIndex("iName").ok()) state.SkipWithError("switch failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Asks nothing to stop; keeps the longest time between two questions.
class StopGaps final : public engine::Progress {
 public:
  void Step(uint64_t, uint64_t) noexcept override {}
  bool Cancelled() noexcept override {
    const auto now = std::chrono::steady_clock::now();
    if (asked_) longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
    asked_ = true;
    return false;
  }
  void Begin() { asked_ = false; }
  double longest = 0;  // ms

 private:
  bool asked_ = false;
  std::chrono::steady_clock::time_point last_;
};

void BM_SharedPrefixSwitch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  engine::StoreOptions options;
  options.text_hash_bits = static_cast<int>(state.range(1));
  std::vector<benchdata::Contact> contacts = benchdata::Contacts(n);
  benchdata::Rng rng(5);
  for (benchdata::Contact& c : contacts) c.name = "Ivanovich " + std::to_string(rng.Below(100000000));
  std::unique_ptr<engine::Store> store;
  if (!engine::Store::Load(benchdata::ContactPacket(contacts), &store, nullptr, options).ok() ||
      !store->CreateIndex({"iName", {{1, false, false}}, false}).ok()) {
    state.SkipWithError("load failed");
    return;
  }
  StopGaps gaps;
  store->SetIndexProgress(&gaps);
  for (auto _ : state) {
    state.PauseTiming();
    if (!store->SwitchIndex("").ok()) state.SkipWithError("switch failed");
    gaps.Begin();
    state.ResumeTiming();
    if (!store->SwitchIndex("iName").ok()) state.SkipWithError("switch failed");
  }
  state.counters["max_stop_gap_ms"] = gaps.longest;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The names of a table of 10^5 contacts, hashed one after the other.
const std::vector<std::string>& HashedNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const benchdata::Contact& c : benchdata::Contacts(100000)) v.push_back(c.name);
    return v;
  }();
  return names;
}

void BM_TextHash(benchmark::State& state) {
  const engine::TextHashKey key = engine::ProcessTextHashKey();
  for (auto _ : state)
    for (const std::string& s : HashedNames()) benchmark::DoNotOptimize(engine::TextHash(s, key));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * HashedNames().size()));
}

void BM_UnkeyedHashReference(benchmark::State& state) {
  for (auto _ : state)
    for (const std::string& s : HashedNames()) benchmark::DoNotOptimize(benchdata::UnseededTextHash(s));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * HashedNames().size()));
}

#define SIZES RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)

BENCHMARK_CAPTURE(BM_Load, binary, PacketForm::kBinary)->SIZES;
BENCHMARK(BM_LoadBinaryV1)->SIZES;
BENCHMARK_CAPTURE(BM_MemcpyReference, binary, PacketForm::kBinary)->SIZES;
BENCHMARK(BM_Crc32cReference)->SIZES;
BENCHMARK_CAPTURE(BM_Write, binary, PacketForm::kBinary)->SIZES;
BENCHMARK_CAPTURE(BM_Load, xml_utf8, PacketForm::kXml)->SIZES;
BENCHMARK_CAPTURE(BM_PugixmlParseReference, xml_utf8, PacketForm::kXml)->SIZES;
BENCHMARK_CAPTURE(BM_Write, xml_utf8, PacketForm::kXml)->SIZES;
BENCHMARK_CAPTURE(BM_MemcpyReference, xml_utf8, PacketForm::kXml)->SIZES;
BENCHMARK_CAPTURE(BM_Load, xml_ascii, PacketForm::kXmlAscii)->SIZES;
BENCHMARK_CAPTURE(BM_PugixmlParseReference, xml_ascii, PacketForm::kXmlAscii)->SIZES;
BENCHMARK_CAPTURE(BM_Write, xml_ascii, PacketForm::kXmlAscii)->SIZES;
BENCHMARK(BM_IndexSwitch)->Arg(100000)->Arg(1000000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextHash);
BENCHMARK(BM_UnkeyedHashReference);
BENCHMARK(BM_SharedPrefixSwitch)
    ->ArgsProduct({{1000000}, {64, 16, 0}})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
