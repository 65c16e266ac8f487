// Collation keys and the index order built on them must give exactly the order
// of ICU's root collation at tertiary strength (of the case-folded texts for a
// case-insensitive key), which the test asks ICU for directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/util/Codec.h"
#include "engine/util/Collation.h"
#include "engine/store/StoreImpl.h"
#include "support/IcuReference.h"

namespace engine {
namespace {


// Texts that exercise the keys: case pairs, Cyrillic with and without the
// letters that collate as a base letter with a mark (ё, й), shared prefixes
// longer than a key, punctuation and digits, and characters that never get a
// key (accented Latin, a combining breve, a control character, ß, the Kelvin sign).
std::vector<std::string> Texts(size_t n, uint32_t seed) {
  static const char* kPieces[] = {"a", "A", "b", "B", "z", "Z", "0", "9", " ", "-", "+", "(", ".", "'",
                                  "а", "А", "б", "Б", "е", "Е", "ё", "Ё", "и", "И", "й", "Й", "я", "Я",
                                  "ж", "Ж", "ї", "é", "\xCC\x86", "\x01", "ß", "\xE2\x84\xAA", "\t", "~",
                                  "ë", "É", "è", "ł", "Ł", "ø", "æ", "ñ", "ü", "Ü", "ŀ", "ı"};
  static const char* kStems[] = {"", "Anna", "anna", "Иван", "иван", "Abcdefghijklmnop", "abcdefghijklmnoq",
                                 "Ёлка", "Елка", "Ивановский", "Ивановская", "ИВАНОВСКАЯ", "ивановская",
                                 "Ivanovskaya", "IvanovskayA", "ivanovskaya", "Фёдоров", "Федоров", "ФЁДОРОВ",
                                 "Семёнов Пётр", "Семенов Петр", "Zoë", "Zoe", "ZOË", "Łukasz", "Lukasz"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s = kStems[rng() % std::size(kStems)];
    const size_t len = rng() % 3 == 0 ? 0 : rng() % 12;  // bare stems: long case pairs
    for (size_t k = 0; k < len; ++k) {
      // Mostly simple characters, as real names are.
      const size_t pick = rng() % 8 == 0 ? rng() % std::size(kPieces) : rng() % 30;
      s += kPieces[pick];
    }
    out.push_back(s);
  }
  return out;
}

int Sign(int r) { return r < 0 ? -1 : r > 0 ? 1 : 0; }

TEST(CollationKey, KeysAndTheirTieBreakGiveIcusOrder) {
  const IcuReference ref;
  const std::vector<std::string> texts = Texts(600, 1);
  size_t keyed = 0, decided_by_key = 0;
  for (bool fold : {false, true}) {
    for (size_t i = 0; i < texts.size(); ++i) {
      const uint64_t ka = CollationKey(texts[i], fold);
      ASSERT_NE(ka, 0u);
      keyed += ka != kNoCollationKey;
      for (size_t j = 0; j < texts.size(); j += 1 + i % 3) {
        const uint64_t kb = CollationKey(texts[j], fold);
        const int want = ref.Compare(texts[i], texts[j], fold);
        ASSERT_EQ(Sign(CollateUtf8(fold ? FoldCase(texts[i]) : texts[i], fold ? FoldCase(texts[j]) : texts[j])),
                  want);
        if (ka == kNoCollationKey || kb == kNoCollationKey) continue;
        if (ka != kb) {
          ++decided_by_key;
          ASSERT_EQ(ka < kb ? -1 : 1, want) << "'" << texts[i] << "' '" << texts[j] << "' fold " << fold;
        } else if (CollationKeyComplete(ka)) {
          ASSERT_EQ(want, 0) << "'" << texts[i] << "' '" << texts[j] << "' fold " << fold;
        }
        ASSERT_EQ(Sign(CollateSimple(texts[i], texts[j], fold)), want)
            << "'" << texts[i] << "' '" << texts[j] << "' fold " << fold;
      }
    }
  }
  // The keys did the work for most texts and most pairs.
  EXPECT_GT(keyed, texts.size());
  EXPECT_GT(decided_by_key, texts.size() * 50);
  // Texts with characters that have no key of their own: a lone combining mark, a
  // control character, a letter that expands to two, a sign outside the tables.
  for (const char* s : {"и\xCC\x86", "и\xCC\x81\xCC\x86", "\x01x", "ß", "\xE2\x84\xAA"})
    EXPECT_EQ(CollationKey(s, false), kNoCollationKey) << s;
  // Names as real lists hold them all have keys, letters with marks included,
  // precomposed, decomposed, or Greek.
  for (const char* s : {"Anna Иванова-Петрова (2)", "Фёдоров Пётр", "Сергей", "Zoë", "Łukasz", "é", "Ё", "Chloé",
                        "Zoe\xCC\x88", "Ли\xCC\x81за", "\u0301a", "Αλέξης", "Σοφία"})
    for (bool fold : {false, true}) EXPECT_NE(CollationKey(s, fold), kNoCollationKey) << s << " fold " << fold;
}

// The store's order for every kind of index it keys, and for a multi-field
// index, against a stable sort by the reference: no value first, descending
// reversed, equal keys in arrival order.
TEST(CollationKey, IndexOrderMatchesTheReferenceThroughChanges) {
  const IcuReference ref;
  struct Case {
    std::vector<IndexField> fields;
  } cases[] = {
      {{{1, false, false}}},
      {{{1, true, false}}},
      {{{1, false, true}}},
      {{{1, true, true}}},
      {{{1, false, false}, {2, true, false}}},
      {{{2, false, false}, {1, false, true}}},
  };
  std::vector<std::string> all = Texts(400, 2);
  for (auto& t : all) t = std::string(t, 0, codec::PrefixBytes(t, 20));  // the field's size
  std::vector<std::string> keyed;  // when every row has a key, a load sorts by keys first
  for (const auto& t : all)
    if (CollationKey(t, false) != kNoCollationKey && CollationKey(t, true) != kNoCollationKey) keyed.push_back(t);
  ASSERT_GT(keyed.size(), 100u);
  // Sorted on one thread, and on two, or grouped by distinct texts; with the hash
  // that groups equal texts whole, and with every two texts sharing it.
  const StoreOptions defaults;
  const size_t default_from = defaults.parallel_order_from, default_texts_from = defaults.order_by_texts_from;
  for (int hash_bits : {64, 0})
  for (size_t from : {default_from, size_t{2}})
  for (size_t texts_from : {default_texts_from, size_t{2}})
  for (const Case& c : cases)
  for (const std::vector<std::string>* pool : {&all, &keyed}) {
    StoreOptions options;
    options.parallel_order_from = from;
    options.order_by_texts_from = texts_from;
    options.cores = from == 2 ? 2 : 1;
    options.text_hash_bits = hash_bits;
    const std::vector<std::string>& texts = *pool;
    StoreImpl store(options);
    ASSERT_TRUE(store.Init({{"ID", FieldType::kInt32, 0, kAutoInc}, {"Name", FieldType::kString, 20, 0},
                            {"Phone", FieldType::kString, 20, 0}},
                           {}, {}, false, 0)
                    .ok());
    std::mt19937 rng(3);
    auto value = [&]() -> Value {
      if (rng() % 17 == 0) return Value();
      return texts[rng() % texts.size()];
    };
    for (int r = 0; r < 500; ++r) {
      std::vector<Value> v = {int64_t{r + 1}, value(), value()};
      ASSERT_TRUE(store.AppendLoaded(v, static_cast<size_t>(r + 1)).ok());
    }
    ASSERT_TRUE(store.CreateIndex({"ix", c.fields, false}).ok());
    for (int step = 0; step < 300; ++step) {
      size_t pos;
      if (step % 3 == 0) ASSERT_TRUE(store.Insert({Value(), value(), value()}, &pos).ok());
      else if (step % 3 == 1) ASSERT_TRUE(store.Replace(rng() % store.RecordCount(), {Value(), value(), value()}, &pos).ok());
      else ASSERT_TRUE(store.Delete(rng() % store.RecordCount()).ok());
    }
    // Every neighbouring pair must be in order by the reference.
    auto cmp = [&](size_t a, size_t b) {
      for (const IndexField& k : c.fields) {
        const Value x = store.Get(a, k.field), y = store.Get(b, k.field);
        int r;
        if (IsNull(x) || IsNull(y)) r = IsNull(x) == IsNull(y) ? 0 : IsNull(x) ? -1 : 1;
        else r = ref.Compare(std::get<std::string>(x), std::get<std::string>(y), k.case_insensitive);
        if (r != 0) return k.descending ? -r : r;
      }
      return 0;
    };
    for (size_t p = 1; p < store.RecordCount(); ++p) {
      const int r = cmp(p - 1, p);
      ASSERT_LE(r, 0) << "positions " << p - 1 << " and " << p << ", index of " << c.fields.size()
                      << " fields, " << (pool == &keyed ? "keyed texts" : "all texts") << ", two threads from "
                      << from << " rows, grouping from " << texts_from << " rows, hash of " << hash_bits << " bits";
      // Ties keep the order of arrival; a replaced row keeps its own.
      if (r == 0) {
        ASSERT_LT(std::get<int64_t>(store.Get(p - 1, 0)), std::get<int64_t>(store.Get(p, 0)));
      }
    }
  }
}

}  // namespace
}  // namespace engine
