// SaveToFile of the contact table in each XML form against a crash-safe write of
// the same bytes (temporary file, write, fsync, rename, folder fsync), at 10^5 and
// 10^6 rows, on both data profiles in the same run, so that each save reads as a
// ratio against its reference. Besides wall and thread CPU time, every case
// reports the process's user and system time per iteration (counters `user_ms`,
// `sys_ms`).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "BenchData.h"
#include "table/ClientDataSet.h"
#include "table/ContactTable.h"
#include "table/SafeFile.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() : path((fs::temp_directory_path() / ("contacts-save-bench-" + std::to_string(::getpid()))).string()) {
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

const std::string& Dir() {
  static Folder folder;
  return folder.path;
}

// The table of n contacts of a profile, opened from the program's own form-1 file
// (in name order, as the program keeps it).
TClientDataSet& Table(size_t n, benchdata::Profile profile) {
  static std::map<std::pair<size_t, int>, std::unique_ptr<TClientDataSet>> tables;
  auto& t = tables[{n, static_cast<int>(profile)}];
  if (!t) {
    const std::string source = Dir() + "/source.xml";
    safefile::WriteFile(source, benchdata::ContactPacket(benchdata::Contacts(n, 42 + n, profile)));
    const std::string own = Dir() + "/own.xml";
    {
      TClientDataSet first("ClientDataSet1");
      DefineContactTable(first);
      first.LoadFromFile(source);
      first.SaveToFile(own, 1);
    }
    t = std::make_unique<TClientDataSet>("ClientDataSet1");
    DefineContactTable(*t);
    t->LoadFromFile(own);
  }
  return *t;
}

double Ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

struct Usage {
  Usage() { getrusage(RUSAGE_SELF, &start); }
  void Report(benchmark::State& state) const {
    rusage end;
    getrusage(RUSAGE_SELF, &end);
    const double it = static_cast<double>(state.iterations());
    state.counters["user_ms"] = (Ms(end.ru_utime) - Ms(start.ru_utime)) / it;
    state.counters["sys_ms"] = (Ms(end.ru_stime) - Ms(start.ru_stime)) / it;
  }
  rusage start;
};

// Args: rows, form (1 UTF-8, 2 ASCII), profile (0 random, 1 real).
benchdata::Profile ProfileArg(const benchmark::State& state) {
  return state.range(2) ? benchdata::Profile::kReal : benchdata::Profile::kRandom;
}

void BM_Save(benchmark::State& state) {
  TClientDataSet& t = Table(static_cast<size_t>(state.range(0)), ProfileArg(state));
  const int form = static_cast<int>(state.range(1));
  const std::string out = Dir() + "/saved.xml";
  Usage usage;
  for (auto _ : state) t.SaveToFile(out, form);
  usage.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(out)));
  state.SetLabel(benchdata::ProfileName(ProfileArg(state)));
}

void BM_SafeWrite(benchmark::State& state) {
  TClientDataSet& t = Table(static_cast<size_t>(state.range(0)), ProfileArg(state));
  const std::string saved = Dir() + "/bytes.xml";
  t.SaveToFile(saved, static_cast<int>(state.range(1)));
  std::string bytes;
  bool no_memory = false;
  safefile::ReadFile(saved, &bytes, &no_memory);
  const std::string out = Dir() + "/reference.xml";
  Usage usage;
  for (auto _ : state)
    if (int err = safefile::WriteFile(out, bytes)) state.SkipWithError(safefile::SystemText(err).c_str());
  usage.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(benchdata::ProfileName(ProfileArg(state)));
}

// Each save right beside its reference: rows, then profile, then form.
void Cases(benchmark::internal::Benchmark* b) {
  for (int64_t rows : {100000, 1000000})
    for (int64_t profile : {0, 1})
      for (int64_t form : {1, 2}) b->Args({rows, form, profile});
}

}  // namespace

BENCHMARK(BM_Save)->Apply(Cases)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SafeWrite)->Apply(Cases)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
