// The grid over a large table reads only what it shows: a repaint and the moves of
// the keyboard (Down, Page Down, End) read the values of the shown rows, plus a
// few, never the whole table.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "GridFixture.h"
#include "engine/Engine.h"
#include "support/ForwardingStore.h"

namespace gridtest {
namespace {

// The real store, with every value read counted: how many reads, of which rows.
class CountingStore : public testsupport::ForwardingStore {
 public:
  explicit CountingStore(std::unique_ptr<engine::Store> inner) : ForwardingStore(std::move(inner)) {}

  engine::Value Get(size_t pos, int field) const override {
    ++reads;
    rows.insert(pos);
    return ForwardingStore::Get(pos, field);
  }

  void Reset() {
    reads = 0;
    rows.clear();
  }
  mutable size_t reads = 0;
  mutable std::set<size_t> rows;
};

// The contact layout over a CountingStore.
class CountingTable : public WrappedContactTable<CountingStore> {
 protected:
  std::unique_ptr<CountingStore> Wrap(std::unique_ptr<engine::Store> inner) override {
    return std::make_unique<CountingStore>(std::move(inner));
  }
};

constexpr int kRows = 100000;
// Rows a move may read beyond the shown ones (the row it leaves, one asked ahead).
constexpr size_t kSlack = 2;

class GridReads : public GridFixture {};

TEST_F(GridReads, ARepaintAndEachMoveReadOnlyTheShownRowsOfALargeTable) {
  CountingTable big;
  big.packet = ContactPacket(Numbered(kRows));
  source.SetDataSet(&big);
  big.Open();
  ASSERT_EQ(big.RecordCount(), kRows);
  const size_t shown = static_cast<size_t>(big.ShownCount());
  ASSERT_GT(shown, 1u);
  ASSERT_LT(shown, 100u);
  const size_t fields = 3;
  grid->repaint();
  QCoreApplication::processEvents();

  struct Case {
    const char* what;
    std::function<void()> act;
    int rec_no;  // the current record afterwards
  } cases[] = {
      {"repaint", [] {}, 1},
      {"Down", [&] { Key(Qt::Key_Down); }, 2},
      {"Page Down", [&] { Key(Qt::Key_PageDown); }, 2 + static_cast<int>(shown)},
      {"End", [&] { Key(Qt::Key_End); }, kRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    big.store->Reset();
    c.act();
    grid->repaint();
    QCoreApplication::processEvents();
    EXPECT_EQ(big.RecNo(), c.rec_no);
    // Something was read: the shown rows were painted from the store.
    EXPECT_GE(big.store->rows.size(), shown);
    EXPECT_LE(big.store->rows.size(), shown + kSlack);
    // Each shown value read a few times at most, not once per row of the table.
    EXPECT_LE(big.store->reads, (shown + kSlack) * fields * 2);
    // Only rows about the current one.
    const size_t cur = static_cast<size_t>(big.RecNo() - 1);
    EXPECT_LE(*big.store->rows.rbegin(), cur + shown + kSlack);
    EXPECT_GE(*big.store->rows.begin() + shown + kSlack, cur);
  }
  source.SetDataSet(&table);
}

}  // namespace
}  // namespace gridtest
