// Memory with a million contacts open: resident size after the load against the
// UTF-8 bytes of all values, and the peak during the load against the file size.
// Reported as counters of one run (each form in a fresh process is the most exact:
// run with --benchmark_filter=<one>).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchData.h"
#include "table/ClientDataSet.h"
#include "table/ContactTable.h"

namespace {

using benchdata::ResetPeak;
using benchdata::StatusKb;

void BM_MemoryAfterLoad(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const int form = static_cast<int>(state.range(1));
  auto contacts = benchdata::Contacts(n);
  double value_bytes = 0;
  for (const auto& c : contacts) value_bytes += c.name.size() + c.phone.size() + 4;  // + the ID
  const std::string dir = std::filesystem::temp_directory_path() / ("contacts-mem-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/table";
  {
    TClientDataSet t("ClientDataSet1");
    DefineContactTable(t);
    benchdata::WriteFile(file, benchdata::ContactPacket(contacts));
    t.LoadFromFile(file);
    t.SaveToFile(file, form);
  }
  contacts.clear();
  contacts.shrink_to_fit();
  const double file_bytes = static_cast<double>(std::filesystem::file_size(file));
  for (auto _ : state) {
    TClientDataSet t("ClientDataSet1");
    DefineContactTable(t);
    malloc_trim(0);  // memory freed by the set-up goes back, so growth is the table's own
    const long before = StatusKb("VmRSS:");
    ResetPeak();
    t.LoadFromFile(file);
    const long peak = StatusKb("VmHWM:");
    malloc_trim(0);  // what the load freed is not the table's
    const long after = StatusKb("VmRSS:");
    state.counters["rss_growth_MB"] = (after - before) / 1024.0;
    state.counters["peak_growth_MB"] = (peak - before) / 1024.0;
    state.counters["values_MB"] = value_bytes / (1 << 20);
    state.counters["file_MB"] = file_bytes / (1 << 20);
    state.counters["rss_limit_MB"] = 2.5 * value_bytes / (1 << 20) + 30;
    state.counters["peak_limit_MB"] = 4 * file_bytes / (1 << 20);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MemoryAfterLoad)
    ->ArgsProduct({{1000000}, {0, 1, 2}})
    ->ArgNames({"rows", "form"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
