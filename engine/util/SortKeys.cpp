// Sort keys made from the collation's own elements, for texts the collation keys
// cannot order (AppendSortKey, Collation.h).
#include <unicode/coleitr.h>
#include <unicode/coll.h>
#include <unicode/tblcoll.h>
#include <unicode/ucol.h>
#include <unicode/uniset.h>
#include <unicode/usetiter.h>
#include <unicode/unistr.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "engine/util/Codec.h"
#include "engine/util/Collation.h"
#include "engine/util/RootCollator.h"

namespace engine {

namespace {

const icu::Collator* Collator() { return RootCollator(); }

// ---- Sort keys from collation elements ----
//
// A text's sort key is made from its collation elements (64 bits each: primary 32,
// secondary 16, tertiary 16) level by level, as ICU makes its own: every nonzero
// primary, 01, every nonzero secondary, 01, every nonzero tertiary (its case and
// quaternary bits cleared, as at tertiary strength), each weight written as its
// bytes up to the last nonzero one. ICU's weights hold no byte 00 or 01 before
// their end and none is the beginning of another, so that comparing two such keys
// as bytes compares their weights level by level: ICU's order. (ICU's own keys also
// compress runs of common weights, which changes their bytes, not their order.)
//
// A text's elements are those of its characters one after the other, except where
// a contraction joins characters ("l·", "и" with a combining breve, Thai vowels
// before consonants), a character's elements depend on the one before it, or full
// case folding makes more than one character of one. Those texts are weighed by
// ICU whole (CollationElementIterator); every other text of the Basic Multilingual
// Plane takes its characters' elements from a table made from ICU's own data, a
// block of 256 characters at a time, at the block's first use.

enum CeFlags : uint8_t {
  kStarter = 1,      // a contraction begins with it
  kWhole = 2,        // a text with it is weighed by ICU whole
  kMark = 4,         // its canonical combining class is not 0: a contraction may skip it
  kFoldExpands = 8,  // full case folding makes more than its simple folding
};

struct CeEntry {
  uint32_t at = 0;     // its first element in the block's list
  uint8_t count = 0;   // its elements
  uint8_t flags = 0;   // CeFlags
  uint16_t folded = 0; // its simple case folding
};

struct CeBlock {
  CeEntry entry[256];
  std::vector<uint64_t> ces;
};

// What the tables need from ICU beyond a character's elements: the collator's
// rules, its contractions (each starter with the characters that may follow it in
// one) and the characters whose elements depend on the one before.
struct CeSource {
  const icu::RuleBasedCollator* rbc = nullptr;
  std::vector<uint64_t> pairs;  // (starter << 32 | second character), sorted
  std::vector<UChar32> whole;   // sorted
};

// The 64-bit elements of what `it` iterates over, given to sink(ce). ICU's iterator
// gives each element as one or two 32-bit halves (the second marked 0xC0 in its
// low byte): the primary's high half, the secondary's and tertiary's high bytes;
// then the primary's low half, the secondary's low byte and the tertiary's low bits.
template <class Sink>
bool ForEachElement(icu::CollationElementIterator& it, Sink sink) {
  UErrorCode status = U_ZERO_ERROR;
  uint64_t ce = 0;
  bool have = false;
  for (;;) {
    const int32_t v = it.next(status);
    if (U_FAILURE(status)) return false;
    if (v == icu::CollationElementIterator::NULLORDER) break;
    const auto u = static_cast<uint32_t>(v);
    if (have && (u & 0xC0) == 0xC0) {
      ce |= uint64_t{u >> 16} << 32 | uint64_t{(u >> 8) & 0xFF} << 16 | (u & 0x3F);
      continue;
    }
    if (have && ce != 0) sink(ce);
    ce = uint64_t{u & 0xFFFF0000u} << 32 | uint64_t{(u >> 8) & 0xFF} << 24 | uint64_t{u & 0xFF} << 8;
    have = true;
  }
  if (have && ce != 0) sink(ce);
  return true;
}

// Null where the collator is not rule-based (no elements to weigh by).
const CeSource* Source() {
  static std::once_flag once;
  static CeSource* source = nullptr;  // owned for the life of the process
  std::call_once(once, [] {
    const auto* rbc = dynamic_cast<const icu::RuleBasedCollator*>(Collator());
    if (!rbc) return;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet contractions, with_prefixes, expansions;
    ucol_getContractionsAndExpansions(rbc->toUCollator(), contractions.toUSet(), nullptr, false, &status);
    ucol_getContractionsAndExpansions(rbc->toUCollator(), with_prefixes.toUSet(), expansions.toUSet(), true,
                                      &status);
    if (U_FAILURE(status)) return;
    auto s = std::make_unique<CeSource>();
    s->rbc = rbc;
    auto each = [](const icu::UnicodeSet& set, auto f) {
      icu::UnicodeSetIterator it(set);
      while (it.next())
        if (it.isString()) f(it.getString());
    };
    each(contractions, [&](const icu::UnicodeString& c) {
      if (c.countChar32() < 2) return;
      const UChar32 first = c.char32At(0);
      s->pairs.push_back(uint64_t(static_cast<uint32_t>(first)) << 32 |
                         static_cast<uint32_t>(c.char32At(c.moveIndex32(0, 1))));
    });
    // A prefix mapping: every character of it sends its texts to ICU.
    each(with_prefixes, [&](const icu::UnicodeString& c) {
      if (contractions.contains(c)) return;
      for (int32_t i = 0; i < c.length(); i = c.moveIndex32(i, 1)) s->whole.push_back(c.char32At(i));
    });
    std::sort(s->pairs.begin(), s->pairs.end());
    std::sort(s->whole.begin(), s->whole.end());
    source = s.release();
  });
  return source;
}

// The block of the characters hi * 256 .. hi * 256 + 255, made at its first use.
const CeBlock* Block(uint32_t hi, const CeSource& source) {
  static std::atomic<const CeBlock*> blocks[256];
  const CeBlock* b = blocks[hi].load(std::memory_order_acquire);
  if (b) return b;
  static std::mutex mu;
  static std::unique_ptr<icu::CollationElementIterator> it;
  std::lock_guard lock(mu);
  b = blocks[hi].load(std::memory_order_relaxed);
  if (b) return b;
  if (!it) {
    it.reset(source.rbc->createCollationElementIterator(icu::UnicodeString()));
    if (!it) return nullptr;
  }
  auto block = std::make_unique<CeBlock>();
  for (uint32_t lo = 0; lo < 256; ++lo) {
    const auto c = static_cast<UChar32>(hi << 8 | lo);
    CeEntry& e = block->entry[lo];
    e.folded = static_cast<uint16_t>(c);
    if (U_IS_SURROGATE(c)) {
      e.flags = kWhole;
      continue;
    }
    UErrorCode status = U_ZERO_ERROR;
    it->setText(icu::UnicodeString(c), status);
    e.at = static_cast<uint32_t>(block->ces.size());
    if (U_FAILURE(status) || !ForEachElement(*it, [&](uint64_t ce) { block->ces.push_back(ce); }) ||
        block->ces.size() - e.at > 255) {
      block->ces.resize(e.at);
      e.flags = kWhole;
      continue;
    }
    e.count = static_cast<uint8_t>(block->ces.size() - e.at);
    const auto starter = std::lower_bound(source.pairs.begin(), source.pairs.end(), uint64_t(hi << 8 | lo) << 32);
    if (starter != source.pairs.end() && *starter >> 32 == (hi << 8 | lo)) e.flags |= kStarter;
    if (std::binary_search(source.whole.begin(), source.whole.end(), c)) e.flags |= kWhole;
    if (u_getIntPropertyValue(c, UCHAR_LEAD_CANONICAL_COMBINING_CLASS) != 0) e.flags |= kMark;
    const UChar32 simple = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    icu::UnicodeString full(c);
    full.foldCase(U_FOLD_CASE_DEFAULT);
    if (simple > 0xFFFF || full != icu::UnicodeString(simple)) e.flags |= kFoldExpands;
    else e.folded = static_cast<uint16_t>(simple);
  }
  b = block.release();
  blocks[hi].store(b, std::memory_order_release);
  return b;
}

// True when a contraction may begin with `starter` and go on with `next`.
bool Continues(const CeSource& source, uint32_t starter, uint32_t next) {
  return std::binary_search(source.pairs.begin(), source.pairs.end(), uint64_t{starter} << 32 | next);
}

// The bytes of one level of a key: on the stack for a name, on the heap beyond.
class LevelBytes {
 public:
  void Put(uint8_t b) {
    if (n_ < kSmall) {
      small_[n_++] = static_cast<char>(b);
      return;
    }
    if (n_ == kSmall) big_.assign(small_, kSmall);
    big_.push_back(static_cast<char>(b));
    ++n_;
  }
  std::string_view View() const { return n_ <= kSmall ? std::string_view(small_, n_) : std::string_view(big_); }
  void Clear() {
    n_ = 0;
    big_.clear();
  }

 private:
  static constexpr size_t kSmall = 192;
  char small_[kSmall];
  size_t n_ = 0;
  std::string big_;
};

// A text's key as its elements are given, level by level.
class KeyWriter {
 public:
  void Add(uint64_t ce) {
    const auto p = static_cast<uint32_t>(ce >> 32);
    if (p != 0) {
      primary_.Put(static_cast<uint8_t>(p >> 24));
      if (p & 0xFFFFFF) {
        primary_.Put(static_cast<uint8_t>(p >> 16));
        if (p & 0xFFFF) {
          primary_.Put(static_cast<uint8_t>(p >> 8));
          if (p & 0xFF) primary_.Put(static_cast<uint8_t>(p));
        }
      }
    }
    const auto lower = static_cast<uint32_t>(ce);
    Weight16(&secondary_, lower >> 16);
    Weight16(&tertiary_, lower & 0x3F3F);
  }
  void Clear() {
    primary_.Clear();
    secondary_.Clear();
    tertiary_.Clear();
  }
  void AppendTo(std::string* out) const {
    const std::string_view p = primary_.View(), s = secondary_.View(), t = tertiary_.View();
    out->reserve(out->size() + p.size() + s.size() + t.size() + 2);
    out->append(p);
    out->push_back('\x01');
    out->append(s);
    out->push_back('\x01');
    out->append(t);
  }

 private:
  static void Weight16(LevelBytes* level, uint32_t w) {
    if (w == 0) return;
    level->Put(static_cast<uint8_t>(w >> 8));
    if (w & 0xFF) level->Put(static_cast<uint8_t>(w));
  }
  LevelBytes primary_, secondary_, tertiary_;
};

// The elements of `s` (folded when `fold`) from the tables, or false where ICU
// must weigh the text whole.
bool TableElements(std::string_view s, bool fold, const CeSource& source, KeyWriter* w) {
  uint32_t prev = 0;
  uint8_t prev_flags = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = codec::NextCodePoint(s, &i);
    if (c > 0xFFFF) return false;
    const CeBlock* b = Block(c >> 8, source);
    if (!b) return false;
    const CeEntry* e = &b->entry[c & 0xFF];
    if (fold && (e->flags & kFoldExpands)) return false;
    if (fold && e->folded != c) {
      c = e->folded;
      b = Block(c >> 8, source);
      if (!b) return false;
      e = &b->entry[c & 0xFF];
    }
    if (e->flags & kWhole) return false;
    if ((prev_flags & kStarter) && ((e->flags & kMark) || Continues(source, prev, c))) return false;
    for (uint32_t k = 0; k < e->count; ++k) w->Add(b->ces[e->at + k]);
    prev = c;
    prev_flags = e->flags;
  }
  return true;
}

// The elements of `s` (folded when `fold`) as ICU weighs the whole text.
bool IcuElements(std::string_view s, bool fold, const CeSource& source, KeyWriter* w) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (fold) u.foldCase(U_FOLD_CASE_DEFAULT);
  std::unique_ptr<icu::CollationElementIterator> it(source.rbc->createCollationElementIterator(u));
  return it && ForEachElement(*it, [&](uint64_t ce) { w->Add(ce); });
}

// ICU's own sort key, for a collator that is not rule-based.
void AppendIcuSortKey(const icu::Collator& c, std::string_view s, bool fold, std::string* out) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (fold) u.foldCase(U_FOLD_CASE_DEFAULT);
  const size_t at = out->size();
  out->resize(at + 64);
  int32_t need = c.getSortKey(u, reinterpret_cast<uint8_t*>(out->data() + at), 64);
  if (need > 64) {
    out->resize(at + static_cast<size_t>(need));
    need = c.getSortKey(u, reinterpret_cast<uint8_t*>(out->data() + at), need);
  }
  // Without the terminating zero: a key that ends first sorts first.
  out->resize(at + static_cast<size_t>(need > 0 ? need - 1 : 0));
}

}  // namespace

void AppendSortKey(std::string_view s, bool fold, std::string* out) {
  CONTACTS_ASSERT_EXPENSIVE(codec::IsValidUtf8(s));
  const icu::Collator* c = Collator();
  if (!c) {
    out->append(fold ? FoldCase(s) : std::string(s));
    return;
  }
  const CeSource* source = Source();
  if (!source) {
    AppendIcuSortKey(*c, s, fold, out);
    return;
  }
  KeyWriter w;
  if (!TableElements(s, fold, *source, &w)) {
    w.Clear();
    // ICU fails only where it finds no memory: a key of another form would
    // misplace the text among the others.
    if (!IcuElements(s, fold, *source, &w)) throw std::bad_alloc();
  }
  w.AppendTo(out);
}

}  // namespace engine
