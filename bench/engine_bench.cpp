// The engine's packet readers and writers at 10^3 to 10^6 contacts, each form
// next to a reference in the same run, so results read as ratios:
//   Load / Write, binary form  vs  a memcpy of the same bytes, and their CRC32C;
//                              the load also of the same table in version 1
//   Load, XML forms            vs  a bare pugixml parse of the same bytes
//   Write, XML forms           vs  a memcpy of the same bytes
// The table behind each size is generated once (bench/BenchData.h), filled in
// name order as the table holds it when it closes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "BenchData.h"
#include "engine/Codec.h"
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

}  // namespace

BENCHMARK_MAIN();
