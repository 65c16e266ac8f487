// TDataSource and TDataSet detach from each other when either goes first: a
// dataset destroyed leaves its sources following nothing, and a source destroyed
// is never told again (ASan sees any late call).
#include <memory>

#include "TableFixture.h"

namespace tt {
namespace {

TEST(DataSourceLifetime, ADestroyedDatasetLeavesItsSourcesFollowingNothing) {
  Recorder rec;
  TDataSource a, b;
  {
    auto ds = std::make_unique<TClientDataSet>("Gone");
    DefineContactTable(*ds);
    a.SetDataSet(ds.get());
    b.SetDataSet(ds.get());
    a.AddObserver(&rec);
  }
  EXPECT_EQ(a.DataSet(), nullptr);
  EXPECT_EQ(b.DataSet(), nullptr);
  a.SetDataSet(nullptr);  // detaching again touches nothing
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(TableTest, ADestroyedSourceIsNeverToldAgainAndTheOthersStillAre) {
  Recorder gone_rec;
  auto gone = std::make_unique<TDataSource>();
  gone->SetDataSet(&table);
  gone->AddObserver(&gone_rec);
  gone.reset();
  LoadContacts({{"a", "1"}});
  table.Close();
  EXPECT_TRUE(gone_rec.events.empty());
  ASSERT_GE(rec.events.size(), 2u);  // the fixture's own source heard the open and the close
  EXPECT_EQ(rec.events.back().event, TDataEvent::deActiveChanged);
}

}  // namespace
}  // namespace tt
