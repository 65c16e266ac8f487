// The search command (Locate "test2" in Phone, letter case ignored; no phone
// matches, so every record is looked at) right after an open, against a later
// search of the same table (the second, which builds the field's search column,
// apart), at 10^5 and 10^6 rows on both data profiles in one
// run. Also a search of Name for a name that is there, first and later. The open
// itself is left out of the timing of the first search.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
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
  Folder() : path((fs::temp_directory_path() / ("contacts-search-bench-" + std::to_string(::getpid()))).string()) {
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// The program's own form-1 file (in name order) of n contacts of a profile.
const std::string& File(size_t n, benchdata::Profile profile) {
  static Folder folder;
  static std::map<std::pair<size_t, int>, std::string> files;
  std::string& file = files[{n, static_cast<int>(profile)}];
  if (file.empty()) {
    const std::string source = folder.path + "/source.xml";
    safefile::WriteFile(source, benchdata::ContactPacket(benchdata::Contacts(n, 42 + n, profile)));
    file = folder.path + "/" + std::to_string(n) + benchdata::ProfileName(profile) + ".xml";
    TClientDataSet t("ClientDataSet1");
    DefineContactTable(t);
    t.LoadFromFile(source);
    t.SaveToFile(file, 1);
  }
  return file;
}

std::unique_ptr<TClientDataSet> Open(const benchmark::State& state) {
  auto t = std::make_unique<TClientDataSet>("ClientDataSet1");
  DefineContactTable(*t);
  t->LoadFromFile(File(static_cast<size_t>(state.range(0)),
                       state.range(1) ? benchdata::Profile::kReal : benchdata::Profile::kRandom));
  t->SetShownCapacity(25);
  return t;
}

// Args: rows, profile (0 random, 1 real), search (0 the phone "test2", 1 the last
// contact's name).
struct Search {
  std::string field;
  std::vector<Variant> key;
};

Search SearchOf(const benchmark::State& state, TClientDataSet& t) {
  if (state.range(2) == 0) return {"Phone", {std::string("test2")}};
  t.Last();
  return {"Name", {t.FieldByName("Name")->AsString()}};
}

void Label(benchmark::State& state) {
  state.SetLabel(std::string(state.range(1) ? "real" : "random") + (state.range(2) ? " name" : " no match"));
}

// The first search after an open: a fresh open for each timed search.
void BM_FirstSearch(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto t = Open(state);
    const Search s = SearchOf(state, *t);
    t->First();
    state.ResumeTiming();
    benchmark::DoNotOptimize(t->Locate(s.field, s.key, loCaseInsensitive));
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  Label(state);
}

// The second search after an open: the one that builds the field's column.
void BM_SecondSearch(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto t = Open(state);
    const Search s = SearchOf(state, *t);
    t->First();
    (void)t->Locate(s.field, s.key, loCaseInsensitive);
    state.ResumeTiming();
    benchmark::DoNotOptimize(t->Locate(s.field, s.key, loCaseInsensitive));
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  Label(state);
}

void BM_LaterSearch(benchmark::State& state) {
  auto t = Open(state);
  const Search s = SearchOf(state, *t);
  t->First();
  (void)t->Locate(s.field, s.key, loCaseInsensitive);
  for (auto _ : state) benchmark::DoNotOptimize(t->Locate(s.field, s.key, loCaseInsensitive));
  Label(state);
}

void Cases(benchmark::internal::Benchmark* b) {
  for (int64_t rows : {100000, 1000000})
    for (int64_t profile : {0, 1})
      for (int64_t search : {0, 1}) b->Args({rows, profile, search});
}

}  // namespace

BENCHMARK(BM_FirstSearch)->Apply(Cases)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SecondSearch)->Apply(Cases)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LaterSearch)->Apply(Cases)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
