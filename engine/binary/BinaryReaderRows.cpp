// The row section of a binary packet. Version 1: every row decoded into values;
// version 2: every row checked where it lies and copied into the store whole.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/binary/BinaryReaderPrivate.h"

namespace engine::binaryread {

namespace {

// The row count of the row section, checked against the bytes that remain (a row
// takes at least `min_row` bytes) and against the memory the rows would take.
Status ReadRowCount(In* p, const StoreImpl& store, size_t min_row, uint64_t* count) {
  const Section& s = kRowsSection;
  if (!p->U64(count)) return Truncated(s);
  if (*count > p->left() / min_row)
    return Bad(s, "count " + std::to_string(*count) + " does not fit in the " + std::to_string(p->left()) +
                      " bytes that remain");
  // A row of empty fields takes a byte here and some fifty in memory: what the
  // rows will take is checked before the first of them is made.
  return CheckRowsFit(store, *count);
}

// Version 1: every row decoded into values and handed to AppendLoaded.
Status ReadRowsV1(In& p, uint64_t count, StoreImpl* store, const char* base, ProgressMeter* meter) {
  const Section& s = kRowsSection;
  Status st;
  const std::vector<FieldDesc>& fields = store->Fields();
  const size_t nf = fields.size();
  const size_t null_bytes = (nf + 7) / 8;
  std::vector<int> widths(nf);
  for (size_t f = 0; f < nf; ++f) widths[f] = ValueWidth(fields[f].type);
  const uint8_t last_mask = static_cast<uint8_t>(nf % 8 == 0 ? 0 : 0xFFu << (nf % 8));
  std::vector<Value> values(nf);
  for (uint64_t r = 0; r < count; ++r) {
    std::string_view nulls;
    if (!p.Bytes(null_bytes, &nulls)) return Truncated(s);
    if (static_cast<uint8_t>(nulls[null_bytes - 1]) & last_mask)
      return Bad(s, "row " + std::to_string(r + 1) + ": null bits set past the last field");
    for (size_t f = 0; f < nf; ++f) {
      if (static_cast<uint8_t>(nulls[f / 8]) & (1u << (f % 8))) {
        values[f] = std::monostate();
        continue;
      }
      const int w = widths[f];
      if (w == 0) {
        uint32_t n;
        std::string_view b;
        if (!p.U32(&n) || !p.Bytes(n, &b)) return Truncated(s);
        if (auto* text = std::get_if<std::string>(&values[f]))
          text->assign(b);  // keeps the capacity of the row before
        else
          values[f] = std::string(b);
        continue;
      }
      std::string_view b;
      if (!p.Bytes(static_cast<size_t>(w), &b)) return Truncated(s);
      const uint64_t raw = codec::LoadLE(b.data(), w);
      switch (fields[f].type) {
        case FieldType::kInt8: values[f] = int64_t{static_cast<int8_t>(raw)}; break;
        case FieldType::kInt16: values[f] = int64_t{static_cast<int16_t>(raw)}; break;
        case FieldType::kInt32: values[f] = int64_t{static_cast<int32_t>(raw)}; break;
        case FieldType::kBoolean:
          if (raw > 1)
            return Bad(s, "row " + std::to_string(r + 1) + ": boolean value " + std::to_string(raw) +
                              " of field '" + fields[f].name + "' is neither 0 nor 1");
          values[f] = raw == 1;
          break;
        case FieldType::kFloat64: {
          double d;
          std::memcpy(&d, &raw, 8);
          values[f] = d;
          break;
        }
        default: values[f] = static_cast<int64_t>(raw); break;
      }
    }
    st = store->AppendLoaded(values, static_cast<size_t>(r + 1));
    if (!st.ok()) return Status::BadPacket("row section: " + st.message());
    if (!meter->At(static_cast<uint64_t>(p.p() - base))) return Status::Cancelled();
  }
  return Status::OK();
}

// True when s is 1 to `max` bytes of ASCII without a zero byte, or empty: a text
// that needs no closer look.
bool IsPlainAscii(std::string_view s, size_t max) {
  if (s.size() > max) return false;
  const char* d = s.data();
  size_t i = 0;
  constexpr uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, d + i, 8);
    if ((w & kHigh) || ((w - kOnes) & ~w & kHigh)) return false;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(d[i]);
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

// Version 2: every row checked where it lies and copied into the store whole.
class RowsV2 {
 public:
  explicit RowsV2(StoreImpl* store) : store_(store), fields_(store->Fields()), layout_(store->Layout()) {
    null_bytes_ = layout_.null_bytes;
    fixed_bytes_ = layout_.var_start - 8 - null_bytes_;
    const size_t nf = fields_.size();
    last_mask_ = static_cast<uint8_t>(nf % 8 == 0 ? 0 : 0xFFu << (nf % 8));
    for (size_t f = 0; f < nf; ++f) {
      const RowLayout::Slot& slot = layout_.slots[f];
      if (slot.var) {
        var_.push_back(static_cast<int>(f));
        continue;
      }
      const FieldType t = fields_[f].type;
      // The types whose every bit pattern is a value need no look unless null.
      const bool any = t == FieldType::kInt8 || t == FieldType::kInt16 || t == FieldType::kInt32 ||
                       t == FieldType::kInt64;
      fixed_.push_back(Fixed{static_cast<int>(f), slot.offset - 8, slot.width, any});
    }
  }

  // Checks the row at p's cursor and appends it. `r` is 0-based.
  Status Row(In* p, uint64_t r) {
    const Section& s = kRowsSection;
    const char* begin = p->p();
    std::string_view head;
    if (!p->Bytes(null_bytes_ + fixed_bytes_, &head)) return Truncated(s);
    const auto* nulls = reinterpret_cast<const uint8_t*>(head.data());
    if (nulls[null_bytes_ - 1] & last_mask_)
      return Bad(s, RowText(r) + ": null bits set past the last field");
    bool refused = false;  // a value the store would refuse: its own text below
    for (const Fixed& x : fixed_) {
      const char* v = head.data() + x.offset;
      if (nulls[x.field / 8] & (1u << (x.field % 8))) {
        if (codec::LoadLE(v, x.width) != 0)
          return Bad(s, RowText(r) + ": field '" + fields_[x.field].name + "' has no value but its bytes are not 0");
        continue;
      }
      if (x.any) continue;
      const uint64_t raw = codec::LoadLE(v, x.width);
      if (fields_[x.field].type == FieldType::kBoolean && raw > 1)
        return Bad(s, RowText(r) + ": boolean value " + std::to_string(raw) + " of field '" +
                          fields_[x.field].name + "' is neither 0 nor 1");
      if (!ValueFits(fields_[x.field].type, raw)) refused = true;
    }
    for (int f : var_) {
      uint64_t n;
      const char* after = codec::GetVarint64Ptr(p->p(), p->p() + std::min<size_t>(p->left(), 5), &n);
      if (!after && p->left() < 5) return Truncated(s);
      if (!after || n > UINT32_MAX || static_cast<size_t>(after - p->p()) != codec::VarintLength(n))
        return Bad(s, RowText(r) + ": the length of field '" + fields_[f].name + "' is not a shortest varint below 2^32");
      p->Skip(static_cast<size_t>(after - p->p()));
      std::string_view b;
      if (!p->Bytes(static_cast<size_t>(n), &b)) return Truncated(s);
      if (nulls[f / 8] & (1u << (f % 8))) {
        if (n != 0) return Bad(s, RowText(r) + ": field '" + fields_[f].name + "' has no value but a length of " + std::to_string(n));
        continue;
      }
      if (!refused) refused = !TextFits(fields_[f], b);
    }
    const size_t size = static_cast<size_t>(p->p() - begin);
    if (refused) return Refused(begin, size, r);
    store_->AppendPacked(begin, size);
    return Status::OK();
  }
  bool in_order() const { return in_order_; }

 private:
  struct Fixed {
    int field;
    uint32_t offset;  // in the row without its sequence number
    uint8_t width;
    bool any;  // every bit pattern is a value
  };
  static std::string RowText(uint64_t r) { return "row " + std::to_string(r + 1); }
  static bool ValueFits(FieldType t, uint64_t raw) {
    if (t == FieldType::kFloat64) {
      double d;
      std::memcpy(&d, &raw, 8);
      return std::isfinite(d);
    }
    int64_t lo, hi;
    const auto v = static_cast<int64_t>(raw);
    return !IntegerRange(t, &lo, &hi) || (v >= lo && v <= hi);
  }
  static bool TextFits(const FieldDesc& d, std::string_view b) {
    if (d.type == FieldType::kBytes) return b.size() <= kMaxBytesValue;
    if (IsPlainAscii(b, d.size)) return true;
    return codec::IsValidUtf8(b) && b.find('\0') == std::string_view::npos && codec::CountChars(b) <= d.size;
  }
  // A row with a value the store refuses: its values go the way of version 1, so
  // that the refusal reads the same. Should the store take them after all, the
  // row is in, but the claimed order is no longer trusted.
  Status Refused(const char* body, size_t size, uint64_t r) {
    std::string row(8, '\0');
    row.append(body, size);
    std::vector<Value> values(fields_.size());
    for (size_t f = 0; f < fields_.size(); ++f) {
      const Cell c = layout_.Decode(row.data(), static_cast<int>(f));
      if (c.null) continue;
      switch (fields_[f].type) {
        case FieldType::kString:
        case FieldType::kBytes: values[f] = std::string(c.s); break;
        case FieldType::kFloat64: values[f] = c.d; break;
        case FieldType::kBoolean: values[f] = c.b; break;
        default: values[f] = c.i; break;
      }
    }
    Status st = store_->AppendLoaded(values, static_cast<size_t>(r + 1));
    if (!st.ok()) return Status::BadPacket("row section: " + st.message());
    in_order_ = false;
    return Status::OK();
  }

  StoreImpl* store_;
  const std::vector<FieldDesc>& fields_;
  const RowLayout& layout_;
  size_t null_bytes_;
  size_t fixed_bytes_;
  uint8_t last_mask_;
  std::vector<Fixed> fixed_;
  std::vector<int> var_;
  bool in_order_ = true;
};

}  // namespace

Status ReadRows(In* in, uint16_t version, size_t index_count, StoreImpl* store, const char* base,
                ProgressMeter* meter, Releaser* releaser) {
  const Section& s = kRowsSection;
  In p(nullptr, nullptr);
  Status st = OpenSection(in, s, &p);
  if (!st.ok()) return st;
  // Version 1: the null bits at the least; version 2: the null bits, every
  // fixed-width field and a byte for each length.
  const RowLayout& layout = store->Layout();
  const size_t min_row = version == kVersion1 ? layout.null_bytes : layout.var_start - 8 + layout.var_count;
  uint64_t count = 0;
  if (!(st = ReadRowCount(&p, *store, min_row, &count)).ok()) return st;
  if (version == kVersion1) {
    if (!(st = ReadRowsV1(p, count, store, base, meter)).ok()) return st;
    return CloseSection(p, s);
  }
  uint32_t active = 0;
  if (!p.U32(&active)) return Truncated(s);
  const auto claimed = static_cast<int32_t>(active);
  if (claimed < -1 || claimed >= static_cast<int64_t>(index_count))
    return Bad(s, "active index " + std::to_string(claimed) + " does not exist");
  store->BeginPackedLoad(claimed);
  RowsV2 rows(store);
  for (uint64_t r = 0; r < count; ++r) {
    if (!(st = rows.Row(&p, r)).ok()) return st;
    if (!meter->At(static_cast<uint64_t>(p.p() - base))) return Status::Cancelled();
    releaser->Upto(p.p());
  }
  if (!(st = CloseSection(p, s)).ok()) return st;
  store->FinishPackedLoad(rows.in_order());
  return Status::OK();
}

}  // namespace engine::binaryread
