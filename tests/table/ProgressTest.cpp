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
  for (++i; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].first, reports[i - 1].first);
    EXPECT_EQ(reports[i].second, size);
  }
  EXPECT_EQ(reports.back(), Report(size, size));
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
