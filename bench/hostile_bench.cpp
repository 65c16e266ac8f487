// Hostile XML files opened the way the program opens a file (TClientDataSet::
// LoadFromFile): the time each takes, and the peak memory it adds against its size.
// Counters: file_MB, peak_growth_MB, limit_MB (2 x the file + 64 MB), refused (1 when
// the file is refused, 0 when it is read literally).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "BenchData.h"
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

const bool registered = [] {
  for (const hostilexml::Doc& doc : hostilexml::Docs())
    benchmark::RegisterBenchmark((std::string("BM_OpenHostile/") + doc.name).c_str(), BM_OpenHostile, &doc)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
