// Closing writes the table's rows back into the kept packet. When memory runs out
// while that packet is made, the table must close all the same: its observers hear
// the change, and it keeps no packet (no half-written one to open later).
//
// Every heap allocation of this test program goes through the replacement operator
// new of support/FailingNew.h, told to fail the Nth allocation of Close: first of
// large ones only (the packet's buffer is what grows with the table), then of any
// size, the small ones of telling the observers included.
#include <string>
#include <utility>
#include <vector>

#include "FileOpsFixture.h"
#include "support/FailingNew.h"

namespace tt::fileops {
namespace {

constexpr std::size_t kLarge = 4096;

int ActiveChanges(const Recorder& rec) {
  int n = 0;
  for (const Event& e : rec.events) n += e.event == TDataEvent::deActiveChanged;
  return n;
}

// Each allocation of Close (the large ones, then those of any size) is made to fail
// in turn, until a Close needs fewer than that. A Close that fails leaves the table
// closed, told, and with no packet; one that absorbs the failure keeps the whole
// table.
TEST_F(FileOps, ACloseWhoseWriteBackFailsStillClosesTellsAndKeepsNoPacket) {
  FAILING_NEW_OR_SKIP();
  std::vector<std::pair<std::string, std::string>> contacts;
  for (int i = 0; i < 3000; ++i) contacts.emplace_back("Name " + std::to_string(i), std::to_string(100000 + i));
  LoadContacts(contacts);
  const std::vector<std::string> rows = Rows();
  TDataSource second;  // a second observer of the same table
  Recorder second_rec;
  second.SetDataSet(&table);
  second.AddObserver(&second_rec);
  rec.events.reserve(64);  // the observers' own records need no memory while they are told
  second_rec.events.reserve(64);
  for (std::size_t min_size : {kLarge, std::size_t{1}}) {
  failingnew::min_size = min_size;
  int failed_closes = 0;
  for (int n = 0; n < 1000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of at least " + std::to_string(min_size) +
                 " bytes of the close fails");
    if (!table.Active()) table.LoadFromFile(dir.File("in.xml"));
    ASSERT_TRUE(table.Active());
    ASSERT_FALSE(table.HasKeptPacket());
    rec.events.clear();
    second_rec.events.clear();
    failingnew::failed = false;
    std::string err = Caught([&] {
      failingnew::fail_after = n;
      table.Close();
    });
    failingnew::fail_after = -1;
    EXPECT_FALSE(table.Active());
    EXPECT_EQ(table.State(), S::dsInactive);
    EXPECT_EQ(ActiveChanges(rec), 1);
    EXPECT_EQ(ActiveChanges(second_rec), 1);
    EXPECT_EQ(Caught([&] { table.FieldByName("Name"); }),
              "EDatabaseError|ClientDataSet1: Cannot perform this operation on a closed dataset");
    if (!failingnew::failed) {  // Close made fewer large allocations than n: it went through
      EXPECT_EQ(err, "");
      ASSERT_TRUE(table.HasKeptPacket());
      table.Open();
      EXPECT_EQ(Rows(), rows);
      break;
    }
    if (err.empty()) {  // the failure was absorbed: the packet is whole
      ASSERT_TRUE(table.HasKeptPacket());
      table.Open();
      EXPECT_EQ(Rows(), rows);
      continue;
    }
    ++failed_closes;
    EXPECT_FALSE(table.HasKeptPacket()) << err;
    EXPECT_EQ(Caught([&] { table.Open(); }), kMissing);
    EXPECT_FALSE(table.Active());
  }
  EXPECT_FALSE(failingnew::failed) << "Close still fails at the last allocation tried";
  EXPECT_GT(failed_closes, 0);  // the write-back's failure was reached
  }
  failingnew::min_size = 0;
  second.SetDataSet(nullptr);
}

}  // namespace
}  // namespace tt::fileops
