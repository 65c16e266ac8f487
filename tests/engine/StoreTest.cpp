// The row store: index order, positions after each change, auto-increment
// values, value checks, indexes by name, read-only data and search.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/store/StoreImpl.h"
#include "engine/util/Collation.h"

namespace engine {
namespace {

constexpr int kId = 0, kName = 1, kPhone = 2;

// The program's own layout with the index "iName" active, filled with `rows`
// (ID, Name, Phone) in packet order; the store made with `options_`.
class ContactStore : public ::testing::Test {
 protected:
  void Fill(const std::vector<std::vector<Value>>& rows, bool read_only = false, int64_t next_autoinc = 0) {
    store_ = std::make_unique<StoreImpl>(options_);
    Status s = store_->Init({{"ID", FieldType::kInt32, 0, kReadOnly | kAutoInc},
                             {"Name", FieldType::kString, 20, 0},
                             {"Phone", FieldType::kString, 20, 0}},
                            {}, {{"iName", {{kName, false, false}}, false}}, read_only, next_autoinc);
    ASSERT_TRUE(s.ok()) << s.message();
    for (size_t r = 0; r < rows.size(); ++r) {
      std::vector<Value> v = rows[r];
      s = store_->AppendLoaded(v, r + 1);
      ASSERT_TRUE(s.ok()) << s.message();
    }
    ASSERT_TRUE(store_->SwitchIndex("iName").ok());
  }

  size_t Insert(const std::string& name, const std::string& phone) {
    size_t pos = 99999;
    Status s = store_->Insert({Value(), name, phone}, &pos);
    EXPECT_TRUE(s.ok()) << s.message();
    return pos;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (size_t r = 0; r < store_->RecordCount(); ++r) {
      Value v = store_->Get(r, kName);
      out.push_back(IsNull(v) ? "(null)" : std::get<std::string>(v));
    }
    return out;
  }
  int64_t IdAt(size_t pos) const { return std::get<int64_t>(store_->Get(pos, kId)); }

  StoreOptions options_;
  std::unique_ptr<StoreImpl> store_;
};

TEST_F(ContactStore, NamesSortByCollationWithCaseSignificantAndTiesInArrivalOrder) {
  Fill({{int64_t{1}, std::string("Яна"), std::string("1")},
        {int64_t{2}, std::string("Boris"), std::string("2")},
        {int64_t{3}, std::string("Anna"), std::string("3")},
        {int64_t{4}, Value(), std::string("4")},
        {int64_t{5}, std::string("иван"), std::string("5")},
        {int64_t{6}, std::string("anna"), std::string("6")},
        {int64_t{7}, std::string("Иван"), std::string("7")},
        {int64_t{8}, std::string(""), std::string("8")},
        {int64_t{9}, std::string("Anna"), std::string("9")}});
  EXPECT_EQ(Names(), (std::vector<std::string>{"(null)", "", "anna", "Anna", "Anna", "Boris", "иван", "Иван", "Яна"}));
  EXPECT_EQ(IdAt(3), 3);  // equal names keep the order in which they came
  EXPECT_EQ(IdAt(4), 9);
  // An inserted equal name goes after those already there.
  size_t pos = Insert("Anna", "x");
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(IdAt(5), 10);
  // The packet's own order comes back with the empty index name.
  ASSERT_TRUE(store_->SwitchIndex("").ok());
  EXPECT_EQ(IdAt(0), 1);
  EXPECT_EQ(store_->ActiveIndex(), "");
}

// Rows in another index's order that hold the names in order, but equal names not
// in arrival order, are not taken as ordered by name.
TEST_F(ContactStore, EqualNamesComeBackToArrivalOrderFromAnotherIndex) {
  Fill({{int64_t{1}, std::string("Anna"), std::string("b")},
        {int64_t{2}, std::string("Anna"), std::string("a")},
        {int64_t{3}, std::string("Boris"), std::string("c")}});
  ASSERT_TRUE(store_->CreateIndex({"iPhone", {{kPhone, false, false}}, false}).ok());
  ASSERT_EQ(IdAt(0), 2);
  ASSERT_TRUE(store_->SwitchIndex("iName").ok());
  EXPECT_EQ(IdAt(0), 1);
  EXPECT_EQ(IdAt(1), 2);
  EXPECT_EQ(IdAt(2), 3);
}

TEST_F(ContactStore, InsertReplaceAndDeleteReportWhereTheRowStands) {
  Fill({});
  EXPECT_EQ(Insert("m", "1"), 0u);
  EXPECT_EQ(Insert("z", "2"), 1u);
  EXPECT_EQ(Insert("a", "3"), 0u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "m", "z"}));

  size_t pos = 99;
  ASSERT_TRUE(store_->Replace(0, {int64_t{777}, std::string("zz"), std::string("test2")}, &pos).ok());
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"m", "z", "zz"}));
  EXPECT_EQ(IdAt(2), 3);  // the number stays; the given 777 is ignored
  EXPECT_EQ(store_->Get(2, kPhone), Value(std::string("test2")));

  ASSERT_TRUE(store_->Delete(0).ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"z", "zz"}));
  EXPECT_EQ(store_->Delete(2).code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(store_->Replace(2, {Value(), Value(), Value()}, &pos).code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(store_->Insert({Value(), Value()}, &pos).code(), Status::Code::kInvalidArgument);
}

TEST_F(ContactStore, AutoIncrementValuesRiseAboveEveryValueEverHeld) {
  Fill({{int64_t{5}, std::string("a"), Value()}, {int64_t{2}, std::string("b"), Value()}});
  EXPECT_EQ(store_->NextAutoInc(), 6);
  EXPECT_EQ(IdAt(Insert("c", "")), 6);
  ASSERT_TRUE(store_->Delete(2).ok());  // ID 6 goes
  EXPECT_EQ(IdAt(Insert("d", "")), 7);

  // A packet's counter above its values wins; one below them does not.
  Fill({{int64_t{5}, std::string("a"), Value()}}, false, 100);
  EXPECT_EQ(IdAt(Insert("b", "")), 100);
  Fill({{int64_t{5}, std::string("a"), Value()}}, false, 3);
  EXPECT_EQ(IdAt(Insert("b", "")), 6);
}

TEST_F(ContactStore, NoInsertOnceTheAutoIncrementValuesAreUsedUp) {
  Fill({{int64_t{INT32_MAX}, std::string("a"), Value()}});
  size_t pos;
  Status s = store_->Insert({Value(), std::string("b"), Value()}, &pos);
  EXPECT_EQ(s.code(), Status::Code::kRefused);
  EXPECT_EQ(s.message(), "no auto-increment values are left");
  EXPECT_EQ(store_->RecordCount(), 1u);
}

TEST_F(ContactStore, ValuesAreCutToTheFieldSizeInCharactersAndAtTheFirstZero) {
  Fill({});
  struct {
    int field;
    Value in;
    Value out;
  } cases[] = {
      {kName, std::string(25, 'x'), std::string(20, 'x')},
      {kName, std::string("ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ"), std::string("ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ")},
      {kName, std::string("ab\0cd", 5), std::string("ab")},
      {kName, std::string(""), std::string("")},
      {kName, Value(), Value()},
  };
  for (auto& c : cases) {
    Value v = c.in;
    Status s = store_->CheckValue(c.field, &v);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(v, c.out);
  }
  Value number = int64_t{12};
  EXPECT_EQ(store_->CheckValue(kPhone, &number).message(), "value of field 'Phone' must be text");
  Value bad = std::string("\xC3\x28");
  EXPECT_EQ(store_->CheckValue(kName, &bad).message(), "value of field 'Name' is not valid UTF-8");
  Value id = int64_t{5};
  EXPECT_EQ(store_->CheckValue(kId, &id).message(), "value of field 'ID' is assigned automatically");
  EXPECT_EQ(store_->CheckValue(3, &id).code(), Status::Code::kInvalidArgument);

  // Insert cuts as CheckValue does.
  size_t pos = Insert(std::string(30, 'q'), "p");
  EXPECT_EQ(store_->Get(pos, kName), Value(std::string(20, 'q')));
}

TEST(StoreTest, ValuesKeepToTheirTypeAndRange) {
  auto store = std::make_unique<StoreImpl>();
  ASSERT_TRUE(store->Init({{"a", FieldType::kInt8, 0, 0}, {"b", FieldType::kInt16, 0, 0},
                           {"c", FieldType::kDate, 0, 0}, {"d", FieldType::kFloat64, 0, 0},
                           {"e", FieldType::kBoolean, 0, 0}},
                          {}, {}, false, 0)
                  .ok());
  struct {
    int field;
    Value v;
    bool ok;
  } cases[] = {
      {0, int64_t{127}, true},   {0, int64_t{128}, false},  {0, int64_t{-128}, true}, {0, int64_t{-129}, false},
      {1, int64_t{32768}, false}, {1, 2.0, true},           {1, 2.5, false},          {2, int64_t{2932896}, true},
      {2, int64_t{2932897}, false}, {3, int64_t{3}, true},  {3, std::string("1"), false},
      {4, true, true},           {4, int64_t{1}, false},
  };
  for (auto& c : cases) {
    Value v = c.v;
    EXPECT_EQ(store->CheckValue(c.field, &v).ok(), c.ok) << "field " << c.field << " case " << (&c - cases);
  }
}

TEST_F(ContactStore, ReadOnlyDataRefusesEveryChange) {
  Fill({{int64_t{1}, std::string("a"), Value()}}, /*read_only=*/true);
  size_t pos;
  EXPECT_EQ(store_->Insert({Value(), std::string("b"), Value()}, &pos).message(), "Cannot modify read-only data");
  EXPECT_EQ(store_->Replace(0, {Value(), std::string("b"), Value()}, &pos).message(), "Cannot modify read-only data");
  EXPECT_EQ(store_->Delete(0).message(), "Cannot delete from read-only data");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a"}));
}

TEST_F(ContactStore, IndexesAreFoundByNameWithoutRegardToCase) {
  Fill({{int64_t{1}, std::string("b"), std::string("2")}, {int64_t{2}, std::string("a"), std::string("1")}});
  EXPECT_TRUE(store_->SwitchIndex("INAME").ok());
  Status s = store_->SwitchIndex("byPhone");
  EXPECT_EQ(s.code(), Status::Code::kNoSuchIndex);
  EXPECT_EQ(store_->ActiveIndex(), "iName");  // unchanged

  ASSERT_TRUE(store_->CreateIndex({"byPhoneDesc", {{kPhone, true, false}}, false}).ok());
  EXPECT_EQ(store_->ActiveIndex(), "byPhoneDesc");
  EXPECT_EQ(Names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(store_->CreateIndex({"BYPHONEDESC", {{kPhone, false, false}}, false}).code(),
            Status::Code::kInvalidArgument);
  EXPECT_EQ(store_->CreateIndex({"bad", {{3, false, false}}, false}).code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(store_->CreateIndex({std::string(32, 'n'), {{kName, false, false}}, false}).code(),
            Status::Code::kInvalidArgument);
  EXPECT_EQ(store_->Indexes().size(), 2u);
}

// Names follow the table's rule (full case folding), Cyrillic letters included.
TEST_F(ContactStore, CyrillicIndexNamesAreFoundWithoutRegardToCase) {
  Fill({{int64_t{1}, std::string("b"), std::string("2")}});
  ASSERT_TRUE(store_->CreateIndex({"поИмени", {{kName, false, false}}, false}).ok());
  ASSERT_TRUE(store_->SwitchIndex("").ok());
  EXPECT_TRUE(store_->SwitchIndex("ПОИМЕНИ").ok());
  EXPECT_EQ(store_->ActiveIndex(), "поИмени");
  EXPECT_EQ(store_->CreateIndex({"ПоИмени", {{kPhone, false, false}}, false}).code(),
            Status::Code::kInvalidArgument);
  StoreImpl twice;
  EXPECT_EQ(twice
                .Init({{"Name", FieldType::kString, 20, 0}}, {},
                      {{"Имя", {{0, false, false}}, false}, {"имя", {{0, true, false}}, false}}, false, 0)
                .code(),
            Status::Code::kBadPacket);
}

TEST_F(ContactStore, AUniqueIndexRefusesADuplicateKey) {
  Fill({{int64_t{1}, std::string("a"), std::string("x")}, {int64_t{2}, std::string("b"), std::string("x")}});
  // Two rows share a phone: the unique index cannot be made, and the order stays.
  Status s = store_->CreateIndex({"uPhone", {{kPhone, false, false}}, true});
  EXPECT_EQ(s.code(), Status::Code::kRefused);
  EXPECT_EQ(store_->ActiveIndex(), "iName");
  EXPECT_EQ(store_->Indexes().size(), 1u);

  ASSERT_TRUE(store_->CreateIndex({"uName", {{kName, false, true}}, true}).ok());
  size_t pos;
  s = store_->Insert({Value(), std::string("A"), std::string("y")}, &pos);  // case-insensitive key "a" is taken
  EXPECT_EQ(s.code(), Status::Code::kRefused);
  EXPECT_EQ(s.message(), "Key violation: index 'uName' already has a record with the key 'A'");
  s = store_->Replace(1, {Value(), std::string("a"), std::string("x")}, &pos);
  EXPECT_EQ(s.code(), Status::Code::kRefused);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));  // the refused row is back in place
  ASSERT_TRUE(store_->Replace(1, {Value(), std::string("c"), std::string("x")}, &pos).ok());
  ASSERT_TRUE(store_->Replace(1, {Value(), std::string("c"), std::string("z")}, &pos).ok());  // its own key
}

// A switch to an index whose order the rows already have re-keys them where they
// stand; one the rows are not in sorts them. Either way a refused switch must
// leave the rows keyed for the index still active, or the next insert is misfiled.
TEST_F(ContactStore, ARefusedIndexSwitchLeavesTheActiveOrderWhole) {
  struct {
    const char* what;
    std::vector<const char*> phones;  // of the rows a, b, c
    bool unique;
    bool ok;
  } cases[] = {
      {"in the new order, a duplicate", {"x", "x", "y"}, true, false},
      {"out of the new order, a duplicate", {"y", "x", "x"}, true, false},
      {"in the new order, switched", {"x", "y", "z"}, false, true},
      {"out of the new order, switched", {"z", "y", "x"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fill({{int64_t{1}, std::string("a"), std::string(c.phones[0])},
          {int64_t{2}, std::string("b"), std::string(c.phones[1])},
          {int64_t{3}, std::string("c"), std::string(c.phones[2])}});
    Status s = store_->CreateIndex({"byPhone", {{kPhone, false, false}}, c.unique});
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (!c.ok) {
      EXPECT_EQ(s.message(), "index 'byPhone' is unique, but two records have the key 'x'");
      EXPECT_EQ(store_->ActiveIndex(), "iName");
      EXPECT_EQ(Insert("bb", "w"), 2u);  // by name, between b and c
      EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "bb", "c"}));
      continue;
    }
    EXPECT_EQ(Insert("n", "xx"), 1u);  // by phone, between "x" and "y"
    ASSERT_TRUE(store_->SwitchIndex("iName").ok());
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "c", "n"}));
    EXPECT_EQ(Insert("bb", "w"), 2u);
  }
}

// Enough rows that the sort's entries fill several huge pages, which go back to the
// system while the rows are filed from them; names that tie in their first eight
// characters, so that the runs of equal keys are put in order too.
TEST_F(ContactStore, ALargeTableOutOfOrderHasEveryRowInPlaceAfterASwitch) {
  constexpr int kRows = 300000;
  std::vector<int> numbers(kRows);
  for (int i = 0; i < kRows; ++i) numbers[i] = i;
  std::shuffle(numbers.begin(), numbers.end(), std::mt19937(7));
  auto name = [](int number) {
    std::string digits = std::to_string(number);
    return (number % 2 ? "Petrov " : "Ivanov ") + std::string(7 - digits.size(), '0') + digits;
  };
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back({int64_t{i + 1}, name(numbers[i]), std::string("1")});
  std::vector<std::string> sorted;
  for (int number : numbers) sorted.push_back(name(number));
  std::sort(sorted.begin(), sorted.end());
  // On two threads, and on one where no thread starts.
  options_.cores = 2;
  for (bool threads_fail : {false, true}) {
    SCOPED_TRACE(threads_fail ? "no second thread" : "two threads");
    options_.threads_start = !threads_fail;
    Fill(rows);
    std::vector<std::string> expected = sorted;
    EXPECT_TRUE(Names() == expected) << "not in name order";
    ASSERT_TRUE(store_->CreateIndex({"byNameDown", {{kName, true, false}}, true}).ok());
    std::reverse(expected.begin(), expected.end());
    EXPECT_TRUE(Names() == expected) << "not in descending name order";
    ASSERT_TRUE(store_->SwitchIndex("").ok());
    for (size_t pos = 0; pos < kRows; pos += 997) ASSERT_EQ(IdAt(pos), static_cast<int64_t>(pos + 1));
  }
}

// An index switch over many rows groups them by their distinct texts where those
// are few and the rows stand in arrival order, and sorts them otherwise (texts too
// many, a long run in order before them, rows in another index's order). Either way
// each row stands where the collation puts it, equal texts in arrival order, and the
// keys the switch leaves place new rows right.
TEST_F(ContactStore, ASwitchGroupsRepeatingTextsOrSortsThemToTheSameOrder) {
  constexpr int kRows = 40000;
  options_.order_by_texts_from = 1000;
  // Keyed texts and texts without keys ("ß", a mark of its own: "е" + U+0308 collates
  // as "ё"), letter case, an empty text and no value.
  const std::vector<Value> few = {std::string("Иванов Александр"), std::string("Иванов Алексей"),
                                  std::string("иванов алексей"),   std::string("Фёдоров Пётр"),
                                  std::string("Фе\xCC\x88доров Пётр"), std::string("Straße"),
                                  std::string("Strasse"),          std::string("Zoë"),
                                  std::string(""),                 Value(),
                                  std::string("Smith John"),       std::string("Smith  John")};
  std::mt19937 rng(11);
  auto repeating = [&](int) { return few[rng() % few.size()]; };
  auto distinct = [&](int i) { return Value("Name " + std::to_string(i * 7919 % 100003)); };
  auto in_order_first = [&](int i) {
    return i < 30000 ? Value("A " + std::string(5 - std::to_string(i).size(), '0') + std::to_string(i)) : distinct(i);
  };
  struct Case {
    const char* what;
    std::function<Value(int)> name, phone;
    int field;  // the index's field
  } cases[] = {
      {"repeating names", repeating, repeating, kName},
      {"distinct names", distinct, repeating, kName},
      {"a long run in order, then distinct names", in_order_first, repeating, kName},
      {"repeating phones, rows in name order", distinct, repeating, kPhone},
  };
  auto compare = [](const Value& a, const Value& b) {
    if (IsNull(a) || IsNull(b)) return IsNull(a) == IsNull(b) ? 0 : IsNull(a) ? -1 : 1;
    return CollateUtf8(std::get<std::string>(a), std::get<std::string>(b));
  };
  // On one thread; on two; and where no thread starts.
  for (int threads : {1, 2, 0})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", threads: " + std::to_string(threads));
    options_.parallel_order_from = 2;
    options_.cores = threads == 1 ? 1 : 2;
    options_.threads_start = threads != 0;
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < kRows; ++i) rows.push_back({int64_t{i + 1}, c.name(i), c.phone(i)});
    Fill(rows);  // switches to the name index
    if (c.field == kPhone) {
      ASSERT_TRUE(store_->CreateIndex({"iPhone", {{kPhone, false, false}}, false}).ok());
    }
    for (int i = 0; i < 300; ++i) {
      size_t pos;
      ASSERT_TRUE(store_->Insert({Value(), c.name(i), c.phone(i)}, &pos).ok());
    }
    ASSERT_EQ(store_->RecordCount(), kRows + 300u);
    for (size_t p = 1; p < store_->RecordCount(); ++p) {
      const int r = compare(store_->Get(p - 1, c.field), store_->Get(p, c.field));
      ASSERT_LE(r, 0) << "positions " << p - 1 << " and " << p;
      if (r == 0) {
        ASSERT_LT(IdAt(p - 1), IdAt(p)) << "equal texts out of arrival order at " << p;
      }
    }
  }
}

TEST_F(ContactStore, FindFirstGivesTheFirstMatchInIndexOrder) {
  Fill({{int64_t{1}, std::string("Zoe"), std::string("test2")},
        {int64_t{2}, std::string("Ann"), std::string("best")},
        {int64_t{3}, std::string("Mark"), std::string("test2")},
        {int64_t{4}, std::string("ЮЛИЯ"), std::string("Телефон")},
        {int64_t{5}, std::string("Bob"), Value()}});
  struct {
    std::vector<FindTerm> terms;
    std::optional<size_t> pos;
  } cases[] = {
      {{{kPhone, std::string("test2")}}, 2},                          // Mark, before Zoe
      {{{kPhone, std::string("TEST2")}}, std::nullopt},               // case counts
      {{{kPhone, std::string("TEST2"), true}}, 2},                    // unless told otherwise
      {{{kPhone, std::string("tes"), false, true}}, 2},               // partial
      {{{kPhone, std::string("tes")}}, std::nullopt},                 // whole value otherwise
      {{{kName, std::string("юлия"), true}}, 4},                      // Cyrillic folds too
      {{{kPhone, std::string("тел"), true, true}}, 4},
      {{{kPhone, Value()}}, 1},                                       // no value
      {{{kId, std::string("3")}}, 2},                                 // a key as text for a number
      {{{kId, 3.0}}, 2},
      {{{kId, 3.5}}, std::nullopt},
      {{{kPhone, std::string("test2")}, {kId, int64_t{1}}}, 3},        // both terms: Zoe
      {{{7, std::string("x")}}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(store_->FindFirst(c.terms), c.pos) << "case " << (&c - cases);
}

// Positions stay right across many inserts, replaces and deletes (the row
// sequence splits and drops blocks): checked against a plain sorted model.
TEST_F(ContactStore, PositionsFollowAModelThroughManyChanges) {
  Fill({});
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, int64_t>> model;  // (name, ID) in index order
  auto name = [&] { return std::string(1, static_cast<char>('a' + rng() % 26)) + std::to_string(rng() % 50); };
  auto place = [&](const std::string& n) {
    // Collation of these ASCII names agrees with byte order except for digits
    // vs letters, which never meet at the same place here.
    auto it = std::upper_bound(model.begin(), model.end(), n,
                               [](const std::string& a, const auto& e) { return a < e.first; });
    return static_cast<size_t>(it - model.begin());
  };
  for (int step = 0; step < 6000; ++step) {
    const unsigned op = rng() % 10;
    if (op < 6 || model.empty()) {
      std::string n = name();
      size_t pos = Insert(n, "p");
      const int64_t id = IdAt(pos);
      ASSERT_EQ(pos, place(n)) << "insert at step " << step;
      model.insert(model.begin() + static_cast<ptrdiff_t>(pos), {n, id});
    } else if (op < 8) {
      size_t at = rng() % model.size();
      std::string n = name();
      size_t pos;
      ASSERT_TRUE(store_->Replace(at, {Value(), n, std::string("q")}, &pos).ok());
      const int64_t id = model[at].second;
      model.erase(model.begin() + static_cast<ptrdiff_t>(at));
      // Ties order by arrival, and a replaced row keeps its arrival.
      auto it = std::lower_bound(model.begin(), model.end(), std::make_pair(n, id));
      ASSERT_EQ(pos, static_cast<size_t>(it - model.begin())) << "replace at step " << step;
      model.insert(it, {n, id});
    } else {
      size_t at = rng() % model.size();
      ASSERT_TRUE(store_->Delete(at).ok());
      model.erase(model.begin() + static_cast<ptrdiff_t>(at));
    }
  }
  ASSERT_EQ(store_->RecordCount(), model.size());
  const std::vector<std::string> names = Names();
  for (size_t r = 0; r < model.size(); ++r) {
    ASSERT_EQ(names[r], model[r].first) << r;
    ASSERT_EQ(IdAt(r), model[r].second) << r;
  }
}

}  // namespace
}  // namespace engine
