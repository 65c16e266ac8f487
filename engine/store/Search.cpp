// Search terms and the text columns behind FindFirst (Search.h).
#include "engine/store/Search.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "engine/util/Codec.h"
#include "engine/util/Collation.h"

namespace engine {

namespace {

// codec::IsAscii, eight bytes at a time: a walk of the rows asks it of every text.
bool IsAsciiWords(std::string_view v) {
  const char* p = v.data();
  size_t n = v.size();
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    high |= w;
  }
  for (; n; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ull) == 0;
}

}  // namespace

// ---- Matcher --------------------------------------------------------------------------

bool Matcher::Match(const Cell& c) const {
  if (null_key) return c.null;
  if (c.null) return false;
  switch (type) {
    case FieldType::kString: return MatchText(c.s);
    case FieldType::kBytes: return c.s == text;
    case FieldType::kFloat64: return c.d == d;
    case FieldType::kBoolean: return c.b == b;
    default: return c.i == i;
  }
}

bool Matcher::MatchText(std::string_view v) const {
  if (!ci) return partial ? v.substr(0, text.size()) == text : v == text;
  // ASCII text folds to ASCII of the same length: a cheap test first.
  if (IsAsciiWords(v)) {
    if (!text_ascii) return false;
    if (partial ? v.size() < text.size() : v.size() != text.size()) return false;
    for (size_t k = 0; k < text.size(); ++k)
      if (AsciiLower(v[k]) != text[k]) return false;
    return true;
  }
  std::string f(v);
  const size_t n = FoldInPlace(f.data(), f.size());
  if (n != SIZE_MAX) f.resize(n);
  else f = FoldCase(v);
  return partial ? std::string_view(f).substr(0, text.size()) == text : f == text;
}

bool Matcher::Prepare(const Value& key) {
  if (IsNull(key)) {
    null_key = true;
    return true;
  }
  const FieldType t = type;
  if (t == FieldType::kString || t == FieldType::kBytes) {
    if (const auto* s = std::get_if<std::string>(&key)) text = *s;
    else if (const auto* ki = std::get_if<int64_t>(&key)) codec::AppendInt64(&text, *ki);
    else if (const auto* kd = std::get_if<double>(&key)) codec::AppendDouble(&text, *kd);
    else if (const auto* kb = std::get_if<bool>(&key)) text = *kb ? "true" : "false";
    if (t == FieldType::kString) {
      if (!codec::IsValidUtf8(text)) return false;
      if (ci) text = FoldCase(text);
      text_ascii = codec::IsAscii(text);
    }
    return true;
  }
  if (t == FieldType::kBoolean) {
    if (const auto* kb = std::get_if<bool>(&key)) { b = *kb; return true; }
    if (const auto* ki = std::get_if<int64_t>(&key)) { b = *ki != 0; return *ki == 0 || *ki == 1; }
    if (const auto* ks = std::get_if<std::string>(&key)) {
      std::string f = FoldCase(*ks);
      if (f == "true") { b = true; return true; }
      if (f == "false") { b = false; return true; }
    }
    return false;
  }
  double kd_val = 0;
  bool have_d = false;
  int64_t ki_val = 0;
  bool have_i = false;
  if (const auto* ki = std::get_if<int64_t>(&key)) { ki_val = *ki; have_i = true; }
  else if (const auto* kd = std::get_if<double>(&key)) { kd_val = *kd; have_d = true; }
  else if (const auto* kb = std::get_if<bool>(&key)) { ki_val = *kb ? 1 : 0; have_i = true; }
  else if (const auto* ks = std::get_if<std::string>(&key)) {
    if (t == FieldType::kDate) have_i = codec::ParseDate(*ks, &ki_val);
    else if (t == FieldType::kTime) have_i = codec::ParseTime(*ks, &ki_val);
    else if (t == FieldType::kDateTime) have_i = codec::ParseDateTime(*ks, &ki_val);
    else if (!(have_i = codec::ParseInt64(*ks, &ki_val))) have_d = codec::ParseDouble(*ks, &kd_val);
  }
  if (t == FieldType::kFloat64) {
    if (have_i) { d = static_cast<double>(ki_val); return true; }
    d = kd_val;
    return have_d;
  }
  if (have_d) {
    if (!(std::trunc(kd_val) == kd_val && kd_val >= -9.2e18 && kd_val <= 9.2e18)) return false;
    ki_val = static_cast<int64_t>(kd_val);
    have_i = true;
  }
  i = ki_val;
  return have_i;
}

// ---- SearchCache ----------------------------------------------------------------------

namespace {

// FoldCase of each character U+0080 to U+07FF (two bytes in UTF-8) where it is at
// most two bytes long: Cyrillic, Greek, Latin with marks ("ß" is "ss"). Full case
// folding maps each character on its own, so a text folds character by character.
struct TwoByteFold {
  uint8_t len = 0;  // 0: longer, left to FoldCase
  char bytes[2] = {};
};

const std::array<TwoByteFold, 0x800>& TwoByteFolds() {
  static const std::array<TwoByteFold, 0x800> table = [] {
    std::array<TwoByteFold, 0x800> t{};
    for (uint32_t cp = 0x80; cp < 0x800; ++cp) {
      const char utf8[2] = {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
      const std::string f = FoldCase(std::string_view(utf8, 2));
      if (f.size() > 2) continue;
      t[cp].len = static_cast<uint8_t>(f.size());
      std::memcpy(t[cp].bytes, f.data(), f.size());
    }
    return t;
  }();
  return table;
}

}  // namespace

size_t FoldInPlace(char* text, size_t n) {
  const std::array<TwoByteFold, 0x800>& folds = TwoByteFolds();
  size_t in = 0, out = 0;
  while (in < n) {
    const unsigned char c = static_cast<unsigned char>(text[in]);
    if (c < 0x80) {
      text[out++] = AsciiLower(static_cast<char>(c));
      ++in;
      continue;
    }
    if (c < 0xC0 || c >= 0xE0 || in + 1 >= n) return SIZE_MAX;
    const TwoByteFold& f = folds[(uint32_t{c} & 0x1F) << 6 | (static_cast<unsigned char>(text[in + 1]) & 0x3F)];
    if (f.len == 0) return SIZE_MAX;
    // out <= in: the folded bytes never pass the ones still to be read.
    text[out] = f.bytes[0];
    if (f.len == 2) text[out + 1] = f.bytes[1];
    out += f.len;
    in += 2;
  }
  return out;
}

bool SearchCache::Put(const RowLayout& layout, const char* row, Column* c, size_t seq) {
  const Cell cell = layout.Decode(row, c->field);
  if (cell.null) {
    c->len[seq] = kNull;
    c->off[seq] = 0;
    return true;
  }
  const size_t at = c->text.size();
  if (at + cell.s.size() >= kGone) return false;
  c->text.insert(c->text.end(), cell.s.begin(), cell.s.end());
  if (c->fold) {
    const size_t n = FoldInPlace(c->text.data() + at, cell.s.size());
    if (n != SIZE_MAX) {
      c->text.resize(at + n);
    } else {
      c->text.resize(at);
      const std::string folded = FoldCase(cell.s);
      if (at + folded.size() >= kGone) return false;
      c->text.insert(c->text.end(), folded.begin(), folded.end());
    }
  }
  c->len[seq] = static_cast<uint32_t>(c->text.size() - at);
  c->off[seq] = static_cast<uint32_t>(at);
  return true;
}

void SearchCache::Compact(Column* c) {
  std::vector<char, LargeAllocator<char>> text;
  text.reserve(c->text.size() - c->garbage);
  for (size_t s = 0; s < c->len.size(); ++s) {
    if (c->len[s] >= kGone) continue;
    const uint32_t at = static_cast<uint32_t>(text.size());
    const char* from = c->text.data() + c->off[s];
    text.insert(text.end(), from, from + c->len[s]);
    c->off[s] = at;
  }
  c->text.swap(text);
  c->garbage = 0;
}

SearchCache::Column* SearchCache::Find(int field, bool fold) {
  for (Column& c : columns_)
    if (c.field == field && c.fold == fold) return &c;
  return nullptr;
}

void SearchCache::Build(const RowLayout& layout, int field, bool fold, uint64_t seq_end, const RowSeq& rows) {
  std::vector<char*, LargeAllocator<char*>> by_seq;
  if (columns_.empty()) {
    by_seq.assign(seq_end, nullptr);
    rows.ForEach([&](char* r) { by_seq[RowLayout::Seq(r)] = r; });
  }
  const auto& index = columns_.empty() ? by_seq : by_seq_;
  Column c;
  c.field = field;
  c.fold = fold;
  c.len.assign(index.size(), kGone);
  c.off.assign(index.size(), 0);
  // The text's size guessed from the first rows (folding keeps it about the same),
  // so that the column is not copied over and over as it grows.
  size_t sampled = 0, sample_bytes = 0;
  for (size_t s = 0; s < index.size() && sampled < 1024; ++s)
    if (index[s]) {
      ++sampled;
      const Cell cell = layout.Decode(index[s], field);
      if (!cell.null) sample_bytes += cell.s.size();
    }
  if (sampled) {
    const double guess = static_cast<double>(sample_bytes) / static_cast<double>(sampled) *
                         static_cast<double>(rows.size()) * 1.125;
    c.text.reserve(static_cast<size_t>(std::min(guess, static_cast<double>(kGone))));
  }
  for (size_t s = 0; s < index.size(); ++s)
    if (index[s] && !Put(layout, index[s], &c, s)) throw std::bad_alloc();  // past 4 GiB of text
  columns_.reserve(columns_.size() + 1);
  if (columns_.empty()) by_seq_.swap(by_seq);
  columns_.push_back(std::move(c));
}

bool SearchCache::Scan(const Column& c, const Matcher& m, size_t limit, std::vector<char*>* out) const {
  const size_t n = c.len.size();
  const uint32_t* len = c.len.data();
  if (m.null_key) {
    for (size_t s = 0; s < n; ++s)
      if (len[s] == kNull) {
        if (out->size() == limit) return false;
        out->push_back(by_seq_[s]);
      }
    return true;
  }
  const size_t k = m.text.size();
  const char* key = m.text.data();
  const char* text = c.text.data();
  for (size_t s = 0; s < n; ++s) {
    const uint32_t l = len[s];
    // kNull and kGone are longer than any text: the length test rejects them.
    if (m.partial ? (l < k || l >= kGone) : l != k) continue;
    // An empty key matches every text of its length; the column's text may then be
    // empty too, with no storage behind it (memcmp takes no null pointer, even for 0 bytes).
    if (k != 0 && std::memcmp(text + c.off[s], key, k) != 0) continue;
    if (out->size() == limit) return false;
    out->push_back(by_seq_[s]);
  }
  return true;
}

bool SearchCache::Candidates(const RowLayout& layout, const Matcher& m, size_t limit, uint64_t seq_end,
                             const RowSeq& rows, std::vector<char*>* out) {
  Column* c = Find(m.field, m.ci);
  if (!c) {
    // The first search of a field after an open walks the rows in order and stops
    // at the first match: a column costs more than that walk, and pays only when
    // the field is searched again.
    const std::pair<int, bool> column{m.field, m.ci};
    if (std::find(walked_.begin(), walked_.end(), column) == walked_.end()) {
      walked_.push_back(column);
      return false;
    }
    Build(layout, m.field, m.ci, seq_end, rows);
    c = &columns_.back();
  }
  return Scan(*c, m, limit, out);
}

void SearchCache::Added(const RowLayout& layout, char* row) noexcept {
  if (columns_.empty()) return;
  try {
    const size_t seq = RowLayout::Seq(row);
    if (seq >= by_seq_.size()) {
      by_seq_.resize(seq + 1, nullptr);
      for (Column& c : columns_) {
        c.len.resize(seq + 1, kGone);
        c.off.resize(seq + 1, 0);
      }
    }
    by_seq_[seq] = row;
    for (Column& c : columns_)
      if (!Put(layout, row, &c, seq)) throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
    Clear();
  }
}

void SearchCache::Replaced(const RowLayout& layout, char* old_row, char* new_row) noexcept {
  if (columns_.empty()) return;
  (void)old_row;
  try {
    const size_t seq = RowLayout::Seq(new_row);
    by_seq_[seq] = new_row;
    for (Column& c : columns_) {
      if (c.len[seq] < kGone) c.garbage += c.len[seq];
      if (!Put(layout, new_row, &c, seq)) throw std::bad_alloc();
      if (c.garbage > c.text.size() / 2 && c.garbage > (size_t{1} << 16)) Compact(&c);
    }
  } catch (const std::bad_alloc&) {
    Clear();
  }
}

void SearchCache::Removed(const char* row) noexcept {
  if (columns_.empty()) return;
  const size_t seq = RowLayout::Seq(row);
  by_seq_[seq] = nullptr;
  for (Column& c : columns_) {
    if (c.len[seq] < kGone) c.garbage += c.len[seq];
    c.len[seq] = kGone;
  }
}

void SearchCache::Moved(const RowSeq& rows) noexcept {
  if (columns_.empty()) return;
  rows.ForEach([&](char* r) { by_seq_[RowLayout::Seq(r)] = r; });
}

void SearchCache::Clear() noexcept {
  std::vector<Column>().swap(columns_);
  decltype(by_seq_)().swap(by_seq_);
}

}  // namespace engine
