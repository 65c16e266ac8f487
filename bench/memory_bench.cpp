// Memory with 10^6 and 10^7 contacts open (BM_MemoryAfterLoad), and with 10^4 and
// 10^5 rows of 8,192-character texts (BM_MemoryWideValues): resident size after
// the load against the UTF-8 bytes of all values, and the peak during the load
// against the file size. Reported as counters of one run (each form in a fresh
// process is the most exact: run with --benchmark_filter=<one>).
//
// BM_ColdOpen: the CPU time of a fresh process that opens a table file and
// exits (this program run again with --open-child): every page, the engine's and
// ICU's first use included, is paid each time, as when the program opens a file
// after start. The cases (range(1)):
//   0 start and exit without opening
//   1 the form-1 XML file as the program writes it (in name order, with its index)
//   2 the same rows in generation order, without an index: the open has to sort
//   3 the binary file of case 1
//   4 the reference: a fresh process that parses the file of case 1 with pugixml
//     into a DOM (--parse-child) and exits
// BM_ColdOpenAgainstParse: the open of case 1 and the parse of case 4 taken in
// turn in fresh processes, with the same open on small pages only beside them
// (--open-child-small: the child turns transparent huge pages off for itself
// before it opens, so that what the huge pages gain or cost shows at each size).
// Reported as medians of the rounds, wall time, user and system time apart, and
// as ratios: open_* against the parse, small_* (the open on small pages) against
// the parse, and huge_vs_small_* (the open as it is against the one on small pages).
// The names are those of CONTACTS_BENCH_PROFILE (BenchData.h). `--make-files DIR N`
// writes the files of the cases to DIR, to time a child by hand.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "BenchData.h"
#include "engine/Engine.h"
#include "table/ClientDataSet.h"
#include "table/ContactTable.h"

namespace {

using benchdata::ResetPeak;
using benchdata::StatusKb;

// Opens `file` into a fresh table (made by `define`) and sets the counters: the
// growth of the resident size after the load against 2 x the values + 30 MB, and
// the peak growth during it against 2.5 x the file. A refusal is reported as the
// run's error, with its text.
template <class Define>
void MeasureLoad(benchmark::State& state, const std::string& file, double value_bytes, Define define) {
  const double file_bytes = static_cast<double>(std::filesystem::file_size(file));
  for (auto _ : state) {
    TClientDataSet t("ClientDataSet1");
    define(t);
    malloc_trim(0);  // memory freed by the set-up goes back, so growth is the table's own
    const long before = StatusKb("VmRSS:");
    ResetPeak();
    try {
      t.LoadFromFile(file);
    } catch (const std::exception& e) {
      state.SkipWithError((std::string("refused: ") + e.what()).c_str());
      break;
    }
    const long peak = StatusKb("VmHWM:");
    malloc_trim(0);  // what the load freed is not the table's
    const long after = StatusKb("VmRSS:");
    state.counters["rss_growth_MB"] = (after - before) / 1024.0;
    state.counters["peak_growth_MB"] = (peak - before) / 1024.0;
    state.counters["values_MB"] = value_bytes / (1 << 20);
    state.counters["file_MB"] = file_bytes / (1 << 20);
    state.counters["rss_limit_MB"] = 2.0 * value_bytes / (1 << 20) + 30;
    state.counters["peak_limit_MB"] = 2.5 * file_bytes / (1 << 20);
    state.counters["rows"] = static_cast<double>(t.RecordCount());
  }
}

// A folder of its own for one benchmark's files, removed with everything in it.
struct TempDir {
  std::string path;
  explicit TempDir(const std::string& what)
      : path(std::filesystem::temp_directory_path() / ("contacts-" + what + "-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// range(0): rows of contacts; range(1): the form of the file (0 binary, 1 XML,
// 2 XML in ASCII), as the program writes it.
void BM_MemoryAfterLoad(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const int form = static_cast<int>(state.range(1));
  auto contacts = benchdata::Contacts(n);
  double value_bytes = 0;
  for (const auto& c : contacts) value_bytes += c.name.size() + c.phone.size() + 4;  // + the ID
  const TempDir dir("mem");
  const std::string file = dir.path + "/table";
  {
    TClientDataSet t("ClientDataSet1");
    DefineContactTable(t);
    benchdata::WriteFile(file, benchdata::ContactPacket(contacts));
    t.LoadFromFile(file);
    t.SaveToFile(file, form);
  }
  contacts.clear();
  contacts.shrink_to_fit();
  MeasureLoad(state, file, value_bytes, [](TClientDataSet& t) { DefineContactTable(t); });
}
BENCHMARK(BM_MemoryAfterLoad)
    ->ArgsProduct({{1000000, 10000000}, {0, 1, 2}})
    ->ArgNames({"rows", "form"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Rows whose text is as long as a string field may be: 8,192 characters each (ASCII,
// so as many bytes), read into a table with no definitions of its own, which takes
// the file's. range(0): rows; range(1): the form, as above.
void BM_MemoryWideValues(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const int form = static_cast<int>(state.range(1));
  const double value_bytes = static_cast<double>(n) * (benchdata::kWideChars + 4);  // + the ID
  const TempDir dir("wide");
  const std::string file = dir.path + "/table";
  {
    benchdata::WriteFile(file, benchdata::WidePacket(n));
    TClientDataSet t("ClientDataSet1");
    t.LoadFromFile(file);
    t.SaveToFile(file, form);
  }
  MeasureLoad(state, file, value_bytes, [](TClientDataSet&) {});
}
BENCHMARK(BM_MemoryWideValues)
    ->ArgsProduct({{10000, 100000}, {0, 1, 2}})
    ->ArgNames({"rows", "form"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// What one child cost, in seconds; wall < 0 when it failed.
struct ChildTimes {
  double wall = -1, user = 0, sys = 0;
  double cpu() const { return user + sys; }
};

// Runs this program with `args` and gives the child's times.
ChildTimes RunChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  ChildTimes t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.user = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
  t.sys = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
  return t;
}

// The child's CPU time in seconds, or -1 when it failed.
double ChildCpuSeconds(const std::vector<std::string>& args) {
  const ChildTimes t = RunChild(args);
  return t.wall < 0 ? -1 : t.cpu();
}

// The files of BM_ColdOpen for n rows, made once per size; the folder goes at exit.
struct ColdFiles {
  std::string sorted, unsorted, binary;
};

const ColdFiles& ColdFilesOf(size_t n) {
  struct Folder {
    std::string path = std::filesystem::temp_directory_path() / ("contacts-cold-" + std::to_string(getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Folder folder;
  static std::map<size_t, ColdFiles> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  const std::string base = folder.path + "/" + std::to_string(n);
  ColdFiles f{base + ".xml", base + "-unsorted.xml", base + ".bin"};
  const std::string packet = benchdata::ContactPacket(benchdata::Contacts(n));
  std::unique_ptr<engine::Store> store;
  std::string unsorted;
  if (!engine::Store::Load(packet, &store).ok() || !store->Write(engine::PacketForm::kXml, &unsorted).ok())
    std::abort();
  benchdata::WriteFile(f.unsorted, unsorted);
  TClientDataSet t("ClientDataSet1");
  DefineContactTable(t);
  t.LoadFromFile(f.unsorted);
  t.SaveToFile(f.sorted, 1);  // as the program writes it: form 1, in name order
  t.SaveToFile(f.binary, 0);
  return cache.emplace(n, f).first->second;
}

// range(0): rows; range(1): the case (see the top of this file).
void BM_ColdOpen(benchmark::State& state) {
  const ColdFiles& f = ColdFilesOf(static_cast<size_t>(state.range(0)));
  std::vector<std::string> args;
  switch (state.range(1)) {
    case 0: args = {"memory_bench", "--open-child", ""}; break;
    case 1: args = {"memory_bench", "--open-child", f.sorted}; break;
    case 2: args = {"memory_bench", "--open-child", f.unsorted}; break;
    case 3: args = {"memory_bench", "--open-child", f.binary}; break;
    default: args = {"memory_bench", "--parse-child", f.sorted}; break;
  }
  for (auto _ : state) {
    const double s = ChildCpuSeconds(args);
    if (s < 0) state.SkipWithError("the child failed");
    state.SetIterationTime(s);
  }
}
BENCHMARK(BM_ColdOpen)
    ->ArgsProduct({{100000, 1000000}, {0, 1, 2, 3, 4}})
    ->ArgNames({"rows", "case"})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// range(0): rows; range(1): rounds, each an open, an open on small pages and a
// parse, in turn (see the top of this file).
void BM_ColdOpenAgainstParse(benchmark::State& state) {
  const ColdFiles& f = ColdFilesOf(static_cast<size_t>(state.range(0)));
  const std::vector<std::string> kinds[3] = {{"memory_bench", "--open-child", f.sorted},
                                             {"memory_bench", "--open-child-small", f.sorted},
                                             {"memory_bench", "--parse-child", f.sorted}};
  for (auto _ : state) {
    std::vector<double> wall[3], user[3], sys[3], cpu[3];
    for (int64_t round = 0; round < state.range(1); ++round)
      for (int k = 0; k < 3; ++k) {
        const ChildTimes t = RunChild(kinds[k]);
        if (t.wall < 0) {
          state.SkipWithError("the child failed");
          return;
        }
        wall[k].push_back(t.wall);
        user[k].push_back(t.user);
        sys[k].push_back(t.sys);
        cpu[k].push_back(t.cpu());
      }
    state.SetIterationTime(Median(wall[0]));
    const char* names[3] = {"open", "small", "parse"};
    for (int k = 0; k < 3; ++k) {
      state.counters[std::string(names[k]) + "_wall_s"] = Median(wall[k]);
      state.counters[std::string(names[k]) + "_user_s"] = Median(user[k]);
      state.counters[std::string(names[k]) + "_sys_s"] = Median(sys[k]);
    }
    // Each ratio is the median of the rounds' ratios: a round's kinds ran side by side.
    auto ratio = [&](const char* name, int a, int b) {
      const std::vector<double>* of[4] = {wall, user, sys, cpu};
      const char* what[4] = {"_wall", "_user", "_sys", "_cpu"};
      for (int w = 0; w < 4; ++w) {
        std::vector<double> r;
        for (size_t i = 0; i < of[w][a].size(); ++i) r.push_back(of[w][a][i] / std::max(of[w][b][i], 1e-3));
        state.counters[std::string(name) + what[w]] = Median(r);
      }
    };
    ratio("open_vs_parse", 0, 2);
    ratio("small_vs_parse", 1, 2);
    ratio("huge_vs_small", 0, 1);
  }
}
BENCHMARK(BM_ColdOpenAgainstParse)
    ->ArgsProduct({{1000000}, {5}})
    ->ArgNames({"rows", "rounds"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// With CONTACTS_BENCH_LARGE set, the cold opens also run at 10^7 rows (files of
// about 600 MB; a few GB of memory), three fresh processes each.
[[maybe_unused]] const bool kLargeRegistered = [] {
  if (!std::getenv("CONTACTS_BENCH_LARGE")) return false;
  benchmark::RegisterBenchmark("BM_ColdOpenAgainstParse", BM_ColdOpenAgainstParse)
      ->ArgsProduct({{10000000}, {3}})
      ->ArgNames({"rows", "rounds"})
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ColdOpen", BM_ColdOpen)
      ->ArgsProduct({{10000000}, {1, 2, 3, 4}})
      ->ArgNames({"rows", "case"})
      ->Iterations(1)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--make-files") == 0) {
    // The files the cold opens read, for timing a child by hand:
    // DIR/N.xml (form 1, name order), DIR/N-unsorted.xml, DIR/N.bin.
    const size_t n = std::strtoull(argv[3], nullptr, 10);
    const ColdFiles& f = ColdFilesOf(n);
    const std::string dir = argv[2];
    std::filesystem::create_directories(dir);
    for (const std::string& from : {f.sorted, f.unsorted, f.binary})
      std::filesystem::copy_file(from, dir + "/" + std::filesystem::path(from).filename().string(),
                                 std::filesystem::copy_options::overwrite_existing);
    std::printf("%s/%zu.xml, %s/%zu-unsorted.xml, %s/%zu.bin (%s names)\n", dir.c_str(), n, dir.c_str(), n,
                dir.c_str(), n, benchdata::ProfileName(benchdata::ProfileFromEnv()));
    return 0;
  }
  const bool small_pages = argc == 3 && std::strcmp(argv[1], "--open-child-small") == 0;
  if (small_pages && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) return 2;
  if (argc == 3 && (small_pages || std::strcmp(argv[1], "--open-child") == 0)) {
    TClientDataSet t("ClientDataSet1");
    DefineContactTable(t);
    if (argv[2][0]) t.LoadFromFile(argv[2]);
    return t.Active() || !argv[2][0] ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--parse-child") == 0) {
    pugi::xml_document doc;
    return doc.load_file(argv[2]) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
