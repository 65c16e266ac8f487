// Hostile XML files opened the way the program opens a file (TClientDataSet::
// LoadFromFile): the time each takes, and the peak memory it adds against its size.
// Also the open of a file whose 1,024 fields share one name, against one whose
// fields are named apart.
// Counters: file_MB, peak_growth_MB, limit_MB (2 x the file + 64 MB), refused (1 when
// the file is refused, 0 when it is read literally).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>

#include "BenchData.h"
#include "engine/Engine.h"
#include "table/ClientDataSet.h"
#include "table/ContactTable.h"
#include "table/Exceptions.h"
#include "tests/support/HostileXml.h"

namespace {

using benchdata::ResetPeak;
using benchdata::StatusKb;

void BM_OpenHostile(benchmark::State& state, const hostilexml::Doc* doc) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("contacts-hostile-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / (std::string(doc->name) + ".xml")).string();
  {
    std::string bytes = doc->make();
    benchdata::WriteFile(file, bytes);
  }
  const double file_mb = static_cast<double>(fs::file_size(file)) / (1 << 20);
  long peak_kb = 0;
  bool refused = false;
  for (auto _ : state) {
    TClientDataSet t("ClientDataSet1");
    DefineContactTable(t);
    malloc_trim(0);
    const long before = StatusKb("VmRSS:");
    ResetPeak();
    try {
      t.LoadFromFile(file);
      refused = false;
    } catch (const Exception&) {
      refused = true;
    }
    peak_kb = std::max(peak_kb, StatusKb("VmHWM:") - before);
  }
  fs::remove_all(dir);
  state.counters["file_MB"] = file_mb;
  state.counters["peak_growth_MB"] = peak_kb / 1024.0;
  state.counters["limit_MB"] = 2 * file_mb + 64;
  state.counters["refused"] = refused;
}

// A table file of 1,024 string fields, every one named `name` (the ones after the
// first get "_1", "_2"... at the open), or, as the reference, each named apart.
// range(0): the length of the name; range(1): 1 for the repeated names.
void BM_OpenRepeatedFieldNames(benchmark::State& state) {
  namespace fs = std::filesystem;
  const size_t length = static_cast<size_t>(state.range(0));
  const bool repeated = state.range(1) == 1;
  const std::string name(length, 'N');
  std::string bytes = "<tablepacket version=\"1\"><fields>";
  for (int i = 0; i < 1024; ++i) {
    const std::string n = repeated ? name : name.substr(0, length - std::min<size_t>(length, 5)) + std::to_string(10000 + i);
    bytes += "<field name=\"" + n + "\" type=\"string\" size=\"20\"/>";
  }
  bytes += "</fields><rows/></tablepacket>";
  const fs::path dir = fs::temp_directory_path() / ("contacts-names-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "names.xml").string();
  benchdata::WriteFile(file, bytes);
  for (auto _ : state) {
    TClientDataSet t("ClientDataSet1");
    DefineContactTable(t);
    try {
      t.LoadFromFile(file);  // no field is called "Name" alone: the open fails at the index
    } catch (const Exception&) {
    }
    benchmark::DoNotOptimize(t.FieldDefs().Count());
  }
  fs::remove_all(dir);
  state.counters["file_KB"] = static_cast<double>(bytes.size()) / 1024;
}
BENCHMARK(BM_OpenRepeatedFieldNames)
    ->ArgNames({"name_length", "repeated"})
    ->Args({4, 1})
    ->Args({4, 0})
    ->Args({250, 1})
    ->Args({250, 0})
    ->Unit(benchmark::kMillisecond);

// Two files that cost far more in memory than on disk when read carelessly: a
// zero-filled file (read as XML; its bytes must not be copied for the parser),
// and a binary packet of a million rows of empty fields, a byte each (loaded, at
// the least a row costs in memory; a larger one is refused before its rows are
// made, see RowMemoryLimit).
const hostilexml::Doc kCostly[] = {
    {"zeros_256MB", hostilexml::Outcome::kRefused, [] { return std::string(256u << 20, '\0'); }},
    {"empty_binary_rows_1M", hostilexml::Outcome::kLiteral,
     [] {
       std::string rows;
       rows.reserve(6u << 20);
       for (int i = 0; i < (1 << 20); ++i) rows += "<row/>";
       std::unique_ptr<engine::Store> store;
       std::string binary;
       if (!engine::Store::Load(hostilexml::Root(hostilexml::kFields + "<rows>" + rows + "</rows>"), &store).ok() ||
           !store->Write(engine::PacketForm::kBinary, &binary).ok())
         std::abort();
       return binary;
     }},
};

const bool registered = [] {
  for (const hostilexml::Doc& doc : hostilexml::Docs())
    benchmark::RegisterBenchmark((std::string("BM_OpenHostile/") + doc.name).c_str(), BM_OpenHostile, &doc)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  for (const hostilexml::Doc& doc : kCostly)
    benchmark::RegisterBenchmark((std::string("BM_OpenHostile/") + doc.name).c_str(), BM_OpenHostile, &doc)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
