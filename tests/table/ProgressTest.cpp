// What the table reports to its progress observer while it reads, opens and saves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "table/SafeFile.h"
#include "TableFixture.h"

namespace tt {
namespace {

using Report = std::pair<uint64_t, uint64_t>;  // done, total

class Progress : public TableTest {
 protected:
  Progress() {
    table.SetOnProgress([this](uint64_t done, uint64_t total) { reports.emplace_back(done, total); });
  }

  // A contact file of `rows` rows, more than a MiB for a few thousand.
  std::string BigFile(int rows) {
    std::vector<std::pair<std::string, std::string>> contacts;
    for (int i = 0; i < rows; ++i)
      contacts.emplace_back("Name " + std::to_string(rows - i), std::string(20, 'p'));
    std::string path = dir.File("big.xml");
    WriteBytes(path, ContactPacket(contacts));
    return path;
  }

  std::vector<Report> reports;
};

TEST_F(Progress, ALoadReportsTheFileReadInPiecesThenTheOpening) {
  const std::string path = BigFile(50000);
  const uint64_t size = ReadBytes(path).size();
  ASSERT_GT(size, 2u << 20) << "the file should take several pieces";
  table.LoadFromFile(path);
  ASSERT_TRUE(table.Active());

  // The read: from 0 to the size, every step at most one piece, of the file's size.
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), Report(0, size));
  size_t i = 1;
  for (; i < reports.size() && reports[i].first > reports[i - 1].first; ++i) {
    EXPECT_LE(reports[i].first - reports[i - 1].first, uint64_t{1} << 20);
    EXPECT_EQ(reports[i].second, size);
  }
  EXPECT_EQ(reports[i - 1], Report(size, size));
  // Then the engine reads the packet, which is the file's bytes: from 0 up to the
  // whole packet, each step of the same total.
  ASSERT_LT(i + 1, reports.size()) << "the engine's reading is reported";
  EXPECT_EQ(reports[i], Report(0, size));
  for (++i; i < reports.size() && reports[i].second == size; ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
  EXPECT_EQ(reports[i - 1], Report(size, size));
  // Then the records are put in name order (the file has them the other way
  // round): a rising count of the sort's work, of one estimate, up to it.
  ASSERT_LT(i + 2, reports.size()) << "the ordering is reported";
  const uint64_t order_total = reports[i].second;
  for (++i; i < reports.size(); ++i) {
    EXPECT_GT(reports[i].first, reports[i - 1].first);
    EXPECT_EQ(reports[i].second, order_total);
  }
  EXPECT_EQ(reports.back(), Report(order_total, order_total));
}

// A load stopped by the cancel query in each of its steps: the silent EAbort, the
// table as a refused file leaves it (closed, the earlier contents kept) and the
// file untouched. Saves and opens of the kept contents are not stopped.
TEST_F(Progress, ALoadStopsWhenAskedInEachStepAndKeepsTheEarlierContents) {
  const std::string path = BigFile(50000);
  const std::string bytes = ReadBytes(path);
  std::vector<TProgressPhase> phases;
  table.SetOnPhase([&](TProgressPhase p) { phases.push_back(p); });
  table.LoadFromFile(path);
  EXPECT_EQ(phases, (std::vector<TProgressPhase>{TProgressPhase::ppReadFile, TProgressPhase::ppReadRecords,
                                                 TProgressPhase::ppOrderRecords}));
  struct Case {
    const char* what;
    TProgressPhase phase;
  } cases[] = {
      {"reading the file", TProgressPhase::ppReadFile},
      {"reading the records", TProgressPhase::ppReadRecords},
      {"ordering the records", TProgressPhase::ppOrderRecords},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadContacts({{"earlier", "1"}});
    phases.clear();
    int asked = 0;
    table.SetOnCancelQuery([&] { return !phases.empty() && phases.back() == c.phase && ++asked >= 2; });
    EXPECT_EQ(Caught([&] { table.LoadFromFile(path); }), "EAbort|Operation aborted");
    EXPECT_EQ(asked, 2) << "asked again after it said stop";
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), c.phase);
    EXPECT_FALSE(table.Active());
    table.SetOnCancelQuery(nullptr);
    table.Open();
    EXPECT_EQ(Rows(), std::vector<std::string>{"1|earlier|1"});
    EXPECT_EQ(ReadBytes(path), bytes);
  }
  table.SetOnCancelQuery([] { return true; });
  phases.clear();
  table.SaveToFile(dir.File("out.xml"), 1);
  table.Close();
  table.Open();
  EXPECT_EQ(Rows(), std::vector<std::string>{"1|earlier|1"});
  EXPECT_EQ(phases, (std::vector<TProgressPhase>{TProgressPhase::ppWriteFile, TProgressPhase::ppReadRecords,
                                                 TProgressPhase::ppOrderRecords}));
}

TEST_F(Progress, ASaveReportsTheRowsWrittenOfTheRowCount) {
  BigFile(50000);
  table.LoadFromFile(dir.File("big.xml"));
  for (int format : {0, 1, 2}) {
    SCOPED_TRACE(format);
    reports.clear();
    table.SaveToFile(dir.File("out" + std::to_string(format)), format);
    ASSERT_GE(reports.size(), 2u);
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].second, 50000u);
      if (i > 0) {
        EXPECT_GT(reports[i].first, reports[i - 1].first);
      }
    }
    EXPECT_EQ(reports.back(), Report(50000, 50000));
  }
}

TEST_F(Progress, OpeningTheKeptContentsReportsTheirStartAndFailuresReportNothingMore) {
  LoadContacts({{"Ann", "1"}});
  table.Close();
  reports.clear();
  table.SetActive(true);
  // The start, then the engine's reading of the kept packet to its end.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().first, 0u);
  EXPECT_GT(reports.front().second, 0u);
  EXPECT_EQ(reports.back(), Report(reports.front().second, reports.front().second));

  // A file that cannot be opened is not read at all.
  reports.clear();
  EXPECT_NE(Caught([&] { table.LoadFromFile(dir.File("missing.xml")); }), "");
  EXPECT_TRUE(reports.empty());

  // No kept contents: nothing to report before the error.
  TClientDataSet fresh("ClientDataSet1");
  DefineContactTable(fresh);
  fresh.SetOnProgress([this](uint64_t done, uint64_t total) { reports.emplace_back(done, total); });
  EXPECT_NE(Caught([&] { fresh.SetActive(true); }), "");
  EXPECT_TRUE(reports.empty());
}

TEST_F(Progress, ARemovedObserverHearsNothing) {
  const std::string path = BigFile(100);
  table.SetOnProgress(nullptr);
  table.LoadFromFile(path);
  table.SaveToFile(dir.File("out.xml"), 1);
  EXPECT_TRUE(reports.empty());
}

TEST(ReadFileProgress, AFileThatReportsNoSizeNeverShowsLessTotalThanDone) {
  // Files of /proc report 0 bytes and are read to their end all the same.
  std::string bytes;
  bool no_memory = false;
  std::vector<Report> seen;
  ASSERT_EQ(safefile::ReadFile("/proc/self/maps", &bytes, &no_memory,
                               [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); }),
            0);
  ASSERT_FALSE(bytes.empty());
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), Report(0, 0));
  for (const auto& [done, total] : seen) EXPECT_GE(total, done);
  EXPECT_EQ(seen.back().first, bytes.size());
}

}  // namespace
}  // namespace tt
