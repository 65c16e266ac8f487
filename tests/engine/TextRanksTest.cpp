// Sort keys and the ranking of distinct texts (TextRanks.h), and the index order
// built on them, against ICU's root collation at tertiary strength asked directly:
// texts of any script, decomposed marks, case and mark variants of one word, mixed
// scripts and names that share long prefixes must sort exactly as ICU sorts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/util/Codec.h"
#include "engine/util/Collation.h"
#include "engine/store/DistinctTexts.h"
#include "engine/store/StoreImpl.h"
#include "engine/store/TextRanks.h"
#include "support/IcuReference.h"

namespace engine {
namespace {


int Sign(int r) { return r < 0 ? -1 : r > 0 ? 1 : 0; }

std::string Show(const Value& v) { return IsNull(v) ? "(no value)" : "'" + std::get<std::string>(v) + "'"; }

// Stems of the kinds that have no quick key or whose quick keys tie, each with
// near neighbours: the same in another case, with a mark precomposed or decomposed,
// or in another script.
const char* const kStems[] = {
    // Greek, with and without tonos, in both cases and decomposed.
    "Αλέξης", "αλέξης", "Αλεξης", "ΑΛΈΞΗΣ", "Αλε\xCC\x81ξης", "Σοφία", "σοφια", "Σοφια", "Ωμέγα", "ωμεγα", "ά",
    "α\xCC\x81", "α", "Α",
    // Decomposed marks beside their precomposed forms.
    "Zoe\xCC\x88", "Zoë", "Фе\xCC\x88доров", "Фёдоров", "Федоров", "и\xCC\x86", "й", "Chloe\xCC\x81", "Chloé",
    "Ива\xCC\x81нов", "Иванов",
    // Marks after letters that begin contractions ("и" with the breve, "l" with the
    // middle dot): joined, skipped or neither.
    "Ли\xCC\x81за", "Лиза", "Ли\xCC\x86за", "Лийза", "и\xCC\x81\xCC\x86", "и\xCC\x88\xCC\x86", "И\xCC\x81",
    "l\xCC\x81", "L\xC2\xB7", "l\u0387a", "la\xCC\x81",
    // Case and mark variants of one word.
    "e", "é", "è", "ê", "ë", "E", "É", "e\xCC\x81", "eé", "éé", "Eé", "ée", "eè", "èe", "ÉE", "eE", "Ee", "eeé",
    // Mixed scripts and characters of other planes.
    "Anna Άννα", "Иван Ιωάννης", "Ivan", "Иван", "Ιβαν", "דוד", "محمد", "王小明", "Արամ", "გიორგი", "สมชาย",
    "김민준", "\xF0\x9F\x98\x80", "Ivan \xF0\x9F\x98\x80", "ß", "ss", "Straße", "Strasse", "",
    // Names that share their first 16 and 19 characters.
    "Abcdefghijklmnop", "Abcdefghijklmnopé", "Abcdefghijklmnope", "Abcdefghijklmnopα", "Abcdefghijklmnopq",
    "abcdefghijklmnopq", "Константинопольский", "Константинопольская", "Константинопольскии\xCC\x86",
    "Константинопольскиё", "Константинопольскийα", "Константинопольский "};

// Texts made of a stem and a few more stems' pieces, cut to `chars` characters.
std::vector<std::string> Texts(size_t n, uint32_t seed, size_t chars = 20) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s = kStems[rng() % std::size(kStems)];
    for (size_t k = rng() % 3; k > 0; --k) s += kStems[rng() % std::size(kStems)];
    s.resize(codec::PrefixBytes(s, chars));
    // A combining mark may now stand first: a text of its own, kept.
    out.push_back(s);
  }
  return out;
}

// Each text's sort key, in the texts' order.
std::vector<std::string> SortKeysOf(const std::vector<std::string>& texts, bool fold) {
  std::vector<std::string> keys;
  for (const std::string& t : texts) {
    std::string k;
    AppendSortKey(t, fold, &k);
    keys.push_back(k);
  }
  return keys;
}

TEST(TextRanks, SortKeysCompareAsIcuDoes) {
  const IcuReference ref;
  std::vector<std::string> texts(std::begin(kStems), std::end(kStems));
  for (const std::string& t : Texts(250, 1, 40)) texts.push_back(t);
  for (bool fold : {false, true}) {
    const std::vector<std::string> keys = SortKeysOf(texts, fold);
    for (size_t i = 0; i < texts.size(); ++i)
      for (size_t j = 0; j < texts.size(); ++j)
        ASSERT_EQ(Sign(CompareSortKeys(keys[i], keys[j])), ref.Compare(texts[i], texts[j], fold))
            << "'" << texts[i] << "' '" << texts[j] << "' fold " << fold;
  }
  // A key is appended: what the buffer held stays.
  std::string two = "x";
  AppendSortKey("Ωμέγα", false, &two);
  std::string alone;
  AppendSortKey("Ωμέγα", false, &alone);
  EXPECT_EQ(two, "x" + alone);
}

// Sort keys are made from a table of each block of 256 characters, unless a
// contraction may join a text's characters: texts of one to four characters from
// every block of the Basic Multilingual Plane, mixed with letters that begin
// contractions and what may join them, combining marks, and characters whose case
// folding makes more than one, each against many others, folded and not.
TEST(TextRanks, SortKeysOfEveryBlockCompareAsIcuDoes) {
  const IcuReference ref;
  static const uint32_t kJoining[] = {'l', 'L', 0xB7, 0x387, 0x438, 0x418, 0x306, 0x301, 0x308, 0x323, 0x345,
                                      0xE40, 0xE01, 0xEC0, 0xE81, 0x627, 0x653, 0x9C7, 0x9BE, 0x1B05, 0x1B35,
                                      0xDF, 0x1E9E, 0xFB00, 0x130, 0x149, 0x3090, 0x30FC, 0xAC00, 0x1100, 0x1161};
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  for (uint32_t block = 0; block < 256; ++block)
    for (int k = 0; k < 6; ++k) {
      std::string s;
      for (int c = 0, len = 1 + static_cast<int>(rng() % 4); c < len; ++c) {
        uint32_t cp = rng() % 3 == 0 ? kJoining[rng() % std::size(kJoining)] : (block << 8 | rng() % 256);
        if (cp >= 0xD800 && cp < 0xE000) cp = 'x';  // UTF-8 holds no surrogates
        codec::AppendCodePoint(&s, cp);
      }
      texts.push_back(s);
    }
  for (bool fold : {false, true}) {
    const std::vector<std::string> keys = SortKeysOf(texts, fold);
    for (size_t i = 0; i < texts.size(); ++i)
      for (int k = 0; k < 48; ++k) {
        // Neighbours from the same and the next blocks, and any text.
        const size_t j = k < 24 ? std::min(texts.size() - 1, i + k) : rng() % texts.size();
        ASSERT_EQ(Sign(CompareSortKeys(keys[i], keys[j])), ref.Compare(texts[i], texts[j], fold))
            << "'" << texts[i] << "' '" << texts[j] << "' fold " << fold;
      }
  }
}

TEST(TextRanks, QuickComparisonDecidesOnlyWhereItIsRight) {
  const IcuReference ref;
  std::vector<std::string> texts;
  for (const std::string& t : Texts(400, 2))
    if (CollationKey(t, false) != kNoCollationKey && CollationKey(t, true) != kNoCollationKey) texts.push_back(t);
  ASSERT_GT(texts.size(), 50u);
  size_t undecided = 0;
  for (bool fold : {false, true})
    for (const std::string& a : texts)
      for (const std::string& b : texts) {
        const int r = CollateSimpleQuick(a, b, fold);
        if (r == kCollateUndecided) {
          ++undecided;
          continue;
        }
        ASSERT_EQ(r, ref.Compare(a, b, fold)) << "'" << a << "' '" << b << "' fold " << fold;
      }
  EXPECT_GT(undecided, 0u);  // the case and mark variants of "e"
}

// Every pair of distinct texts ranked as ICU orders them, with no value first
// (last when descending), for texts that all have quick keys and for texts of
// every kind, on one thread and on two.
TEST(TextRanks, RanksGiveIcusOrderOfDistinctTexts) {
  const IcuReference ref;
  std::vector<std::string> all;
  {
    std::set<std::string> seen;
    for (const std::string& t : Texts(15000, 3))
      if (seen.insert(t).second) all.push_back(t);
  }
  ASSERT_GT(all.size(), 4096u);  // enough for the sort keys to be made on two threads
  for (bool fold : {false, true}) {
    std::vector<std::string> keyed;
    for (const std::string& t : all)
      if (CollationKey(t, fold) != kNoCollationKey) keyed.push_back(t);
    ASSERT_GT(keyed.size(), 100u);
    ASSERT_LT(keyed.size(), all.size());
    for (const std::vector<std::string>* pool : {&keyed, &all})
      for (bool desc : {false, true})
        for (bool two : {false, true}) {
          SCOPED_TRACE(std::string(pool == &all ? "all texts" : "keyed texts") + (fold ? ", folded" : "") +
                       (desc ? ", descending" : "") + (two ? ", two threads" : ""));
          DistinctTexts texts;
          texts.Reset();
          const TextHashKey hash_key = ProcessTextHashKey();
          for (const std::string& t : *pool)
            texts.Meet(TextHash(t, hash_key), t, nullptr, [&] { return CollationKey(t, fold); });
          const uint32_t no_value = texts.AddApart({0, {}, nullptr, 0, 0});
          std::vector<uint32_t> order;
          StoreOptions two_cores;
          two_cores.cores = 2;
          const uint32_t ranks =
              RankDistinctTexts(&texts.texts(), fold, desc, two ? &two_cores : nullptr, &order, nullptr);
          const std::vector<DistinctTexts::Text>& t = texts.texts();
          ASSERT_EQ(order.size(), t.size());
          EXPECT_EQ(order[desc ? order.size() - 1 : 0], no_value);
          EXPECT_EQ(ranks, t[order.back()].rank + 1);
          auto want = [&](uint32_t a, uint32_t b) {
            if (a == no_value || b == no_value) return a == b ? 0 : (a == no_value) != desc ? -1 : 1;
            const int r = ref.Compare(std::string(t[a].bytes), std::string(t[b].bytes), fold);
            return desc ? -r : r;
          };
          for (size_t k = 1; k < order.size(); ++k) {
            const int r = want(order[k - 1], order[k]);
            ASSERT_LE(r, 0) << "'" << t[order[k - 1]].bytes << "' '" << t[order[k]].bytes << "'";
            ASSERT_EQ(t[order[k]].rank, t[order[k - 1]].rank + (r < 0 ? 1 : 0))
                << "'" << t[order[k - 1]].bytes << "' '" << t[order[k]].bytes << "'";
          }
        }
  }
}

// The store's order, after an index switch and after edits, for indexes of one and
// two fields, ascending and descending, case-blind or not, against a stable sort by
// ICU: the switch grouping rows by their texts or sorting them, on one thread or
// two, over texts without quick keys and texts whose quick keys tie.
TEST(TextRanks, IndexOrderOfTextsWithoutQuickKeysMatchesIcuThroughChanges) {
  const IcuReference ref;
  struct Case {
    const char* what;
    std::vector<IndexField> fields;
  } cases[] = {
      {"name", {{1, false, false}}},
      {"name, case-blind", {{1, true, false}}},
      {"name, descending", {{1, false, true}}},
      {"name, then phone", {{1, false, false}, {2, true, false}}},
      {"phone, then name descending", {{2, false, false}, {1, false, true}}},
  };
  // Few texts, many rows each; and many texts, a few rows each.
  const std::vector<std::string> few = Texts(120, 4);
  const std::vector<std::string> many = Texts(3000, 5);
  // Texts that all have quick keys: their runs of equal keys are ranked; and texts
  // that share their first 17 characters, a run that is ranked by what follows.
  std::vector<std::string> keyed, shared;
  for (const std::string& t : many)
    if (CollationKey(t, false) != kNoCollationKey && CollationKey(t, true) != kNoCollationKey) keyed.push_back(t);
  for (const char* a : {"", "й", "и", "ё", "е", "Е", "é", "e", "E", "z", " "})
    for (const char* b : {"", "ё", "е", "й", "a", "A", "ë"}) shared.push_back(std::string("Константинопольск") + a + b);
  const std::vector<std::string>* const pools[] = {&few, &many, &keyed, &shared};
  for (const std::vector<std::string>* pool : pools)
    for (bool two : {false, true})
      for (bool grouped : {false, true})
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(c.what) +
                       (pool == &few ? ", few texts" : pool == &many ? ", many texts" : pool == &keyed ? ", keyed texts" : ", shared beginnings") +
                       (two ? ", two threads" : ", one thread") + (grouped ? ", grouping allowed" : ""));
          StoreOptions options;
          options.cores = two ? 2 : 1;
          options.parallel_order_from = two ? 2 : size_t{1} << 40;
          options.order_by_texts_from = grouped ? 2 : size_t{1} << 40;
          StoreImpl store(options);
          ASSERT_TRUE(store
                          .Init({{"ID", FieldType::kInt32, 0, kAutoInc}, {"Name", FieldType::kString, 20, 0},
                                 {"Phone", FieldType::kString, 20, 0}},
                                {}, {}, false, 0)
                          .ok());
          std::mt19937 rng(7);
          auto value = [&]() -> Value {
            if (rng() % 29 == 0) return Value();
            return (*pool)[rng() % pool->size()];
          };
          const int rows = pool == &few || pool == &shared ? 2000 : 6000;
          for (int r = 0; r < rows; ++r) {
            std::vector<Value> v = {int64_t{r + 1}, value(), value()};
            ASSERT_TRUE(store.AppendLoaded(v, static_cast<size_t>(r + 1)).ok());
          }
          ASSERT_TRUE(store.CreateIndex({"ix", c.fields, false}).ok());
          auto cmp = [&](size_t a, size_t b) {
            for (const IndexField& k : c.fields) {
              const Value x = store.Get(a, k.field), y = store.Get(b, k.field);
              int r;
              if (IsNull(x) || IsNull(y))
                r = IsNull(x) == IsNull(y) ? 0 : IsNull(x) ? -1 : 1;
              else
                r = ref.Compare(std::get<std::string>(x), std::get<std::string>(y), k.case_insensitive);
              if (r != 0) return k.descending ? -r : r;
            }
            return 0;
          };
          auto check = [&](const char* when) {
            for (size_t p = 1; p < store.RecordCount(); ++p) {
              const int r = cmp(p - 1, p);
              ASSERT_LE(r, 0) << when << ": positions " << p - 1 << " and " << p << ", "
                              << Show(store.Get(p - 1, c.fields[0].field)) << " "
                              << Show(store.Get(p, c.fields[0].field));
              if (r == 0) {
                ASSERT_LT(std::get<int64_t>(store.Get(p - 1, 0)), std::get<int64_t>(store.Get(p, 0)))
                    << when << ": equal keys out of arrival order at " << p;
              }
            }
          };
          check("after the switch");
          if (::testing::Test::HasFatalFailure()) return;
          for (int step = 0; step < 200; ++step) {
            size_t pos;
            if (step % 3 == 0)
              ASSERT_TRUE(store.Insert({Value(), value(), value()}, &pos).ok());
            else if (step % 3 == 1)
              ASSERT_TRUE(store.Replace(rng() % store.RecordCount(), {Value(), value(), value()}, &pos).ok());
            else
              ASSERT_TRUE(store.Delete(rng() % store.RecordCount()).ok());
          }
          check("after edits");
          if (::testing::Test::HasFatalFailure()) return;
        }
}

}  // namespace
}  // namespace engine
