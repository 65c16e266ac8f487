// The record grid at 10, 10^3 and 10^6 records: a key, a click, a scroll bar step
// and a wheel notch, each followed by painting the whole grid as the window would.
// The grid reads only the rows it shows, so every figure should stay flat from 10
// to 10^6 records. The reference paints a plain widget of the same size with the
// same font, so results read as ratios to the cost of any repaint.
//
// Runs on Qt's offscreen platform; the table files live in a temporary folder
// removed at exit.
#include <benchmark/benchmark.h>

#include <cstdlib>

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

#define SIZES Arg(10)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_GridKey)->SIZES;
BENCHMARK(BM_GridPageKey)->SIZES;
BENCHMARK(BM_GridClick)->SIZES;
BENCHMARK(BM_GridScrollStep)->SIZES;
BENCHMARK(BM_GridWheel)->SIZES;
BENCHMARK(BM_PlainRowsReference)->Unit(benchmark::kMicrosecond);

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
