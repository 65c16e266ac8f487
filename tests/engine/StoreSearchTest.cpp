// FindFirst reads text columns kept beside the rows: its answers must stay those
// of a plain walk over the rows in index order, for every option, through
// inserts, replaces and deletes made after the columns exist.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/store/StoreImpl.h"

namespace engine {
namespace {

// Checks FindFirst against Walk, a reference search that reads each row through Get and decides
// every term itself. One test loads random rows, switches to an index on the names, then
// alternates a fixed list of searches with batches of random changes, so that each round meets the
// state left by the rounds before. The other does the same comparison once on tiny stores whose
// phones are empty or null. The two constants are field numbers and must follow the order of the
// field lists given to Init, where ID is 0.
constexpr int kName = 1, kPhone = 2;

// Full case folding by ICU directly, rather than through the engine's FoldCase. It can change a
// text's length in characters: "Straße" becomes "strasse", the same as "STRASSE".
std::string Fold(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The first position whose row meets every term, by walking the rows.
std::optional<size_t> Walk(const StoreImpl& store, const std::vector<FindTerm>& terms) {
  for (size_t p = 0; p < store.RecordCount(); ++p) {
    bool all = true;
    for (const FindTerm& t : terms) {
      const Value v = store.Get(p, t.field);
      // A null key matches a null value alone, whatever the options; an empty text is not null.
      // The continue also keeps std::get from being asked for a string that is not there.
      if (IsNull(t.key) || IsNull(v)) {
        all = all && IsNull(t.key) && IsNull(v);
        continue;
      }
      std::string a = std::get<std::string>(v), k = std::get<std::string>(t.key);
      if (t.case_insensitive) a = Fold(a), k = Fold(k);
      // compare clips to the text's end, so a text shorter than the key fails: key "test2" against
      // "tes" compares "tes" with "test2". An empty partial key matches every text that is not
      // null.
      all = all && (t.partial ? a.compare(0, k.size(), k) == 0 : a == k);
    }
    if (all) return p;
  }
  return std::nullopt;
}

TEST(StoreSearch, ColumnsGiveTheAnswersOfAWalkThroughChanges) {
  // Fifteen values over about 300 rows repeat often, so a search usually has many matches and must
  // return the earliest.
  static const char* kValues[] = {"test2", "TEST2", "Test2", "test22", "test", "tes", "", "Телефон", "ТЕЛЕФОН",
                                  "телефон-2", "Straße", "STRASSE", "ǅ", "x", "X"};
  std::mt19937 rng(11);
  auto value = [&]() -> Value {
    if (rng() % 9 == 0) return Value();
    return std::string(kValues[rng() % std::size(kValues)]);
  };
  StoreImpl store;
  ASSERT_TRUE(store.Init({{"ID", FieldType::kInt32, 0, kAutoInc}, {"Name", FieldType::kString, 20, 0},
                          {"Phone", FieldType::kString, 20, 0}},
                         {}, {{"iName", {{kName, false, false}}, false}}, false, 0)
                  .ok());
  for (int r = 0; r < 300; ++r) {
    std::vector<Value> v = {int64_t{r + 1}, value(), value()};
    ASSERT_TRUE(store.AppendLoaded(v, static_cast<size_t>(r + 1)).ok());
  }
  ASSERT_TRUE(store.SwitchIndex("iName").ok());
  std::vector<std::vector<FindTerm>> searches;
  for (const char* k : {"test2", "TEST2", "tes", "телефон", "ТЕЛ", "strasse", "ǆ", "", "nothing"})
    for (bool ci : {false, true})
      for (bool partial : {false, true}) {
        searches.push_back({{kPhone, std::string(k), ci, partial}});
        // Two terms must hold in the same row: the folded name term admits "x" and "X", and the
        // phone term then narrows those.
        searches.push_back({{kName, std::string("x"), true, false}, {kPhone, std::string(k), ci, partial}});
      }
  searches.push_back({{kPhone, Value()}});
  searches.push_back({{kPhone, Value()}, {kName, std::string("X")}});
  for (int round = 0; round < 40; ++round) {
    for (const auto& terms : searches) {
      ASSERT_EQ(store.FindFirst(terms), Walk(store, terms))
          << "round " << round << " key '" << (IsNull(terms.back().key) ? "(null)" : std::get<std::string>(terms.back().key))
          << "' ci " << terms.back().case_insensitive << " partial " << terms.back().partial;
    }
    // Replace and Delete take a remainder by RecordCount, which must not be zero; inserts and
    // deletes are about equally likely, so the count stays near 300.
    for (int k = 0; k < 20; ++k) {
      size_t pos;
      switch (rng() % 3) {
        case 0: ASSERT_TRUE(store.Insert({Value(), value(), value()}, &pos).ok()); break;
        case 1: ASSERT_TRUE(store.Replace(rng() % store.RecordCount(), {Value(), value(), value()}, &pos).ok()); break;
        default: ASSERT_TRUE(store.Delete(rng() % store.RecordCount()).ok()); break;
      }
    }
  }
}

// A column whose every text is empty (or no text at all) keeps no bytes: an empty key
// must still find the empty texts and a non-empty one nothing.
TEST(StoreSearch, EmptyKeysOverAColumnOfEmptyTexts) {
  struct Case {
    const char* what;
    std::vector<Value> phones;
  } cases[] = {
      {"one empty text", {std::string()}},
      {"empty texts", {std::string(), std::string(), std::string()}},
      {"nulls and an empty text", {Value(), std::string(), Value()}},
      {"nulls alone", {Value(), Value()}},
      {"no rows", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreImpl store;
    ASSERT_TRUE(store.Init({{"ID", FieldType::kInt32, 0, kAutoInc}, {"Name", FieldType::kString, 20, 0},
                            {"Phone", FieldType::kString, 20, 0}},
                           {}, {{"iName", {{kName, false, false}}, false}}, false, 0)
                    .ok());
    for (size_t r = 0; r < c.phones.size(); ++r) {
      std::vector<Value> v = {static_cast<int64_t>(r + 1), std::string("n"), c.phones[r]};
      ASSERT_TRUE(store.AppendLoaded(v, r + 1).ok());
    }
    ASSERT_TRUE(store.SwitchIndex("iName").ok());
    // "a" occurs in no phone here, so it must find nothing; "" must pass over nulls to the first
    // empty text.
    for (const char* k : {"", "a"})
      for (bool ci : {false, true})
        for (bool partial : {false, true}) {
          const std::vector<FindTerm> terms = {{kPhone, std::string(k), ci, partial}};
          EXPECT_EQ(store.FindFirst(terms), Walk(store, terms))
              << "key '" << k << "' ci " << ci << " partial " << partial;
        }
  }
}

}  // namespace
}  // namespace engine
