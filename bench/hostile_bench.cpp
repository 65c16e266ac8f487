// Hostile XML files opened the way the program opens a file (TClientDataSet::
// LoadFromFile): the time each takes, and the peak memory it adds against its size.
// Also the open of a file whose 1,024 fields share one name, against one whose
// fields are named apart.
// Counters: file_MB, peak_growth_MB, limit_MB (2 x the file + 64 MB), refused (1 when
// the file is refused, 0 when it is read literally).
//
// Hostile names (BM_OpenNames, BM_SwitchNames): 10^6 contacts of each data profile
// (random names, real "Surname Firstname" lists), their names replaced by names of
// the same shape that cost the name order or its table of distinct texts the most:
// Greek, one decomposed accent each, case and mark variants of one word, sharing
// their first 16 or 19 characters, colliding in the low 16 bits of the unseeded
// text hash, and colliding in those bits whatever the seed of a hash of its form;
// and the profile's own names with the table of distinct texts keeping no bit of
// the hash (every text shares one hash: the most an attack on the hash could win).
// Each is opened as the program opens a file, and switched to the name index alone,
// with the CPU time of the process (user and system apart) and the longest gap
// between two stop questions (Progress::Cancelled): on the clock, in the process's
// CPU time (both threads), and in the CPU time of the thread that asks (the work
// done between two questions, whatever else the machine runs). At the end a table gives each
// input's CPU as a ratio against the profile's own names measured in the same run,
// and the CPU of an edit (Insert, Replace, Delete) in the store sorted by name.
// CONTACTS_HOSTILE_ROWS sets the rows (default 10^6).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <fstream>
#include <string>
#include <vector>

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

// ---- Hostile names ----------------------------------------------------------------

enum class Names { kOwn, kGreek, kDecomposed, kCaseMark, kShared16, kShared19, kUnseededCollision, kSeedless, kOneHash };
const struct {
  Names names;
  const char* label;
} kNames[] = {
    {Names::kOwn, "own"},
    {Names::kGreek, "greek"},
    {Names::kDecomposed, "decomposed_mark"},
    {Names::kCaseMark, "case_mark_variants"},
    {Names::kShared16, "shared_16"},
    {Names::kShared19, "shared_19"},
    {Names::kUnseededCollision, "unseeded_hash_low16"},
    {Names::kSeedless, "any_seed_hash_low16"},
    {Names::kOneHash, "one_hash"},
};

// The store's options for an input: no bit of the hash kept for kOneHash.
engine::StoreOptions OptionsOf(Names names) {
  engine::StoreOptions options;
  if (names == Names::kOneHash) options.text_hash_bits = 0;
  return options;
}

size_t Rows() {
  const char* r = std::getenv("CONTACTS_HOSTILE_ROWS");
  return r ? std::strtoul(r, nullptr, 10) : 1000000;
}

std::vector<benchdata::Contact> NamesOf(Names names, benchdata::Profile profile) {
  using namespace benchdata;
  std::vector<Contact> c = Contacts(Rows(), 42, profile);
  const bool real = profile == Profile::kReal;
  auto each = [&](auto f) {
    for (Contact& x : c) x.name = f(x.name);
  };
  switch (names) {
    case Names::kOwn:
    case Names::kOneHash: break;
    case Names::kGreek: each(GreekName); break;
    case Names::kDecomposed: each(DecomposedName); break;
    case Names::kCaseMark: each(CaseMarkName); break;
    case Names::kShared16:
      each([&](const std::string& n) { return SharedPrefixName(n, real ? "Константинопольс" : "Abcdefghijklmnop", 4); });
      break;
    case Names::kShared19:
      each([&](const std::string& n) {
        return SharedPrefixName(n, real ? "Константинопольский" : "Abcdefghijklmnopqrs", 1);
      });
      break;
    case Names::kUnseededCollision:
    case Names::kSeedless: {
      const bool aimed = names == Names::kUnseededCollision;
      const std::vector<std::string> colliding =
          CollidingNames(DistinctNames(c), real ? "Иванов " : "Abcdefgh", real ? 10 : 7, aimed);
      if (aimed)
        for (const std::string& n : colliding)
          if ((UnseededTextHash(n) & 0xFFFF) != 0) std::abort();
      ReplaceDistinctNames(&c, colliding);
      break;
    }
  }
  return c;
}

// The process's CPU time so far, user and system, in seconds.
struct Cpu {
  double user, sys;
};
Cpu CpuNow() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return {s(u.ru_utime), s(u.ru_stime)};
}

// The longest time between two stop questions, from any thread: on the clock, and
// in the CPU time of the process (both threads' work; on a loaded machine the clock
// also counts the time spent waiting for a core).
class StopQuestions {
 public:
  void Start() {
    std::lock_guard lock(mu_);
    last_ = Clock::now();
    last_cpu_ = ProcessCpu();
    longest_ = longest_cpu_ = longest_thread_ = 0;
    asked_ = 0;
    static std::atomic<uint64_t> starts{0};
    generation_ = ++starts;
  }
  bool Ask() {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    const double cpu = ProcessCpu();
    // Each asking thread's CPU time since its last question in this measurement.
    thread_local uint64_t thread_generation = 0;
    thread_local double thread_last = 0;
    const double thread_cpu = ThreadCpu();
    if (thread_generation == generation_) longest_thread_ = std::max(longest_thread_, thread_cpu - thread_last);
    thread_generation = generation_;
    thread_last = thread_cpu;
    if (asked_++ > 0) {
      longest_ = std::max(longest_, std::chrono::duration<double>(now - last_).count());
      longest_cpu_ = std::max(longest_cpu_, cpu - last_cpu_);
    }
    last_ = now;
    last_cpu_ = cpu;
    return false;
  }
  double Longest() {
    std::lock_guard lock(mu_);
    return longest_;
  }
  double LongestCpu() {
    std::lock_guard lock(mu_);
    return longest_cpu_;
  }
  double LongestThreadCpu() {
    std::lock_guard lock(mu_);
    return longest_thread_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static double Seconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  static double ProcessCpu() { return Seconds(CLOCK_PROCESS_CPUTIME_ID); }
  static double ThreadCpu() { return Seconds(CLOCK_THREAD_CPUTIME_ID); }
  std::mutex mu_;
  Clock::time_point last_;
  double last_cpu_ = 0;
  double longest_ = 0, longest_cpu_ = 0, longest_thread_ = 0;
  uint64_t asked_ = 0;
  uint64_t generation_ = 0;  // this measurement's number among all (Start)
};

class RecordingProgress : public engine::Progress {
 public:
  explicit RecordingProgress(StopQuestions* q) : q_(q) {}
  void Step(uint64_t, uint64_t) noexcept override {}
  bool Cancelled() noexcept override { return q_->Ask(); }

 private:
  StopQuestions* q_;
};

struct Measured {
  double user = 0, sys = 0, gap = 0, gap_cpu = 0, gap_thread = 0;
};
std::map<std::string, std::vector<Measured>> g_measured;  // "open/random/greek"
std::map<std::string, std::vector<double>> g_edits;       // "edit/random/greek": CPU s per edit

void Record(benchmark::State& state, const std::string& what, const std::vector<Measured>& runs, size_t distinct) {
  Measured sum;
  for (const Measured& m : runs) {
    sum.user += m.user / static_cast<double>(runs.size());
    sum.sys += m.sys / static_cast<double>(runs.size());
    sum.gap = std::max(sum.gap, m.gap);
    sum.gap_cpu = std::max(sum.gap_cpu, m.gap_cpu);
    sum.gap_thread = std::max(sum.gap_thread, m.gap_thread);
  }
  g_measured[what].push_back(sum);
  state.counters["cpu_user_s"] = sum.user;
  state.counters["cpu_sys_s"] = sum.sys;
  state.counters["longest_stop_gap_ms"] = sum.gap * 1e3;
  state.counters["longest_stop_gap_cpu_ms"] = sum.gap_cpu * 1e3;
  state.counters["longest_stop_gap_thread_cpu_ms"] = sum.gap_thread * 1e3;
  state.counters["distinct_names"] = static_cast<double>(distinct);
}

void BM_OpenNames(benchmark::State& state, Names names, const char* label, benchdata::Profile profile) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("contacts-names-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "names.xml").string();
  size_t distinct;
  {
    const std::vector<benchdata::Contact> contacts = NamesOf(names, profile);
    distinct = benchdata::DistinctNames(contacts);
    benchdata::WriteFile(file, benchdata::ContactPacket(contacts));
  }
  StopQuestions questions;
  std::vector<Measured> runs;
  for (auto _ : state) {
    TClientDataSet t("ClientDataSet1");
    DefineContactTable(t);
    t.SetStoreOptions(OptionsOf(names));
    t.SetOnCancelQuery([&] { return questions.Ask(); });
    questions.Start();
    const Cpu before = CpuNow();
    t.LoadFromFile(file);
    const Cpu after = CpuNow();
    runs.push_back({after.user - before.user, after.sys - before.sys, questions.Longest(), questions.LongestCpu(),
                    questions.LongestThreadCpu()});
    if (t.RecordCount() != static_cast<int>(Rows())) state.SkipWithError("rows lost");
  }
  fs::remove_all(dir);
  Record(state, std::string("open/") + benchdata::ProfileName(profile) + "/" + label, runs, distinct);
}

void BM_SwitchNames(benchmark::State& state, Names names, const char* label, benchdata::Profile profile) {
  constexpr size_t kEdits = 3000;
  size_t distinct;
  std::unique_ptr<engine::Store> store;
  std::vector<benchdata::Contact> more;  // names to edit with
  {
    const std::vector<benchdata::Contact> contacts = NamesOf(names, profile);
    distinct = benchdata::DistinctNames(contacts);
    more.assign(contacts.rbegin(), contacts.rbegin() + static_cast<ptrdiff_t>(std::min(contacts.size(), kEdits + 1)));
    if (!engine::Store::Load(benchdata::ContactPacket(contacts), &store, nullptr, OptionsOf(names)).ok() ||
        !store->CreateIndex({"iName", {{1, false, false}}, false}).ok()) {
      state.SkipWithError("load failed");
      return;
    }
  }
  StopQuestions questions;
  RecordingProgress progress(&questions);
  std::vector<Measured> runs;
  for (auto _ : state) {
    state.PauseTiming();
    store->SetIndexProgress(nullptr);
    if (!store->SwitchIndex("").ok()) state.SkipWithError("switch failed");
    store->SetIndexProgress(&progress);
    questions.Start();
    state.ResumeTiming();
    const Cpu before = CpuNow();
    if (!store->SwitchIndex("iName").ok()) state.SkipWithError("switch failed");
    const Cpu after = CpuNow();
    runs.push_back({after.user - before.user, after.sys - before.sys, questions.Longest(), questions.LongestCpu(),
                    questions.LongestThreadCpu()});
  }
  store->SetIndexProgress(nullptr);
  Record(state, std::string("switch/") + benchdata::ProfileName(profile) + "/" + label, runs, distinct);
  // Edits in the sorted store, after the timed switches: each of kEdits names of the
  // input inserted at its place, then replaced by the next, then deleted.
  const Cpu before = CpuNow();
  for (size_t i = 0; i + 1 < more.size(); ++i) {
    size_t pos;
    if (!store->Insert({engine::Value(), more[i].name, more[i].phone}, &pos).ok() ||
        !store->Replace(pos, {engine::Value(), more[i + 1].name, more[i].phone}, &pos).ok() ||
        !store->Delete(pos).ok()) {
      state.SkipWithError("edit failed");
      return;
    }
  }
  const Cpu after = CpuNow();
  const double per_edit =
      (after.user + after.sys - before.user - before.sys) / static_cast<double>(3 * (more.size() - 1));
  state.counters["edit_cpu_us"] = per_edit * 1e6;
  g_edits[std::string("edit/") + benchdata::ProfileName(profile) + "/" + label].push_back(per_edit);
}

const bool names_registered = [] {
  for (benchdata::Profile profile : {benchdata::Profile::kRandom, benchdata::Profile::kReal})
    for (const auto& n : kNames) {
      const std::string suffix = std::string(benchdata::ProfileName(profile)) + "/" + n.label;
      benchmark::RegisterBenchmark(("BM_OpenNames/" + suffix).c_str(), BM_OpenNames, n.names, n.label, profile)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(2)
          ->MeasureProcessCPUTime()
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_SwitchNames/" + suffix).c_str(), BM_SwitchNames, n.names, n.label, profile)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3)
          ->MeasureProcessCPUTime()
          ->UseRealTime();
    }
  return true;
}();

// Each input's CPU against the profile's own names, measured in this run (the
// median of the repetitions).
void PrintRatios() {
  if (g_measured.empty()) return;
  auto median = [](std::vector<Measured> v, double Measured::*m) {
    std::sort(v.begin(), v.end(), [m](const Measured& a, const Measured& b) { return a.*m < b.*m; });
    return v[v.size() / 2].*m;
  };
  auto longest = [](const std::vector<Measured>& v, double Measured::*m) {
    double g = 0;
    for (const Measured& x : v) g = std::max(g, x.*m);
    return g;
  };
  std::printf("\n%-46s %9s %9s %9s %9s %9s %12s %12s %13s\n", "names (CPU against the profile's own)", "user_s",
              "sys_s", "user_x", "sys_x", "total_x", "stop_gap_ms", "gap_cpu_ms", "gap_thread_ms");
  for (const auto& [what, runs] : g_measured) {
    const std::string own = what.substr(0, what.rfind('/')) + "/own";
    const auto ref = g_measured.find(own);
    const double u = median(runs, &Measured::user), s = median(runs, &Measured::sys);
    double ux = 0, sx = 0, tx = 0;
    if (ref != g_measured.end()) {
      const double ru = median(ref->second, &Measured::user), rs = median(ref->second, &Measured::sys);
      ux = ru > 0 ? u / ru : 0;
      sx = rs > 0 ? s / rs : 0;
      tx = ru + rs > 0 ? (u + s) / (ru + rs) : 0;
    }
    std::printf("%-46s %9.3f %9.3f %9.2f %9.2f %9.2f %12.1f %12.1f %13.1f\n", what.c_str(), u, s, ux, sx, tx,
                longest(runs, &Measured::gap) * 1e3, longest(runs, &Measured::gap_cpu) * 1e3,
                longest(runs, &Measured::gap_thread) * 1e3);
  }
  if (g_edits.empty()) return;
  std::printf("\n%-46s %12s %9s\n", "edits in the sorted store", "cpu_us/edit", "x_own");
  for (auto& [what, runs] : g_edits) {
    std::sort(runs.begin(), runs.end());
    const auto ref = g_edits.find(what.substr(0, what.rfind('/')) + "/own");
    double own = 0;
    if (ref != g_edits.end()) {
      std::vector<double> r = ref->second;
      std::sort(r.begin(), r.end());
      own = r[r.size() / 2];
    }
    const double m = runs[runs.size() / 2];
    std::printf("%-46s %12.2f %9.2f\n", what.c_str(), m * 1e6, own > 0 ? m / own : 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatios();
  return 0;
}
