// Closing writes the table's rows back into the kept packet. When memory runs out
// while that packet is made, the table must close all the same: its observers hear
// the change, and it keeps no packet (no half-written one to open later).
//
// Every heap allocation of this test program goes through the replacement operator
// new below. It fails nothing until armed; armed, it fails the Nth allocation of at
// least g_min_size bytes from then on, once: first only large ones (the packet's
// buffer is what grows with the table), then any, the small ones of telling the
// observers included.
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "FileOpsFixture.h"

namespace {

constexpr std::size_t kLarge = 4096;
std::size_t g_min_size = kLarge;
// -1: allocations never fail; n >= 0: the large allocation after n more fails.
int g_fail_after = -1;
bool g_failed = false;

void* Allocate(std::size_t n, std::size_t align) {
  if (g_fail_after >= 0 && n >= g_min_size) {
    if (g_fail_after == 0) {
      g_fail_after = -1;
      g_failed = true;
      throw std::bad_alloc();
    }
    --g_fail_after;
  }
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n ? n : 1)
                                               : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  return p;
}

void* AllocateOrNull(std::size_t n, std::size_t align) noexcept {
  try {
    return Allocate(n, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t n) { return Allocate(n, kPlain); }
void* operator new[](std::size_t n) { return Allocate(n, kPlain); }
void* operator new(std::size_t n, std::align_val_t a) { return Allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return Allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n, kPlain); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n, kPlain); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateOrNull(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateOrNull(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace tt::fileops {
namespace {

int ActiveChanges(const Recorder& rec) {
  int n = 0;
  for (const Event& e : rec.events) n += e.event == TDataEvent::deActiveChanged;
  return n;
}

// Each large allocation of Close is made to fail in turn, until a Close needs
// fewer than that. A Close that fails leaves the table closed, told, and with
// no packet; one that absorbs the failure keeps the whole table.
TEST_F(FileOps, ACloseWhoseWriteBackFailsStillClosesTellsAndKeepsNoPacket) {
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
  g_min_size = min_size;
  int failed_closes = 0;
  for (int n = 0; n < 1000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of at least " + std::to_string(min_size) +
                 " bytes of the close fails");
    if (!table.Active()) table.LoadFromFile(dir.File("in.xml"));
    ASSERT_TRUE(table.Active());
    ASSERT_FALSE(table.HasKeptPacket());
    rec.events.clear();
    second_rec.events.clear();
    g_failed = false;
    std::string err = Caught([&] {
      g_fail_after = n;
      table.Close();
    });
    g_fail_after = -1;
    EXPECT_FALSE(table.Active());
    EXPECT_EQ(table.State(), S::dsInactive);
    EXPECT_EQ(ActiveChanges(rec), 1);
    EXPECT_EQ(ActiveChanges(second_rec), 1);
    EXPECT_EQ(Caught([&] { table.FieldByName("Name"); }),
              "EDatabaseError|ClientDataSet1: Cannot perform this operation on a closed dataset");
    if (!g_failed) {  // Close made fewer large allocations than n: it went through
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
  EXPECT_FALSE(g_failed) << "Close still fails at the last allocation tried";
  EXPECT_GT(failed_closes, 0);  // the write-back's failure was reached
  }
  g_min_size = kLarge;
  second.SetDataSet(nullptr);
}

}  // namespace
}  // namespace tt::fileops
