// The contact table at 10^3 and 10^6 records (files also at 10^5): loading and
// saving table files in each form, the record operations, Locate and the moves of
// the grid. Each file operation and the
// search also run a reference in the same process, so results read as ratios:
//   LoadFromFile (XML forms)       vs  a bare pugixml parse of the same file
//   LoadFromFile of an unsorted    vs  the same rows in name order (form 1)
//   file without an index (form 1)
//   SaveToFile (each form)         vs  a crash-safe write of the same bytes
//   Locate "test2" in Phone, case  vs  a plain loop comparing ASCII-folded phones
//   ignored, no match                  and SQLite's full scan of the same rows in memory
//
// The data is generated, the same on every run: names of 3 to 20 characters, one in
// five Cyrillic, drawn from a pool of n/4 + 1 so that many repeat; phones in a few
// realistic shapes. The files live in a temporary folder removed at exit.
#include <benchmark/benchmark.h>
#ifdef CONTACTS_HAVE_SQLITE
#include <sqlite3.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "BenchData.h"
#include "engine/Engine.h"
#include "table/ClientDataSet.h"
#include "table/ContactTable.h"
#include "table/SafeFile.h"

namespace {

namespace fs = std::filesystem;

// The generated contacts of one size, their form-1 table file and a folder to save in.
struct Data {
  std::vector<std::string> pool;  // the names (many repeat)
  std::vector<std::string> phones;
  std::string dir;
  std::string file;      // form 1 (XML in UTF-8), as the program writes it
  std::string files[3];  // the same table in each form: binary, XML in UTF-8, XML in ASCII
};

class Folder {
 public:
  Folder() {
    path_ = (fs::temp_directory_path() / ("contacts-table-bench-" + std::to_string(::getpid()))).string();
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const Data& DataOf(size_t n) {
  static Folder folder;
  static std::map<size_t, Data> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Data& d = cache[n];
  std::vector<benchdata::Contact> contacts = benchdata::Contacts(n, 42 + n);
  d.pool.reserve(n);
  d.phones.reserve(n);
  for (const auto& c : contacts) {
    d.pool.push_back(c.name);
    d.phones.push_back(c.phone);
  }
  const std::string x = benchdata::ContactPacket(contacts);
  d.dir = folder.path() + "/" + std::to_string(n);
  fs::create_directories(d.dir);
  safefile::WriteFile(d.dir + "/source.xml", x);
  // The benchmarked file is the program's own output: form 1, UTF-8, in name order.
  TClientDataSet t("ClientDataSet1");
  DefineContactTable(t);
  t.LoadFromFile(d.dir + "/source.xml");
  d.file = d.dir + "/table.xml";
  t.SaveToFile(d.file, 1);
  d.files[0] = d.dir + "/table.bin";
  d.files[1] = d.file;
  d.files[2] = d.dir + "/table-ascii.xml";
  t.SaveToFile(d.files[0], 0);
  t.SaveToFile(d.files[2], 2);
  return d;
}

std::unique_ptr<TClientDataSet> OpenTable(size_t n, int shown_rows = 25) {
  auto t = std::make_unique<TClientDataSet>("ClientDataSet1");
  DefineContactTable(*t);
  t->LoadFromFile(DataOf(n).file);
  t->SetShownCapacity(shown_rows);
  return t;
}

size_t FileSize(const std::string& path) { return static_cast<size_t>(fs::file_size(path)); }

// ---- Files ------------------------------------------------------------------------

// Opens `file`, a table of n rows, into a fresh table in each iteration; only the
// load is timed.
void TimeLoads(benchmark::State& state, const std::string& file, size_t n) {
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<TClientDataSet>("ClientDataSet1");
    DefineContactTable(*t);
    state.ResumeTiming();
    t->LoadFromFile(file);
    benchmark::DoNotOptimize(t->RecordCount());
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize(file)));
}

// range(1): the form of the file (0 binary, 1 XML in UTF-8, 2 XML in ASCII).
void BM_LoadFromFile(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  TimeLoads(state, DataOf(n).files[state.range(1)], n);
}

// The same table as the form-1 file of DataOf, in the order in which the rows
// were generated instead of name order and without an index: the open has to sort it.
const std::string& UnsortedFile(size_t n) {
  static std::map<size_t, std::string> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  const Data& d = DataOf(n);
  std::string bytes, packet;
  bool no_memory = false;
  safefile::ReadFile(d.dir + "/source.xml", &bytes, &no_memory);
  std::unique_ptr<engine::Store> store;
  if (!engine::Store::Load(bytes, &store).ok() || !store->Write(engine::PacketForm::kXml, &packet).ok())
    std::abort();
  const std::string file = d.dir + "/unsorted.xml";
  safefile::WriteFile(file, packet);
  return cache.emplace(n, file).first->second;
}

// Opening the unsorted file, against BM_LoadFromFile/n/1 (the sorted one).
void BM_LoadUnsortedFromFile(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  TimeLoads(state, UnsortedFile(n), n);
}

void BM_PugixmlParseReference(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Data& d = DataOf(n);
  const std::string& file = d.files[state.range(1)];
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_file(file.c_str());
    if (!r) state.SkipWithError(r.description());
    benchmark::DoNotOptimize(doc.first_child());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize(file)));
}

void BM_SaveToFile(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto t = OpenTable(n);
  const int form = static_cast<int>(state.range(1));
  const std::string out = DataOf(n).dir + "/saved" + std::to_string(form);
  for (auto _ : state) t->SaveToFile(out, form);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize(out)));
}

void BM_SafeWriteReference(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Data& d = DataOf(n);
  std::string bytes;
  {
    bool no_memory = false;
    safefile::ReadFile(d.files[state.range(1)], &bytes, &no_memory);
  }
  const std::string out = d.dir + "/reference.xml";
  for (auto _ : state)
    if (int err = safefile::WriteFile(out, bytes)) state.SkipWithError(safefile::SystemText(err).c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// ---- Record operations ------------------------------------------------------------------

// The insert command's steps (without its save).
void BM_InsertAssignPost(benchmark::State& state) {
  auto t = OpenTable(static_cast<size_t>(state.range(0)));
  t->SetRecNo(t->RecordCount() / 2);
  for (auto _ : state) {
    t->Insert();
    t->Fields()[1]->SetAsVariant(std::string("best"));
    t->Fields()[2]->SetAsVariant(std::string("best"));
    t->Post();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The timed loop of the edits: Edit, a name from `names` (1024 of them) in turn, Post.
void EditNames(benchmark::State& state, TClientDataSet* t, const std::vector<Variant>& names) {
  size_t i = 0;
  TField* name = t->FieldByName("Name");
  for (auto _ : state) {
    t->Edit();
    name->SetAsVariant(names[i++ & 1023]);
    t->Post();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Edit + Post of a new name: the record moves to another place in name order.
void BM_EditPostRefiles(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Data& d = DataOf(n);
  auto t = OpenTable(n);
  t->SetRecNo(t->RecordCount() / 2);
  benchdata::Rng r(7);
  std::vector<Variant> names;
  for (int i = 0; i < 1024; ++i) names.emplace_back(d.pool[r.Below(d.pool.size())]);
  EditNames(state, t.get(), names);
}

// The same with names of one script only: arg 1 is 0 for names in ASCII, 1 for
// names with other letters (Cyrillic mostly), so that the two can be compared.
void BM_EditPostRefilesScript(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool ascii = state.range(1) == 0;
  const Data& d = DataOf(n);
  auto t = OpenTable(n);
  t->SetRecNo(t->RecordCount() / 2);
  benchdata::Rng r(7);
  std::vector<Variant> names;
  for (int tries = 0; names.size() < 1024 && tries < 1000000; ++tries) {
    const std::string& s = d.pool[r.Below(d.pool.size())];
    const bool is_ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (is_ascii == ascii) names.emplace_back(s);
  }
  if (names.size() < 1024) {
    state.SkipWithError("the data has too few names of that script");
    return;
  }
  EditNames(state, t.get(), names);
}

// Deletes from the middle; the table is reloaded (untimed) when it has lost half.
void BM_Delete(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto t = OpenTable(n);
  t->SetRecNo(static_cast<int>(n / 2));
  for (auto _ : state) {
    t->Delete();
    if (static_cast<size_t>(t->RecordCount()) <= n / 2) {
      state.PauseTiming();
      t = OpenTable(n);
      t->SetRecNo(static_cast<int>(n / 2));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---- Search and moves -----------------------------------------------------------------------

// The search command: no phone is "test2", so every record is compared. The
// first search after the open builds the field's search column: it is left out of
// the timing (at 10^7 rows a run has a single iteration) and given as first_ms.
void BM_LocateNoMatch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto t = OpenTable(n);
  const std::vector<Variant> key{std::string("test2")};
  const auto start = std::chrono::steady_clock::now();
  if (t->Locate("Phone", key, loCaseInsensitive)) state.SkipWithError("found a match");
  state.counters["first_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (auto _ : state) {
    if (t->Locate("Phone", key, loCaseInsensitive)) state.SkipWithError("found a match");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void BM_LocateReferenceLoop(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<std::string> folded = DataOf(n).phones;
  for (auto& p : folded)
    for (char& c : p) c = FoldAscii(c);
  const std::string key = "test2";
  for (auto _ : state) {
    size_t found = folded.size();
    for (size_t i = 0; i < folded.size(); ++i)
      if (folded[i] == key) {
        found = i;
        break;
      }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

#ifdef CONTACTS_HAVE_SQLITE
// SQLite's full scan of the same rows in an in-memory database, letter case ignored.
void BM_LocateSqliteReference(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Data& d = DataOf(n);
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE contacts(id INTEGER PRIMARY KEY, name TEXT, phone TEXT)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO contacts(name, phone) VALUES(?, ?)", -1, &ins, nullptr);
  for (size_t i = 0; i < n; ++i) {
    sqlite3_bind_text(ins, 1, d.pool[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, d.phones[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM contacts WHERE phone = 'test2' COLLATE NOCASE LIMIT 1", -1, &q, nullptr);
  for (auto _ : state) {
    if (sqlite3_step(q) == SQLITE_ROW) state.SkipWithError("found a match");
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
#endif

void BM_MoveByOne(benchmark::State& state) {
  auto t = OpenTable(static_cast<size_t>(state.range(0)));
  t->SetRecNo(t->RecordCount() / 2);
  int step = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t->MoveBy(step));
    step = -step;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A page of the grid's scroll bar: MoveBy by the shown rows, forward and back.
void BM_MoveByPage(benchmark::State& state) {
  auto t = OpenTable(static_cast<size_t>(state.range(0)));
  t->SetRecNo(t->RecordCount() / 2);
  int step = t->ShownCapacity();
  for (auto _ : state) {
    benchmark::DoNotOptimize(t->MoveBy(step));
    step = -step;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_SetRecNo(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto t = OpenTable(n);
  benchdata::Rng r(3);
  std::vector<int> targets(4096);
  for (int& v : targets) v = static_cast<int>(1 + r.Below(n));
  size_t i = 0;
  for (auto _ : state) {
    t->SetRecNo(targets[i++ & 4095]);
    benchmark::DoNotOptimize(t->RecNo());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Reading the shown records as the grid paints them (25 rows x 3 fields) after a move.
void BM_PaintShownRows(benchmark::State& state) {
  auto t = OpenTable(static_cast<size_t>(state.range(0)));
  t->SetRecNo(t->RecordCount() / 2);
  int step = t->ShownCapacity();
  for (auto _ : state) {
    t->MoveBy(step);
    step = -step;
    size_t bytes = 0;
    for (int row = 0; row < t->ShownCount(); ++row)
      for (int f = 0; f < t->Fields().Count(); ++f) bytes += t->DisplayTextAt(row, t->Fields()[f]).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

#define SIZES Arg(1000)->Arg(1000000)

#define SIZES_FORMS ArgsProduct({{1000, 100000, 1000000}, {0, 1, 2}})
#define SIZES_XML ArgsProduct({{1000, 100000, 1000000}, {1, 2}})

// A load of 8 MiB of rows and more reads them and sorts them on two threads where
// two cores are free: its CPU time is the process's, every thread's.
BENCHMARK(BM_LoadFromFile)->SIZES_FORMS->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadUnsortedFromFile)->Arg(1000)->Arg(100000)->Arg(1000000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PugixmlParseReference)->SIZES_XML->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveToFile)->SIZES_FORMS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SafeWriteReference)->SIZES_FORMS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertAssignPost)->SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditPostRefiles)->SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditPostRefilesScript)->ArgsProduct({{1000, 1000000}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Delete)->SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LocateNoMatch)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocateReferenceLoop)->SIZES->Unit(benchmark::kMillisecond);
#ifdef CONTACTS_HAVE_SQLITE
BENCHMARK(BM_LocateSqliteReference)->SIZES->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_MoveByOne)->SIZES;
BENCHMARK(BM_MoveByPage)->SIZES;
BENCHMARK(BM_SetRecNo)->SIZES;
BENCHMARK(BM_PaintShownRows)->SIZES->Unit(benchmark::kMicrosecond);

// With CONTACTS_BENCH_LARGE set, the main cases also run at 10^7 rows (several GB
// of memory and about ten minutes; each case opens its table anew).
[[maybe_unused]] const bool kLargeRegistered = [] {
  if (!std::getenv("CONTACTS_BENCH_LARGE")) return false;
  constexpr int64_t kRows = 10000000;
  using benchmark::RegisterBenchmark;
  const auto ms = benchmark::kMillisecond, us = benchmark::kMicrosecond;
  RegisterBenchmark("BM_LoadFromFile", BM_LoadFromFile)->ArgsProduct({{kRows}, {0, 1, 2}})->MeasureProcessCPUTime()->Unit(ms);
  RegisterBenchmark("BM_LoadUnsortedFromFile", BM_LoadUnsortedFromFile)->Arg(kRows)->MeasureProcessCPUTime()->Unit(ms);
  RegisterBenchmark("BM_PugixmlParseReference", BM_PugixmlParseReference)
      ->ArgsProduct({{kRows}, {1, 2}})
      ->MeasureProcessCPUTime()
      ->Unit(ms);
  RegisterBenchmark("BM_SaveToFile", BM_SaveToFile)->ArgsProduct({{kRows}, {0, 1}})->Unit(ms);
  RegisterBenchmark("BM_SafeWriteReference", BM_SafeWriteReference)->ArgsProduct({{kRows}, {0, 1}})->Unit(ms);
  RegisterBenchmark("BM_InsertAssignPost", BM_InsertAssignPost)->Arg(kRows)->Unit(us);
  RegisterBenchmark("BM_EditPostRefiles", BM_EditPostRefiles)->Arg(kRows)->Unit(us);
  RegisterBenchmark("BM_Delete", BM_Delete)->Arg(kRows)->Unit(us);
  RegisterBenchmark("BM_LocateNoMatch", BM_LocateNoMatch)->Arg(kRows)->Unit(ms);
  RegisterBenchmark("BM_LocateReferenceLoop", BM_LocateReferenceLoop)->Arg(kRows)->Unit(ms);
  RegisterBenchmark("BM_MoveByOne", BM_MoveByOne)->Arg(kRows);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
