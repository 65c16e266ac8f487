// SaveToFile of the contact table in each form (binary, XML in UTF-8, XML in
// ASCII) against a crash-safe write of the same bytes (temporary file, write,
// fsync, rename, folder fsync), at 10^5 and 10^6 rows (and 10^7 with
// SAVE_BENCH_LARGE=1), on both data profiles in the same run, so that each save
// reads as a ratio against its reference; and a record command as the window runs
// it (Insert, Edit or Delete with its Post, then the save of test.xml) against
// the write of test.xml's bytes. Each save is registered right beside its
// reference; run with --benchmark_repetitions=3
// --benchmark_enable_random_interleaving=true for alternating medians.
// Besides wall and thread CPU time, every case reports the process's user and
// system time per iteration (counters `user_ms`, `sys_ms`: a save's second thread
// counts there), and a save the growth of the peak resident size over the loop
// against the file's size (`peak_mib`, `file_mib`).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchData.h"
#include "engine/Engine.h"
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
// (in name order, as the program keeps it). One table is kept at a time.
TClientDataSet& Table(size_t n, benchdata::Profile profile) {
  static std::pair<size_t, int> key{0, -1};
  static std::unique_ptr<TClientDataSet> t;
  if (!t || key != std::make_pair(n, static_cast<int>(profile))) {
    t.reset();
    key = {n, static_cast<int>(profile)};
    const std::string source = Dir() + "/source.xml";
    safefile::WriteFile(source, benchdata::ContactPacket(benchdata::Contacts(n, 42 + n, profile)));
    const std::string own = Dir() + "/own.xml";
    {
      TClientDataSet first("ClientDataSet1");
      DefineContactTable(first);
      first.LoadFromFile(source);
      first.SaveToFile(own, 1);
    }
    fs::remove(source);
    t = std::make_unique<TClientDataSet>("ClientDataSet1");
    DefineContactTable(*t);
    t->LoadFromFile(own);
    fs::remove(own);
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

// The peak resident size's growth over a loop, against the file's size.
struct Peak {
  Peak() {
    benchdata::ResetPeak();
    start_kb = benchdata::StatusKb("VmRSS:");
  }
  void Report(benchmark::State& state, uint64_t file_bytes) const {
    state.counters["peak_mib"] = static_cast<double>(benchdata::StatusKb("VmHWM:") - start_kb) / 1024;
    state.counters["file_mib"] = static_cast<double>(file_bytes) / (1 << 20);
  }
  long start_kb;
};

// Args: rows, form (0 binary, 1 XML in UTF-8, 2 XML in ASCII), profile (0 random,
// 1 real).
benchdata::Profile ProfileArg(const benchmark::State& state) {
  return state.range(2) ? benchdata::Profile::kReal : benchdata::Profile::kRandom;
}

// A binary file by its name; forms 1 and 2 as asked.
std::string Target(const std::string& stem, int64_t form) { return Dir() + "/" + stem + (form ? ".xml" : ".bin"); }

void BM_Save(benchmark::State& state) {
  TClientDataSet& t = Table(static_cast<size_t>(state.range(0)), ProfileArg(state));
  const int form = static_cast<int>(state.range(1));
  const std::string out = Target("saved", form);
  Usage usage;
  Peak peak;
  for (auto _ : state) t.SaveToFile(out, form);
  usage.Report(state);
  peak.Report(state, fs::file_size(out));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(out)));
  state.SetLabel(benchdata::ProfileName(ProfileArg(state)));
}

// The bytes `t` saves as `form`.
std::string SavedBytesOf(TClientDataSet& t, int form) {
  const std::string saved = Target("bytes", form);
  t.SaveToFile(saved, form);
  std::string bytes;
  bool no_memory = false;
  safefile::ReadFile(saved, &bytes, &no_memory);
  fs::remove(saved);
  return bytes;
}

// The crash-safe write of the bytes `t` saves as `form`.
void SafeWriteOf(benchmark::State& state, TClientDataSet& t, int form) {
  const std::string bytes = SavedBytesOf(t, form);
  const std::string out = Target("reference", form);
  Usage usage;
  for (auto _ : state)
    if (int err = safefile::WriteFile(out, bytes)) state.SkipWithError(safefile::SystemText(err).c_str());
  usage.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(benchdata::ProfileName(ProfileArg(state)));
}

void BM_SafeWrite(benchmark::State& state) {
  SafeWriteOf(state, Table(static_cast<size_t>(state.range(0)), ProfileArg(state)), static_cast<int>(state.range(1)));
}

// The packet's bytes alone, made on this thread into a sink that drops them, from
// a store loaded from the saved file (one core: no second thread), against a copy
// of the same bytes in the same 1 MiB pieces: what making the bytes costs beyond
// moving them. Args: rows, form, profile.
struct Dropped final : engine::PacketSink {
  bool Append(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return true;
  }
};

std::string SavedBytes(benchmark::State& state) {
  return SavedBytesOf(Table(static_cast<size_t>(state.range(0)), ProfileArg(state)),
                      static_cast<int>(state.range(1)));
}

void BM_Make(benchmark::State& state) {
  const std::string bytes = SavedBytes(state);
  engine::StoreOptions one;
  one.cores = 1;
  std::unique_ptr<engine::Store> store;
  if (!engine::Store::Load(bytes, &store, nullptr, one).ok()) return state.SkipWithError("load");
  const auto form = static_cast<engine::PacketForm>(state.range(1));
  Dropped sink;
  for (auto _ : state) store->WriteTo(form, &sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(benchdata::ProfileName(ProfileArg(state)));
}

void BM_Copy(benchmark::State& state) {
  const std::string bytes = SavedBytes(state);
  auto piece = std::make_unique<char[]>(size_t{1} << 20);
  Dropped sink;
  for (auto _ : state)
    for (size_t at = 0; at < bytes.size(); at += size_t{1} << 20) {
      const size_t n = std::min(bytes.size() - at, size_t{1} << 20);
      std::memcpy(piece.get(), bytes.data() + at, n);
      sink.Append(std::string_view(piece.get(), n));
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(benchdata::ProfileName(ProfileArg(state)));
}

// A record command as the window's handlers run it: in turn Вставить (a record
// "best"), Редактировать (the current record, now that one, to "test2") and
// Удалить (it), each followed by the save of test.xml in form 1; the table ends
// each round of three as it began. Args: rows, 1, profile.
void BM_Record(benchmark::State& state) {
  TClientDataSet& t = Table(static_cast<size_t>(state.range(0)), ProfileArg(state));
  const std::string out = Dir() + "/test.xml";
  int step = 0;
  Usage usage;
  for (auto _ : state) {
    switch (step++ % 3) {
      case 0:
        t.Insert();
        t.Fields()[1]->SetAsVariant(std::string("best"));
        t.Fields()[2]->SetAsVariant(std::string("best"));
        t.Post();
        break;
      case 1:
        t.Edit();
        t.Fields()[1]->SetAsVariant(std::string("test2"));
        t.Fields()[2]->SetAsVariant(std::string("test2"));
        t.Post();
        break;
      default:
        t.Delete();
        break;
    }
    t.SaveToFile(out, 1);
  }
  usage.Report(state);
  state.SetLabel(benchdata::ProfileName(ProfileArg(state)));
  // Back as it began, for the cases after this one: the record inserted (and
  // perhaps edited) last is the current one.
  if (step % 3) t.Delete();
}

}  // namespace

// Each save right beside its reference, in the order the tables are made: rows,
// then profile, then form; the record command at 10^6 beside the write of its file.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<int64_t> sizes = {100000, 1000000};
  if (const char* large = std::getenv("SAVE_BENCH_LARGE"); large && *large == '1') sizes.push_back(10000000);
  for (int64_t rows : sizes)
    for (int64_t profile : {0, 1}) {
      for (int64_t form : {0, 1, 2}) {
        benchmark::RegisterBenchmark("BM_Save", BM_Save)->Args({rows, form, profile})->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_SafeWrite", BM_SafeWrite)
            ->Args({rows, form, profile})
            ->Unit(benchmark::kMillisecond);
      }
      for (int64_t form : {0, 1, 2}) {
        benchmark::RegisterBenchmark("BM_Make", BM_Make)->Args({rows, form, profile})->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_Copy", BM_Copy)->Args({rows, form, profile})->Unit(benchmark::kMillisecond);
      }
      if (rows == 1000000) {
        benchmark::RegisterBenchmark("BM_Record", BM_Record)->Args({rows, 1, profile})->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_RecordWrite", BM_SafeWrite)
            ->Args({rows, 1, profile})
            ->Unit(benchmark::kMillisecond);
      }
    }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
