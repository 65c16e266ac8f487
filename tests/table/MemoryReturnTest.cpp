// Memory that comes back: reopening a large file again and again, and closing it,
// leaves the process's resident memory at about one table's worth, not one more
// for every load that freed its blocks to a heap that kept them.
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "TableFixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define CONTACTS_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define CONTACTS_OWN_ALLOCATOR 1
#endif
#endif

namespace tt {
namespace {

// Resident memory of this process, in bytes.
uint64_t Resident() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

class MemoryReturn : public TableTest {};

TEST_F(MemoryReturn, ReopeningAndClosingKeepAboutOneTablesWorth) {
#ifdef CONTACTS_OWN_ALLOCATOR
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine";
#endif
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 300000; ++i)
    rows.emplace_back("Contact " + std::to_string(int64_t{i} * 7919 % 300000), std::to_string(1000000 + i));
  WriteBytes(dir.File("big.xml"), ContactPacket(rows));
  rows.clear();
  rows.shrink_to_fit();
  table.LoadFromFile(dir.File("big.xml"));
  const uint64_t first = Resident();
  uint64_t most = 0;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("reopen " + std::to_string(i + 1));
    table.LoadFromFile(dir.File("big.xml"));
    ASSERT_EQ(table.RecordCount(), 300000);
    const uint64_t now = Resident();
    most = std::max(most, now);
    EXPECT_LE(now, first + first * 3 / 10) << "first open: " << (first >> 20) << " MiB";
  }
  table.Close();
  const uint64_t closed = Resident();
  EXPECT_LE(closed, first + first * 3 / 10) << "after Close; first open: " << (first >> 20) << " MiB";
  // The figures, in the test's XML report (--gtest_output=xml).
  RecordProperty("first_open_kib", std::to_string(first >> 10));
  RecordProperty("most_after_reopen_kib", std::to_string(most >> 10));
  RecordProperty("after_close_kib", std::to_string(closed >> 10));
}

}  // namespace
}  // namespace tt
