// The row scanner and the quick pass that finds the rows (see XmlRows.h).
#include "engine/xml/XmlRows.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/Packets.h"
#include "engine/util/Codec.h"
#include "engine/util/SecondThread.h"
#include "engine/xml/XmlText.h"

namespace engine {

namespace {

using xmltext::Excerpt;
using xmltext::IsXmlSpace;
using xmltext::Tag;
using xmltext::ValueDecoder;

// ---- Cells ----------------------------------------------------------------------------

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns the text of one cell into a value of the field's type.
bool ParseValue(FieldType type, std::string_view text, Value* v) {
  switch (type) {
    case FieldType::kString:
      if (!codec::IsValidUtf8(text)) return false;
      // Into the string the previous row left here, if any: no allocation per row.
      if (auto* s = std::get_if<std::string>(v))
        s->assign(text);
      else
        *v = std::string(text);
      return true;
    case FieldType::kBytes: {
      if (text.size() % 2) return false;
      std::string bytes(text.size() / 2, '\0');
      for (size_t i = 0; i < bytes.size(); ++i) {
        int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<char>(hi * 16 + lo);
      }
      *v = std::move(bytes);
      return true;
    }
    case FieldType::kInt8:
    case FieldType::kInt16:
    case FieldType::kInt32:
    case FieldType::kInt64: {
      int64_t i = 0;
      if (!codec::ParseInt64(text, &i)) return false;
      *v = i;
      return true;
    }
    case FieldType::kFloat64: {
      double d = 0;
      if (!codec::ParseDouble(text, &d)) return false;
      *v = d;
      return true;
    }
    case FieldType::kBoolean:
      if (text == "true")
        *v = true;
      else if (text == "false")
        *v = false;
      else
        return false;
      return true;
    case FieldType::kDate:
    case FieldType::kTime:
    case FieldType::kDateTime: {
      int64_t i = 0;
      bool ok = type == FieldType::kDate   ? codec::ParseDate(text, &i)
                : type == FieldType::kTime ? codec::ParseTime(text, &i)
                                           : codec::ParseDateTime(text, &i);
      if (!ok) return false;
      *v = i;
      return true;
    }
  }
  return false;
}

// "c<n>" with n a plain decimal below `count`; -1 otherwise.
int CellIndex(std::string_view name, size_t count) {
  if (name.size() < 2 || name[0] != 'c') return -1;
  if (name[1] == '0' && name.size() > 2) return -1;
  size_t n = 0;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    n = n * 10 + static_cast<size_t>(name[i] - '0');
    if (n >= count) return -1;
  }
  return static_cast<int>(n);
}

// Collects one row's cells as they are read (checking names, repeats, lengths
// and types) and hands each finished row to the store.
class RowBuilder {
 public:
  explicit RowBuilder(StoreImpl* store)
      : RowBuilder(store, RowMemoryLimit(store->Options()) / RowCostEstimate(*store)) {}
  RowBuilder(StoreImpl* store, uint64_t max_rows)
      : store_(store), fields_(store->Fields()), values_(fields_.size()), seen_(fields_.size()), max_rows_(max_rows) {}

  void Begin() {
    ++row_no_;
    std::fill(seen_.begin(), seen_.end(), 0);
  }
  Status Cell(std::string_view name, std::string_view text) {
    const int f = CellIndex(name, fields_.size());
    if (f < 0) return Status::BadPacket(Where() + "unknown attribute " + Excerpt(name));
    if (seen_[f]) return Status::BadPacket(Where() + "attribute " + Excerpt(name) + " is given twice");
    seen_[f] = 1;
    const FieldDesc& d = fields_[f];
    // A text that cannot fit its field is refused before it is copied.
    if (d.type == FieldType::kString && text.size() > 4 * size_t{d.size})
      return Status::BadPacket(Where() + "value of field '" + d.name + "' is longer than " + std::to_string(d.size) +
                               " characters");
    if (!ParseValue(d.type, text, &values_[f])) {
      if (d.type == FieldType::kString)
        return Status::BadPacket(Where() + "the value of field " + Excerpt(d.name) + " is not valid UTF-8");
      return Status::BadPacket(Where() + Excerpt(text) + " is not a valid " + TypeName(d.type) + " for field " +
                               Excerpt(d.name));
    }
    return Status::OK();
  }
  Status End() {
    // A field the row did not name has no value. (The others keep their strings'
    // memory from row to row.)
    for (size_t f = 0; f < values_.size(); ++f)
      if (!seen_[f]) values_[f] = std::monostate{};
    // The rows' count is known only at the end: each row is checked against the
    // most that fit before it is stored.
    if (row_no_ > max_rows_)
      return Status::TooLarge("the packet's rows (" + std::to_string(row_no_) +
                              " and more) would take more than the " +
                              std::to_string(RowMemoryLimit(store_->Options()) >> 20) +
                              " MiB they may take in memory");
    return store_->AppendLoaded(values_, row_no_, /*utf8_checked=*/true);  // by ParseValue
  }
  std::string Where() const { return "row " + std::to_string(row_no_) + ": "; }
  uint64_t max_rows() const { return max_rows_; }

 private:
  StoreImpl* store_;
  const std::vector<FieldDesc>& fields_;
  std::vector<Value> values_;
  std::vector<uint8_t> seen_;
  size_t row_no_ = 0;
  uint64_t max_rows_;
};

// ---- Bytes ----------------------------------------------------------------------------

constexpr std::string_view kCdataOpen = "<![CDATA[";

// Index of the first `what` at or after `from`, or npos.
size_t Find(std::string_view s, size_t from, std::string_view what) {
  return from > s.size() ? std::string_view::npos : s.find(what, from);
}

// Where the tag starting at s[i] ('<') ends (one past its '>'), quotes respected;
// npos when it does not end. *self_closing: it ends with "/>".
size_t TagEnd(std::string_view s, size_t i, bool* self_closing) {
  char quote = 0;
  for (size_t k = i + 1; k < s.size(); ++k) {
    const char c = s[k];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      *self_closing = s[k - 1] == '/';
      return k + 1;
    } else if (c == '<') {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Reads the rows from s[sec->content] up to their end tag (ScanRows).
class RowScanner {
 public:
  // `told(offset)` is told the offset reached after each row; false stops the scan.
  using Told = std::function<bool(size_t)>;
  RowScanner(std::string_view s, const RowsSection* sec, RowBuilder* row, Told told)
      : s_(s), sec_(sec), row_(row), told_(std::move(told)) {}

  // Reads rows from s_[from] on, up to the rows' end tag. With `stop_at`, stops
  // instead where the scan reaches or passes that offset between two rows, and
  // sets *stopped to where it stands then: a place from which Run goes on.
  Status Run(size_t from, size_t stop_at = std::string_view::npos, size_t* stopped = nullptr) {
    size_t i = from;
    // (When the quick pass found the section's end, this pass must end there too,
    // or the bytes are refused.)
    while (true) {
      i = SkipMisc(i);
      if (i >= stop_at) {
        *stopped = i;
        return Status::OK();
      }
      if (i >= s_.size()) return Fault(i, "the end tag </rows> is missing");
      if (s_[i] != '<' || IsCdata(i)) return Status::BadPacket("rows: unexpected text at byte " + std::to_string(i));
      if (IsBadPi(i)) return Fault(i, "malformed processing instruction");
      if (s_.substr(i).starts_with("</")) {
        size_t k = i + 2;
        if (!s_.substr(k).starts_with("rows")) return Fault(i, "end tag does not match its start tag");
        k = SkipSpace(k + 4);
        if (k >= s_.size() || s_[k] != '>' || (sec_->close != RowsSection::kUnknown && i != sec_->close))
          return Fault(i, "malformed end tag");
        return Status::OK();
      }
      if (Status st = Row(&i); !st.ok()) return st;
      if (told_ && !told_(i)) return Status::Cancelled();
    }
  }

 private:
  Status Fault(size_t at, const char* what) const {
    return Status::BadPacket(std::string("not a valid XML packet: ") + what + " at byte " + std::to_string(at));
  }
  size_t SkipSpace(size_t i) const {
    while (i < s_.size() && IsXmlSpace(s_[i])) ++i;
    return i;
  }
  // Whitespace, comments, processing instructions and CDATA sections of whitespace;
  // returns the next other byte (the '<' of a CDATA section that holds text).
  size_t SkipMisc(size_t i) const {
    while (true) {
      i = SkipSpace(i);
      std::string_view rest = s_.substr(std::min(i, s_.size()));
      size_t end;
      if (rest.starts_with("<!--")) {
        end = Find(s_, i + 4, "-->"), end = end == std::string_view::npos ? end : end + 3;
      } else if (rest.starts_with("<?")) {
        // A processing instruction names its target, as the XML parser requires.
        if (rest.size() < 3 || !TargetStart(rest[2])) return i;
        end = Find(s_, i + 2, "?>"), end = end == std::string_view::npos ? end : end + 2;
      } else if (rest.starts_with(kCdataOpen)) {
        const size_t text = i + kCdataOpen.size();
        end = Find(s_, text, "]]>");
        if (end == std::string_view::npos) return s_.size();
        for (size_t k = text; k < end; ++k)
          if (!IsXmlSpace(s_[k])) return i;
        end += 3;
      } else {
        return i;
      }
      if (end == std::string_view::npos) return s_.size();
      i = end;
    }
  }
  // Whether s_[i] ('<') opens a CDATA section, or a processing instruction without
  // a target: what SkipMisc stops at that is not an element.
  bool IsCdata(size_t i) const { return s_.substr(i).starts_with(kCdataOpen); }
  bool IsBadPi(size_t i) const { return s_.substr(i).starts_with("<?"); }
  // The first byte of a processing instruction's target: a letter, '_', ':' or any
  // byte of a character above U+007F.
  static bool TargetStart(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
  }
  static bool NameChar(char c) {
    return !(IsXmlSpace(c) || c == '=' || c == '/' || c == '>' || c == '<' || c == '"' || c == '\'');
  }

  // One element at s_[*i] ('<'), which must be <row>.
  Status Row(size_t* pos) {
    size_t i = *pos + 1;
    size_t n = i;
    while (n < s_.size() && NameChar(s_[n])) ++n;
    std::string_view name = s_.substr(i, n - i);
    if (name.empty()) return Fault(*pos, "malformed start tag");
    if (name != "row") return Status::BadPacket("rows: unexpected element " + Tag(name));
    row_->Begin();
    i = n;
    while (true) {
      const size_t before = i;
      i = SkipSpace(i);
      if (i >= s_.size()) return Fault(*pos, "malformed start tag");
      if (s_[i] == '/') {
        if (i + 1 >= s_.size() || s_[i + 1] != '>') return Fault(i, "malformed start tag");
        *pos = i + 2;
        return row_->End();
      }
      if (s_[i] == '>') {
        // Only whitespace, comments and processing instructions before </row>.
        size_t k = SkipMisc(i + 1);
        if (k >= s_.size()) return Fault(i, "the end tag </row> is missing");
        if (!s_.substr(k).starts_with("</")) {
          if (IsBadPi(k)) return Fault(k, "malformed processing instruction");
          if (s_[k] == '<' && !IsCdata(k)) return Status::BadPacket(row_->Where() + "unexpected element");
          return Status::BadPacket(row_->Where() + "unexpected text");
        }
        size_t t = k + 2;
        if (!s_.substr(t).starts_with("row")) return Fault(k, "end tag does not match its start tag");
        t = SkipSpace(t + 3);
        if (t >= s_.size() || s_[t] != '>') return Fault(k, "malformed end tag");
        *pos = t + 1;
        return row_->End();
      }
      if (i == before) return Fault(i, "malformed attribute");  // attributes need blanks between them
      size_t e = i;
      while (e < s_.size() && NameChar(s_[e])) ++e;
      std::string_view attr = s_.substr(i, e - i);
      if (attr.empty()) return Fault(i, "malformed attribute");
      e = SkipSpace(e);
      if (e >= s_.size() || s_[e] != '=') return Fault(e, "malformed attribute");
      e = SkipSpace(e + 1);
      if (e >= s_.size() || (s_[e] != '"' && s_[e] != '\'')) return Fault(e, "malformed attribute");
      const size_t vbegin = e + 1;
      const size_t vend = s_.find(s_[e], vbegin);
      if (vend == std::string_view::npos) return Fault(e, "malformed attribute");
      std::string_view raw = s_.substr(vbegin, vend - vbegin);
      if (raw.find('<') != std::string_view::npos) return Fault(vbegin, "malformed attribute");
      std::string_view value = decoder_.Decode(raw);
      if (decoder_.bad_reference()) return Fault(vbegin, "character reference to no character");
      if (Status st = row_->Cell(attr, value); !st.ok()) return st;
      i = vend + 1;
    }
  }

  std::string_view s_;
  const RowsSection* sec_;
  RowBuilder* row_;
  Told told_;
  ValueDecoder decoder_;
};

}  // namespace

RowsStart FindRowsStart(std::string_view s, RowsSection* sec) {
  size_t i = 0;
  int depth = 0;
  while (true) {
    i = s.find('<', i);
    if (i == std::string_view::npos) return RowsStart::kNone;
    std::string_view rest = s.substr(i);
    size_t next;
    if (rest.starts_with("<?")) {
      next = Find(s, i + 2, "?>");
      if (next != std::string_view::npos) next += 2;
    } else if (rest.starts_with("<!--")) {
      next = Find(s, i + 4, "-->");
      if (next != std::string_view::npos) next += 3;
    } else if (rest.starts_with(kCdataOpen)) {
      next = Find(s, i + kCdataOpen.size(), "]]>");
      if (next != std::string_view::npos) next += 3;
    } else if (rest.starts_with("<!")) {
      sec->open = i;
      return RowsStart::kDoctype;
    } else if (rest.starts_with("</")) {
      bool unused = false;
      next = TagEnd(s, i, &unused);
      if (--depth < 0) return RowsStart::kNone;
    } else {
      bool self_closing = false;
      next = TagEnd(s, i, &self_closing);
      if (next == std::string_view::npos) return RowsStart::kNone;
      if (depth == 1 && !self_closing && rest.size() > 5 && rest.starts_with("<rows") &&
          (IsXmlSpace(rest[5]) || rest[5] == '>')) {
        sec->open = i;
        sec->content = next;
        return RowsStart::kFound;
      }
      if (!self_closing) ++depth;
    }
    if (next == std::string_view::npos) return RowsStart::kNone;
    i = next;
  }
}

bool FindRowsEnd(std::string_view s, RowsSection* sec) {
  size_t i = sec->content;
  while (true) {
    i = s.find('<', i);
    if (i == std::string_view::npos) return false;
    std::string_view rest = s.substr(i);
    size_t next = i + 1;
    if (rest.starts_with("<!--")) {
      next = Find(s, i + 4, "-->");
      if (next == std::string_view::npos) return false;
      next += 3;
    } else if (rest.starts_with("<?")) {
      next = Find(s, i + 2, "?>");
      if (next == std::string_view::npos) return false;
      next += 2;
    } else if (rest.starts_with(kCdataOpen)) {
      next = Find(s, i + kCdataOpen.size(), "]]>");
      if (next == std::string_view::npos) return false;
      next += 3;
    } else if (rest.starts_with("</rows") && rest.size() > 6 && (IsXmlSpace(rest[6]) || rest[6] == '>')) {
      sec->close = i;
      return true;
    }
    i = next;
  }
}

namespace {

// Where the rows may be read in two parts: the start of a row element near the
// middle of the rows, or npos. Only for rows whose end is known, with two cores,
// and so few bytes that no number of rows they can hold (a row takes at least
// "<row/>") reaches the rows' limit: the two parts never need to share it.
size_t SplitPoint(std::string_view doc, const RowsSection& sec, uint64_t max_rows, const StoreOptions& options) {
  if (sec.close == RowsSection::kUnknown) return std::string_view::npos;
  const size_t bytes = sec.close - sec.content;
  if (bytes < std::max<size_t>(options.parallel_scan_from, 2) || bytes / 6 >= max_rows || !TwoCores(options))
    return std::string_view::npos;
  for (size_t at = doc.find("<row", sec.content + bytes / 2); at < sec.close; at = doc.find("<row", at + 1)) {
    const char after = at + 4 < doc.size() ? doc[at + 4] : '\0';
    if (IsXmlSpace(after) || after == '/' || after == '>') return at;
  }
  return std::string_view::npos;
}

}  // namespace

Status ScanRows(std::string_view doc, const RowsSection& sec, StoreImpl* store, ProgressMeter* meter) {
  assert(store->RecordCount() == 0);
  RowBuilder row(store);
  auto told = [meter](size_t at) { return !meter || meter->At(at); };
  const size_t split = SplitPoint(doc, sec, row.max_rows(), store->Options());
  if (split == std::string_view::npos) return RowScanner(doc, &sec, &row, told).Run(sec.content);
  // Two parts side by side: the rows from the split on into a store of their own,
  // on a second thread; those before it here. The split is a guess at where a row
  // begins: it holds when the rows read here reach it exactly. Then the second
  // part's rows follow the first's. When they pass over it (it lay inside a
  // comment, say), or the second part was refused or ran out of memory, the rows are
  // read on from where this scan stands, as one scan would read them: so every
  // refusal reads as it would, its row numbers included.
  // The second part's rows are made on its thread, in memory of its own, and what
  // both threads touch row by row has a cache line to itself: no line goes back and
  // forth between the cores at every row. The part itself is made here, before the
  // thread starts: the scan here raises the store's auto-increment counter, which
  // EmptyPart reads.
  std::unique_ptr<StoreImpl> part = store->EmptyPart();
  Status part_status;
  struct alignas(64) Progressed {
    std::atomic<size_t> at;  // how far the thread has read, told a stride at a time
  } shared;
  shared.at.store(split);
  SecondThread worker(store->Options(), [&, max_rows = row.max_rows()](const std::atomic<bool>& stop) {
    RowBuilder part_row(part.get(), max_rows);
    size_t next_told = split + ProgressMeter::kByteStride;
    part_status = RowScanner(doc, &sec, &part_row, [&](size_t at) {
                    if (at >= next_told) {
                      shared.at.store(at, std::memory_order_relaxed);
                      next_told = at + ProgressMeter::kByteStride;
                    }
                    return !stop.load(std::memory_order_relaxed);
                  }).Run(split);
  });
  if (!worker.Started()) return RowScanner(doc, &sec, &row, told).Run(sec.content);  // one part, here
  // The progress told is the bytes both parts have read.
  auto both = [&](size_t at) { return told(at + (shared.at.load(std::memory_order_relaxed) - split)); };
  size_t stopped = 0;
  if (Status st = RowScanner(doc, &sec, &row, both).Run(sec.content, split, &stopped); !st.ok()) return st;
  // (The second part is waited for even when the split did not hold: that is rare,
  // and the outcome then does not hang on how far the thread got.)
  struct Stopped {};
  bool part_failed = false;
  try {
    worker.Wait([&] {
      if (!told(shared.at.load(std::memory_order_relaxed))) throw Stopped{};  // ~SecondThread stops the thread
    });
  } catch (const Stopped&) {
    return Status::Cancelled();
  } catch (const std::bad_alloc&) {
    part_failed = true;  // read again here, where memory may still do for one part
  }
  if (stopped == split && !part_failed && part_status.ok()) {
    store->AppendLoadedPart(*part);
    return Status::OK();
  }
  part.reset();
  return RowScanner(doc, &sec, &row, told).Run(stopped);
}

}  // namespace engine
