// Insert and Replace when memory runs out: every heap allocation of this program
// goes through the replacement operator new below, which can be told to fail
// the Nth allocation from now. Each call is driven to failure at each of its
// allocations in turn; after a failure the store must hold exactly what it held
// before (no row lost, none half-changed) and stay usable. LeakSanitizer, which
// the sanitizer build runs, shows that nothing a failed call made is left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/store/StoreImpl.h"
#include "support/FailingNew.h"

// Allocations of any size fail when told to.
using failingnew::fail_after;

namespace engine {
namespace {

using Rows = std::vector<std::vector<Value>>;

Rows Contents(const StoreImpl& s) {
  Rows out(s.RecordCount());
  for (size_t r = 0; r < out.size(); ++r)
    for (size_t f = 0; f < s.Fields().size(); ++f) out[r].push_back(s.Get(r, static_cast<int>(f)));
  return out;
}

// `rows` rows with long, varied names and a search column made. With `full_end`
// the last block of the row sequence is then filled to its limit (1024 rows),
// so that a row filed at the end splits it.
std::unique_ptr<StoreImpl> MakeStore(int rows, bool unique, bool full_end) {
  auto s = std::make_unique<StoreImpl>();
  EXPECT_TRUE(s->Init({{"ID", FieldType::kInt32, 0, kAutoInc}, {"Name", FieldType::kString, 200, 0},
                       {"Phone", FieldType::kString, 20, 0}},
                      {}, {{"iName", {{1, false, false}}, unique}}, false, 0)
                  .ok());
  for (int r = 0; r < rows; ++r) {
    std::vector<Value> v = {int64_t{r + 1}, std::string(150, 'a') + std::to_string(r * 7919 % 100003),
                            std::string("p") + std::to_string(r)};
    EXPECT_TRUE(s->AppendLoaded(v, static_cast<size_t>(r + 1)).ok());
  }
  EXPECT_TRUE(s->SwitchIndex("iName").ok());
  // The first search walks the rows; the second makes the column.
  for (int k = 0; k < 2; ++k) EXPECT_FALSE(s->FindFirst({{2, std::string("none"), true, false}}).has_value());
  if (full_end) {
    // 1024 rows were cut into blocks of 512; the last takes 512 more.
    for (int r = 0; r < 512; ++r) {
      size_t pos;
      EXPECT_TRUE(s->Insert({Value(), "b" + std::to_string(100000 + r), std::string("q")}, &pos).ok());
    }
  }
  return s;
}

// Runs `change` on a fresh store with its Nth allocation failing, for N = 0, 1,
// ... until a run needs no more allocations than N. A failure that reaches the
// caller must leave the store as it was; one that the store absorbs (a search
// column drops itself) must leave it as the change without failure does. Either
// way searches still answer as before. Returns how many allocations the change
// made. The change's values are made before the failures are armed.
template <class Change>
int FailEachAllocation(int rows, bool unique, bool full_end, const std::vector<Value>& values, Change change) {
  std::unique_ptr<StoreImpl> reference = MakeStore(rows, unique, full_end);
  const Rows before = Contents(*reference);
  EXPECT_TRUE(change(*reference, values).ok());
  const Rows after = Contents(*reference);
  const std::vector<FindTerm> search = {{2, std::string("NEW"), true, false}};
  for (int n = 0;; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    std::unique_ptr<StoreImpl> store = MakeStore(rows, unique, full_end);
    std::vector<Value> args = values;
    failingnew::failed = false;
    fail_after = n;
    bool threw = false;
    Status st;
    try {
      st = change(*store, std::move(args));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    fail_after = -1;
    if (!failingnew::failed) {
      EXPECT_TRUE(st.ok()) << st.message();
      return n;
    }
    if (threw) {
      EXPECT_EQ(Contents(*store), before) << "allocation " << n;
      // Still usable: the same change goes through now.
      EXPECT_TRUE(change(*store, values).ok()) << "allocation " << n;
    } else {
      EXPECT_TRUE(st.ok()) << "allocation " << n << ": " << st.message();
    }
    EXPECT_EQ(Contents(*store), after) << "allocation " << n;
    EXPECT_EQ(store->FindFirst(search), reference->FindFirst(search)) << "allocation " << n;
    if (::testing::Test::HasFailure()) return -1;
  }
}

struct Case {
  const char* what;
  int rows;
  bool unique;
  bool full_end;
};
const Case kCases[] = {
    {"small", 10, false, false},
    {"a block grows", 1024, false, false},
    {"a block splits", 1024, false, true},
    {"unique, a block splits", 1024, true, true},
};

TEST(StoreAllocFailure, InsertLeavesTheStoreWholeAtEveryFailedAllocation) {
  FAILING_NEW_OR_SKIP();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Filed at the end of the order.
    const std::vector<Value> values = {Value(), std::string("c"), std::string("New")};
    const int made = FailEachAllocation(c.rows, c.unique, c.full_end, values, [](StoreImpl& s, std::vector<Value> v) {
      size_t pos;
      return s.Insert(std::move(v), &pos);
    });
    EXPECT_GT(made, 0) << c.what;  // the failures were really exercised
  }
}

TEST(StoreAllocFailure, ReplaceLeavesTheOldRowOrTheNewOneAtEveryFailedAllocation) {
  FAILING_NEW_OR_SKIP();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The middle row moves to the end of the order, with a longer name.
    const std::vector<Value> values = {Value(), std::string(199, 'z'), std::string("new")};
    const int made = FailEachAllocation(c.rows, c.unique, c.full_end, values, [](StoreImpl& s, std::vector<Value> v) {
      size_t pos;
      return s.Replace(s.RecordCount() / 2, std::move(v), &pos);
    });
    EXPECT_GT(made, 0) << c.what;
  }
}

// An index switch, grouping the rows by their texts or sorting them, and an index
// made: at each failed allocation the rows stay in the order they had, no index is
// left half made, and the same call then goes through. On one thread, so that the
// allocations come in one order.
TEST(StoreAllocFailure, AnIndexSwitchKeepsTheOrderItHadAtEveryFailedAllocation) {
  FAILING_NEW_OR_SKIP();
  // 3,000 rows in packet order, names repeating, the index on them not active.
  auto make = [](size_t texts_from) {
    StoreOptions options;
    options.cores = 1;
    options.order_by_texts_from = texts_from;
    auto s = std::make_unique<StoreImpl>(options);
    EXPECT_TRUE(s->Init({{"ID", FieldType::kInt32, 0, kAutoInc}, {"Name", FieldType::kString, 40, 0},
                         {"Phone", FieldType::kString, 20, 0}},
                        {}, {{"iName", {{1, false, false}}, false}}, false, 0)
                    .ok());
    for (int r = 0; r < 3000; ++r) {
      std::vector<Value> v = {int64_t{r + 1}, "Name " + std::to_string(r * 7919 % 300), std::string("p")};
      EXPECT_TRUE(s->AppendLoaded(v, static_cast<size_t>(r + 1)).ok());
    }
    return s;
  };
  struct Call {
    const char* what;
    Status (*call)(StoreImpl&);
  } calls[] = {
      {"switch", [](StoreImpl& s) { return s.SwitchIndex("iName"); }},
      {"new index", [](StoreImpl& s) { return s.CreateIndex({"iPhone", {{2, false, false}, {1, true, false}}, false}); }},
  };
  for (size_t texts_from : {size_t{2}, size_t{1} << 40})
  for (const Call& c : calls) {
    SCOPED_TRACE(std::string(c.what) + (texts_from == 2 ? ", grouped" : ", sorted"));
    const Rows before = Contents(*make(texts_from));
    int n = 0;
    for (;; ++n) {
      std::unique_ptr<StoreImpl> s = make(texts_from);
      failingnew::failed = false;
      fail_after = n;
      bool threw = false;
      Status st;
      try {
        st = c.call(*s);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      fail_after = -1;
      if (!failingnew::failed) break;
      ASSERT_TRUE(threw) << "allocation " << n << ": " << st.message();
      ASSERT_EQ(s->ActiveIndex(), "") << "allocation " << n;
      ASSERT_EQ(s->Indexes().size(), 1u) << "allocation " << n;
      ASSERT_EQ(Contents(*s), before) << "allocation " << n;
      ASSERT_TRUE(c.call(*s).ok()) << "allocation " << n;
    }
    EXPECT_GT(n, 3) << "the failures were really exercised";
  }
}

}  // namespace
}  // namespace engine
