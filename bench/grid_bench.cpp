// The record grid at 10, 10^3 and 10^6 records: a key, a click, a scroll bar step
// and a wheel notch, each followed by painting the whole grid as the window would.
// The grid reads only the rows it shows, so every figure should stay flat from 10
// to 10^6 records. The reference paints a plain widget of the same size with the
// same font, so results read as ratios to the cost of any repaint.
//
// BM_OpenInWindow: what the window adds to an open. LoadFromFile of a table of n
// rows into a window's table, shown by its grid, with the busy feedback the window
// gives every command (progress, the step's name, the cancel query) and the
// window's queued events handled until it has painted; against LoadFromFile of the
// same file into a table alone. The two are taken in turn, `rounds` times, and
// reported as medians of wall time, user and system time (the process's: an open
// works on two threads) and of the rounds' ratios (window_vs_table_*).
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise (xcb, for
// the real window in an X server); the table files live in a temporary folder
// removed at exit.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <map>
#include <memory>
#include <string>

#include "BenchData.h"
#include "table/ClientDataSet.h"
#include "table/ContactTable.h"
#include "ui/Application.h"
#include "ui/BusyFeedback.h"
#include "ui/DBGrid.h"

namespace {

QFont WindowFont() {
  QFont f("Liberation Sans");
  f.setPixelSize(11);
  return f;
}

// One open table of n records with its grid, the current record in the middle.
struct Fixture {
  explicit Fixture(size_t n) {
    static QTemporaryDir dir;
    std::string path = dir.filePath(QString("t%1.xml").arg(n)).toStdString();
    benchdata::WriteFile(path, benchdata::ContactPacket(benchdata::Contacts(n)));
    DefineContactTable(table);
    source.SetDataSet(&table);
    window.setFont(WindowFont());
    grid = new TDBGrid(&window);
    grid->setGeometry(0, 0, 617, 153);
    grid->SetDataSource(&source);
    window.resize(626, 160);
    window.show();
    table.LoadFromFile(path);
    table.SetRecNo(table.RecordCount() / 2);
    grid->setFocus();
  }
  ~Fixture() {
    delete grid;
    source.SetDataSet(nullptr);
  }
  void Paint() { grid->render(&image); }

  TClientDataSet table{"ClientDataSet1"};
  TDataSource source;
  QWidget window;
  TDBGrid* grid = nullptr;
  QImage image{617, 153, QImage::Format_ARGB32_Premultiplied};
};

// Dropped before the application object goes.
std::map<size_t, std::unique_ptr<Fixture>> fixtures;

Fixture& FixtureOf(size_t n) {
  auto& f = fixtures[n];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

void SendKey(QWidget* w, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
}

// Down and Up in turn, each followed by a repaint.
void BM_GridKey(benchmark::State& state) {
  Fixture& f = FixtureOf(static_cast<size_t>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    SendKey(f.grid, (i++ & 1) ? Qt::Key_Up : Qt::Key_Down);
    f.Paint();
  }
  state.SetItemsProcessed(state.iterations());
}

// PgDn and PgUp in turn: the shown rows are all read again each time.
void BM_GridPageKey(benchmark::State& state) {
  Fixture& f = FixtureOf(static_cast<size_t>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    SendKey(f.grid, (i++ & 1) ? Qt::Key_PageUp : Qt::Key_PageDown);
    f.Paint();
  }
  state.SetItemsProcessed(state.iterations());
}

// A press on the second row and on the sixth in turn.
void BM_GridClick(benchmark::State& state) {
  Fixture& f = FixtureOf(static_cast<size_t>(state.range(0)));
  QPoint rows[2] = {f.grid->CellRect(1, 1).center(), f.grid->CellRect(1, 5).center()};
  int i = 0;
  for (auto _ : state) {
    QPoint p = rows[i++ & 1];
    QMouseEvent press(QEvent::MouseButtonPress, p, f.grid->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(f.grid, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, p, f.grid->mapToGlobal(p), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(f.grid, &release);
    f.Paint();
  }
  state.SetItemsProcessed(state.iterations());
}

// The vertical bar's arrows, down and up in turn.
void BM_GridScrollStep(benchmark::State& state) {
  Fixture& f = FixtureOf(static_cast<size_t>(state.range(0)));
  QScrollBar* bar = f.grid->VerticalScrollBar();
  int i = 0;
  for (auto _ : state) {
    bar->triggerAction((i++ & 1) ? QAbstractSlider::SliderSingleStepSub : QAbstractSlider::SliderSingleStepAdd);
    f.Paint();
  }
  state.SetItemsProcessed(state.iterations());
}

// A wheel notch down and one up in turn.
void BM_GridWheel(benchmark::State& state) {
  Fixture& f = FixtureOf(static_cast<size_t>(state.range(0)));
  QPoint p = f.grid->CellRect(1, 1).center();
  int i = 0;
  for (auto _ : state) {
    QWheelEvent e(p, f.grid->mapToGlobal(p), QPoint(), QPoint(0, (i++ & 1) ? 120 : -120), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(f.grid, &e);
    f.Paint();
  }
  state.SetItemsProcessed(state.iterations());
}

// Reference: a widget of the grid's size painting 8 rows of 3 texts, no table.
class PlainRows : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 3; ++c)
        p.drawText(QRect(12 + c * 126, 2 + r * 18, 122, 17), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Contact %1").arg(r * 3 + c));
  }
};

void BM_PlainRowsReference(benchmark::State& state) {
  PlainRows w;
  w.setFont(WindowFont());
  w.resize(617, 153);
  QImage image(617, 153, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) w.render(&image);
  state.SetItemsProcessed(state.iterations());
}

// Wall, user and system time of the process, in seconds.
struct Times {
  double wall, user, sys;
};
Times Now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
          secs(ru.ru_utime), secs(ru.ru_stime)};
}
Times Since(const Times& start) {
  const Times t = Now();
  return {t.wall - start.wall, t.user - start.user, t.sys - start.sys};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Handles the window's queued events until none are left (paints included).
void Settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }
}

// range(0): rows; range(1): rounds (see the top of this file).
void BM_OpenInWindow(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  static QTemporaryDir dir;
  const std::string path = dir.filePath(QString("open%1.xml").arg(n)).toStdString();
  benchdata::WriteFile(path, benchdata::ContactPacket(benchdata::Contacts(n)));
  TClientDataSet table("ClientDataSet1");
  DefineContactTable(table);
  TDataSource source;
  source.SetDataSet(&table);
  QWidget window;
  window.setFont(WindowFont());
  auto* grid = new TDBGrid(&window);
  grid->setGeometry(8, 8, 617, 153);
  grid->SetDataSource(&source);
  window.resize(642, 247);
  window.show();
  Settle();
  for (auto _ : state) {
    std::vector<double> wall[2], user[2], sys[2];
    auto add = [&](int k, const Times& t) {
      wall[k].push_back(t.wall);
      user[k].push_back(t.user);
      sys[k].push_back(t.sys);
    };
    for (int64_t round = 0; round < state.range(1); ++round) {
      {
        TClientDataSet alone("ClientDataSet1");
        DefineContactTable(alone);
        const Times start = Now();
        alone.LoadFromFile(path);
        add(0, Since(start));
      }
      table.Close();
      Settle();
      const Times start = Now();
      {
        TBusyFeedback busy(&window);
        table.SetOnProgress([&busy](uint64_t done, uint64_t total) { busy.Step(done, total); });
        table.SetOnPhase([&busy](TProgressPhase phase) { busy.Phase(TBusyFeedback::PhaseText(phase)); });
        table.SetOnCancelQuery([&busy] { return busy.Cancelled(); });
        table.LoadFromFile(path);
        table.SetOnProgress(nullptr);
        table.SetOnPhase(nullptr);
        table.SetOnCancelQuery(nullptr);
      }
      Settle();
      add(1, Since(start));
    }
    state.SetIterationTime(Median(wall[1]));
    const char* names[2] = {"table", "window"};
    for (int k = 0; k < 2; ++k) {
      state.counters[std::string(names[k]) + "_wall_s"] = Median(wall[k]);
      state.counters[std::string(names[k]) + "_user_s"] = Median(user[k]);
      state.counters[std::string(names[k]) + "_sys_s"] = Median(sys[k]);
    }
    auto ratio = [&](const char* what, const std::vector<double>* of) {
      std::vector<double> r;
      for (size_t i = 0; i < of[0].size(); ++i) r.push_back(of[1][i] / std::max(of[0][i], 1e-3));
      state.counters[std::string("window_vs_table_") + what] = Median(r);
    };
    ratio("wall", wall);
    ratio("user", user);
    ratio("sys", sys);
    std::vector<double> cpu[2];
    for (int k = 0; k < 2; ++k)
      for (size_t i = 0; i < user[k].size(); ++i) cpu[k].push_back(user[k][i] + sys[k][i]);
    ratio("cpu", cpu);
  }
  delete grid;
  source.SetDataSet(nullptr);
}

#define SIZES Arg(10)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_GridKey)->SIZES;
BENCHMARK(BM_GridPageKey)->SIZES;
BENCHMARK(BM_GridClick)->SIZES;
BENCHMARK(BM_GridScrollStep)->SIZES;
BENCHMARK(BM_GridWheel)->SIZES;
BENCHMARK(BM_PlainRowsReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenInWindow)
    ->ArgsProduct({{100000, 1000000}, {5}})
    ->ArgNames({"rows", "rounds"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// With CONTACTS_BENCH_LARGE set, the moves also run at 10^7 rows (a few GB of memory).
[[maybe_unused]] const bool kLargeRegistered = [] {
  if (!std::getenv("CONTACTS_BENCH_LARGE")) return false;
  constexpr int64_t kRows = 10000000;
  const auto us = benchmark::kMicrosecond;
  benchmark::RegisterBenchmark("BM_GridKey", BM_GridKey)->Arg(kRows)->Unit(us);
  benchmark::RegisterBenchmark("BM_GridPageKey", BM_GridPageKey)->Arg(kRows)->Unit(us);
  benchmark::RegisterBenchmark("BM_GridClick", BM_GridClick)->Arg(kRows)->Unit(us);
  benchmark::RegisterBenchmark("BM_GridScrollStep", BM_GridScrollStep)->Arg(kRows)->Unit(us);
  benchmark::RegisterBenchmark("BM_GridWheel", BM_GridWheel)->Arg(kRows)->Unit(us);
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixtures.clear();
  return 0;
}
