// The reader of the binary packet form (BinaryFormat.h). Every read is bounded
// by the bytes that remain; damage gives Status::BadPacket with its own text,
// never a read past the end or an allocation larger than the packet.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/BinaryFormat.h"
#include "engine/Codec.h"
#include "engine/Packets.h"

namespace engine {

namespace {

using namespace binaryform;

// A bounded view over the packet. Every read checks the bytes that remain first.
class In {
 public:
  // The reader holds two bare pointers and owns nothing, so the packet must outlive it and each
  // view that Bytes hands out.
  In(const char* p, const char* end) : p_(p), end_(end) {}
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool U8(uint8_t* v) { return Fixed(v, 1); }
  bool U32(uint32_t* v) { return Fixed(v, 4); }
  bool U64(uint64_t* v) { return Fixed(v, 8); }
  bool I64(int64_t* v) {
    uint64_t u;
    if (!U64(&u)) return false;
    *v = static_cast<int64_t>(u);
    return true;
  }
  // The view points into the packet and nothing is copied. When too few bytes remain, neither the
  // cursor nor *v changes.
  bool Bytes(size_t n, std::string_view* v) {
    if (left() < n) return false;
    *v = std::string_view(p_, n);
    p_ += n;
    return true;
  }
  const char* p() const { return p_; }
  void Skip(size_t n) { p_ += n; }  // REQUIRES: n <= left()

 private:
  template <class T>
  bool Fixed(T* v, int width) {
    if (left() < static_cast<size_t>(width)) return false;
    *v = static_cast<T>(codec::LoadLE(p_, width));
    p_ += width;
    return true;
  }
  const char* p_;
  const char* end_;
};

Status Truncated(const Section& s) { return Status::BadPacket(std::string("truncated ") + s.what + " section"); }
Status Bad(const Section& s, const std::string& msg) {
  return Status::BadPacket(std::string(s.what) + " section: " + msg);
}

// Reads a section header and hands back a reader over its payload.
Status OpenSection(In* in, const Section& s, In* payload) {
  std::string_view tag;
  uint64_t len;
  if (!in->Bytes(4, &tag) || !in->U64(&len)) return Truncated(s);
  if (tag != std::string_view(s.tag, 4))
    return Status::BadPacket(std::string("expected the ") + s.what + " section (" + s.tag + ")");
  // The claimed length is compared with what remains before it is added to a pointer, so a huge
  // value cannot push the payload's end past the packet.
  if (len > in->left())
    return Status::BadPacket(std::string("truncated ") + s.what + " section: it claims " + std::to_string(len) +
                             " bytes, " + std::to_string(in->left()) + " remain");
  *payload = In(in->p(), in->p() + len);
  // The outer reader steps over the whole payload at once, so it stands at the next section
  // however much the payload reader consumes. Bytes left unread in the payload are noticed only by
  // CloseSection, which each section reader must therefore call last.
  in->Skip(static_cast<size_t>(len));
  return Status::OK();
}

Status CloseSection(const In& payload, const Section& s) {
  if (payload.left() != 0)
    return Bad(s, std::to_string(payload.left()) + " bytes left over after its last entry");
  return Status::OK();
}

// A length-prefixed name of 1 to `max` bytes of valid UTF-8.
Status ReadName(In* in, const Section& s, size_t max, const std::string& whose, std::string* out) {
  uint32_t n;
  if (!in->U32(&n)) return Truncated(s);
  // Checked before the bytes are taken, so an absurd length is reported as such and not as a
  // truncated section.
  if (n == 0 || n > max)
    return Bad(s, whose + ": name length " + std::to_string(n) + " is outside 1 to " + std::to_string(max));
  std::string_view b;
  if (!in->Bytes(n, &b)) return Truncated(s);
  if (!codec::IsValidUtf8(b)) return Bad(s, whose + ": name is not valid UTF-8");
  out->assign(b);
  return Status::OK();
}

// Bounds a count twice before the caller sizes a vector by it: by the format's limit and by the
// bytes left. With 12 bytes left and entries of at least 5, 12 / 5 = 2, so a count of 3 is
// refused. Dividing avoids the overflow that multiplying the count could bring; min_entry_bytes
// must not be 0.
Status ReadCount(In* in, const Section& s, size_t max, size_t min_entry_bytes, uint32_t* count) {
  if (!in->U32(count)) return Truncated(s);
  if (*count > max)
    return Bad(s, "count " + std::to_string(*count) + " is above the limit of " + std::to_string(max));
  if (*count > in->left() / min_entry_bytes)
    return Bad(s, "count " + std::to_string(*count) + " does not fit in the " + std::to_string(in->left()) +
                      " bytes that remain");
  return Status::OK();
}

Status ReadFields(In* in, std::vector<FieldDesc>* fields) {
  const Section& s = kFieldsSection;
  // An empty placeholder, which OpenSection replaces with the reader over the payload.
  In p(nullptr, nullptr);
  Status st = OpenSection(in, s, &p);
  if (!st.ok()) return st;
  uint32_t count;
  if (!(st = ReadCount(&p, s, kMaxFields, kMinFieldBytes, &count)).ok()) return st;
  // At least one field is required here, and later code leans on it: the row readers look at the
  // last byte of the null bits, which would not exist with no fields.
  if (count == 0) return Bad(s, "the packet describes no fields");
  fields->resize(count);
  for (uint32_t f = 0; f < count; ++f) {
    FieldDesc& d = (*fields)[f];
    const std::string whose = "field " + std::to_string(f);
    uint8_t type;
    if (!p.U8(&type) || !p.U32(&d.attrs) || !p.U32(&d.size)) return Truncated(s);
    // The raw number is checked before the cast, so d.type cannot hold a number above kBytes. A
    // type numbered after kBytes would be refused here until this bound is moved.
    if (type > static_cast<uint8_t>(FieldType::kBytes)) return Bad(s, whose + ": unknown type " + std::to_string(type));
    d.type = static_cast<FieldType>(type);
    if (!(st = ReadName(&p, s, kMaxNameBytes, whose, &d.name)).ok()) return st;
  }
  return CloseSection(p, s);
}

Status ReadParams(In* in, std::vector<Param>* params) {
  const Section& s = kParamsSection;
  In p(nullptr, nullptr);
  Status st = OpenSection(in, s, &p);
  if (!st.ok()) return st;
  uint32_t count;
  if (!(st = ReadCount(&p, s, kMaxParams, kMinParamBytes, &count)).ok()) return st;
  params->resize(count);
  for (uint32_t k = 0; k < count; ++k) {
    Param& prm = (*params)[k];
    const std::string whose = "parameter " + std::to_string(k);
    uint32_t field;
    uint8_t kind;
    if (!p.U32(&field) || !p.U8(&kind)) return Truncated(s);
    // The bits are kept and read as signed, so 0xFFFFFFFF in the packet becomes -1.
    prm.field = static_cast<int32_t>(field);
    if (!(st = ReadName(&p, s, kMaxNameBytes, whose, &prm.name)).ok()) return st;
    // The kind byte comes before the name and the value after it, so the kind is held until here
    // to decide how many bytes the value takes.
    switch (kind) {
      case kParamBool: {
        uint8_t b;
        if (!p.U8(&b)) return Truncated(s);
        if (b > 1) return Bad(s, whose + ": boolean value " + std::to_string(b) + " is neither 0 nor 1");
        prm.value = b == 1;
        break;
      }
      case kParamInt: {
        int64_t i;
        if (!p.I64(&i)) return Truncated(s);
        prm.value = i;
        break;
      }
      case kParamText: {
        uint32_t n;
        std::string_view b;
        if (!p.U32(&n)) return Truncated(s);
        if (n > kMaxParamTextBytes)
          return Bad(s, whose + ": text length " + std::to_string(n) + " is above the limit of " +
                            std::to_string(kMaxParamTextBytes));
        if (!p.Bytes(n, &b)) return Truncated(s);
        if (!codec::IsValidUtf8(b)) return Bad(s, whose + ": text is not valid UTF-8");
        // b only points into the packet, so the parameter gets a string of its own.
        prm.value = std::string(b);
        break;
      }
      default: return Bad(s, whose + ": unknown kind " + std::to_string(kind));
    }
  }
  return CloseSection(p, s);
}

Status ReadIndexes(In* in, size_t field_count, std::vector<IndexDesc>* indexes) {
  const Section& s = kIndexesSection;
  In p(nullptr, nullptr);
  Status st = OpenSection(in, s, &p);
  if (!st.ok()) return st;
  uint32_t count;
  if (!(st = ReadCount(&p, s, kMaxIndexes, kMinIndexBytes, &count)).ok()) return st;
  indexes->resize(count);
  for (uint32_t x = 0; x < count; ++x) {
    IndexDesc& ix = (*indexes)[x];
    const std::string whose = "index " + std::to_string(x);
    if (!(st = ReadName(&p, s, kMaxIndexNameBytes, whose, &ix.name)).ok()) return st;
    uint8_t flags;
    if (!p.U8(&flags)) return Truncated(s);
    // Only bit 0 has a meaning. Refusing the others keeps a packet with flags this reader does not
    // know from being loaded as if they were absent.
    if (flags & ~1u) return Bad(s, whose + ": unknown flags " + std::to_string(flags));
    ix.unique = flags & 1;
    uint32_t keys;
    // Each key field takes 5 bytes: a 4-byte field number and a byte of flags.
    if (!(st = ReadCount(&p, s, kMaxIndexFields, 5, &keys)).ok()) return st;
    if (keys == 0) return Bad(s, whose + " has no key fields");
    ix.fields.resize(keys);
    for (uint32_t k = 0; k < keys; ++k) {
      uint32_t field;
      uint8_t kf;
      if (!p.U32(&field) || !p.U8(&kf)) return Truncated(s);
      // Key fields refer to positions in the field section, which is why that section must be read
      // first and its size passed in.
      if (field >= field_count)
        return Bad(s, whose + ": key field " + std::to_string(field) + " does not exist");
      if (kf & ~3u) return Bad(s, whose + ": unknown key flags " + std::to_string(kf));
      // Bits 0 and 1 are independent: a kf of 2 gives false and true, a kf of 3 gives true and
      // true.
      ix.fields[k] = IndexField{static_cast<int>(field), (kf & 1) != 0, (kf & 2) != 0};
    }
  }
  return CloseSection(p, s);
}

// The row count of the row section, checked against the bytes that remain (a row
// takes at least `min_row` bytes) and against the memory the rows would take.
Status ReadRowCount(In* p, const StoreImpl& store, size_t min_row, uint64_t* count) {
  const Section& s = kRowsSection;
  if (!p->U64(count)) return Truncated(s);
  // The quotient is the largest number of rows that the remaining bytes could hold, so a false
  // count fails here and not after many rows. min_row must be above 0.
  if (*count > p->left() / min_row)
    return Bad(s, "count " + std::to_string(*count) + " does not fit in the " + std::to_string(p->left()) +
                      " bytes that remain");
  // A row of empty fields takes a byte here and some fifty in memory: what the
  // rows will take is checked before the first of them is made.
  return CheckRowsFit(store, *count);
}

// Version 1: every row decoded into values and handed to AppendLoaded.
Status ReadRowsV1(In& p, uint64_t count, StoreImpl* store, const char* base, ProgressMeter* meter) {
  // A row is its null bits, then each field that has a value, in field order. A null field takes
  // no bytes at all here, unlike in version 2, where its slot or length is still present.
  const Section& s = kRowsSection;
  Status st;
  const std::vector<FieldDesc>& fields = store->Fields();
  const size_t nf = fields.size();
  // One bit per field, rounded up to whole bytes: 9 fields take 2 bytes.
  const size_t null_bytes = (nf + 7) / 8;
  std::vector<int> widths(nf);
  for (size_t f = 0; f < nf; ++f) widths[f] = ValueWidth(fields[f].type);
  // Marks the bits of the last null byte that belong to no field. With 10 fields, 0xFF << 2 cut to
  // a byte is 0xFC, so bits 2 to 7 must be 0. With 8 or 16 fields each bit is in use and the mask
  // is 0.
  const uint8_t last_mask = static_cast<uint8_t>(nf % 8 == 0 ? 0 : 0xFFu << (nf % 8));
  // One vector serves all rows. Each pass sets every element, null ones included, so no value
  // carries over from the row before.
  std::vector<Value> values(nf);
  for (uint64_t r = 0; r < count; ++r) {
    std::string_view nulls;
    if (!p.Bytes(null_bytes, &nulls)) return Truncated(s);
    if (static_cast<uint8_t>(nulls[null_bytes - 1]) & last_mask)
      return Bad(s, "row " + std::to_string(r + 1) + ": null bits set past the last field");
    for (size_t f = 0; f < nf; ++f) {
      // Field 10 is bit 2 of byte 1.
      if (static_cast<uint8_t>(nulls[f / 8]) & (1u << (f % 8))) {
        values[f] = std::monostate();
        continue;
      }
      const int w = widths[f];
      // A width of 0 marks a field stored as a 4-byte length and that many bytes.
      if (w == 0) {
        uint32_t n;
        std::string_view b;
        // The length needs no limit of its own here: Bytes refuses it when it exceeds what
        // remains, before anything is copied.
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
        // Going through the narrow signed type restores the sign: a raw 0xFF becomes -1 as int8_t
        // and stays -1 when widened, where a direct cast to int64_t would give 255.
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
    // Whatever the store refuses is reported as damage to the packet, with the store's own message
    // kept.
    if (!st.ok()) return Status::BadPacket("row section: " + st.message());
    // Progress is measured from the start of the packet and not of the section, because the meter
    // was given the size of the whole packet.
    if (!meter->At(static_cast<uint64_t>(p.p() - base))) return Status::Cancelled();
  }
  return Status::OK();
}

// True when s is 1 to `max` bytes of ASCII without a zero byte, or empty: a text
// that needs no closer look.
bool IsPlainAscii(std::string_view s, size_t max) {
  // The limit is in bytes here, which equals characters only for ASCII. False therefore means
  // "look closer", not "invalid": a text of 5 two-byte characters fails a max of 5 here and still
  // fits.
  if (s.size() > max) return false;
  const char* d = s.data();
  size_t i = 0;
  constexpr uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, d + i, 8);
    // Tests eight bytes at once. The first part finds a byte of 0x80 or more. The second finds a
    // zero byte: 0x00 - 1 gives 0xFF, whose high bit is set while it was clear in w; 0x41 - 1
    // gives 0x40, which passes. A borrow can mark a neighbour wrongly, but it starts only at a
    // real zero byte, so the answer stays right.
    if ((w & kHigh) || ((w - kOnes) & ~w & kHigh)) return false;
  }
  // The last bytes, up to 7, are taken singly, since a full 8-byte load would run past the text.
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(d[i]);
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

// Version 2: every row checked where it lies and copied into the store whole.
class RowsV2 {
 public:
  // fields_ and layout_ are references into the store, so the store must outlive this object.
  explicit RowsV2(StoreImpl* store) : store_(store), fields_(store->Fields()), layout_(store->Layout()) {
    null_bytes_ = layout_.null_bytes;
    // The layout's offsets count an 8-byte sequence number in front, which rows in the packet do
    // not carry. With var_start 26 and 2 null bytes, the fixed fields take 26 - 8 - 2 = 16 bytes.
    fixed_bytes_ = layout_.var_start - 8 - null_bytes_;
    const size_t nf = fields_.size();
    last_mask_ = static_cast<uint8_t>(nf % 8 == 0 ? 0 : 0xFFu << (nf % 8));
    for (size_t f = 0; f < nf; ++f) {
      const RowLayout::Slot& slot = layout_.slots[f];
      // The two kinds are kept apart because a fixed field lies at a known offset, while a
      // variable one can only be found by walking the lengths before it, in field order.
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
    // This single check covers the null bits and the whole fixed part, so the loads from head
    // below need none of their own.
    if (!p->Bytes(null_bytes_ + fixed_bytes_, &head)) return Truncated(s);
    const auto* nulls = reinterpret_cast<const uint8_t*>(head.data());
    if (nulls[null_bytes_ - 1] & last_mask_)
      return Bad(s, RowText(r) + ": null bits set past the last field");
    bool refused = false;  // a value the store would refuse: its own text below
    for (const Fixed& x : fixed_) {
      const char* v = head.data() + x.offset;
      if (nulls[x.field / 8] & (1u << (x.field % 8))) {
        // The row is stored as it lies, so a null field must have zero bytes; otherwise equal rows
        // could differ in their stored bytes.
        if (codec::LoadLE(v, x.width) != 0)
          return Bad(s, RowText(r) + ": field '" + fields_[x.field].name + "' has no value but its bytes are not 0");
        continue;
      }
      if (x.any) continue;
      const uint64_t raw = codec::LoadLE(v, x.width);
      if (fields_[x.field].type == FieldType::kBoolean && raw > 1)
        return Bad(s, RowText(r) + ": boolean value " + std::to_string(raw) + " of field '" +
                          fields_[x.field].name + "' is neither 0 nor 1");
      // Only noted, because the rest of the row must still be walked to find its end, and damage
      // found there is reported before the store's refusal.
      if (!ValueFits(fields_[x.field].type, raw)) refused = true;
    }
    for (int f : var_) {
      uint64_t n;
      // Five groups of 7 bits give 35, enough for any length below 2^32, so no more than 5 bytes
      // are looked at, and fewer near the end of the section.
      const char* after = codec::GetVarint64Ptr(p->p(), p->p() + std::min<size_t>(p->left(), 5), &n);
      // With fewer than 5 bytes to look at, a failed read means the number was cut off. With 5 or
      // more it means the number runs on too long, which the next test reports.
      if (!after && p->left() < 5) return Truncated(s);
      // Five bytes can hold more than 32 bits, hence the range test. The length test refuses
      // padded forms: 0x80 0x00 also decodes to 0 but takes 2 bytes where 1 is enough.
      if (!after || n > UINT32_MAX || static_cast<size_t>(after - p->p()) != codec::VarintLength(n))
        return Bad(s, RowText(r) + ": the length of field '" + fields_[f].name + "' is not a shortest varint below 2^32");
      p->Skip(static_cast<size_t>(after - p->p()));
      std::string_view b;
      if (!p->Bytes(static_cast<size_t>(n), &b)) return Truncated(s);
      if (nulls[f / 8] & (1u << (f % 8))) {
        if (n != 0) return Bad(s, RowText(r) + ": field '" + fields_[f].name + "' has no value but a length of " + std::to_string(n));
        continue;
      }
      // Once a value is refused the remaining texts need no check, since Refused hands the whole
      // row to the store.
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
  // Floats must be finite, so NaN and the infinities do not fit. Other types are held to the
  // bounds from IntegerRange, and a type for which it returns false fits with any value.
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
    // Byte fields are limited in bytes by a common maximum, strings in characters by the field's
    // own size.
    if (d.type == FieldType::kBytes) return b.size() <= kMaxBytesValue;
    if (IsPlainAscii(b, d.size)) return true;
    // Validity is tested first, so characters are counted only in well-formed UTF-8.
    return codec::IsValidUtf8(b) && b.find('\0') == std::string_view::npos && codec::CountChars(b) <= d.size;
  }
  // A row with a value the store refuses: its values go the way of version 1, so
  // that the refusal reads the same. Should the store take them after all, the
  // row is in, but the claimed order is no longer trusted.
  Status Refused(const char* body, size_t size, uint64_t r) {
    // Decode works with offsets that count the sequence number, so 8 zero bytes take its place in
    // this temporary copy.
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
    // Reached only when the store accepted the row after all. One such row is enough to make
    // FinishPackedLoad get false for the whole load.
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

// Gives the packet's bytes back to the system as the rows are read from them,
// whole steps at a time, never the page where reading goes on. Off for a packet
// the caller did not hand over (no `spent`), or a small one.
class Releaser {
 public:
  Releaser(const char* base, size_t size, bool* spent) : spent_(spent) {
    const size_t step = ReleaseStep();
    // With a step of 8 MiB, packets below 32 MiB are left alone. Leaving step_ at 0 is what turns
    // Upto into a no-op, and it also means spent_ is never used when null.
    if (!spent || step == 0 || size / 4 < step) return;
    step_ = step;
    const long page = ::sysconf(_SC_PAGESIZE);
    page_ = page > 0 ? static_cast<uintptr_t>(page) : 4096;
    // Rounds up, so a first page shared with whatever lies before the packet is kept. With
    // 4096-byte pages, a base of 0x1234 gives 0x2000.
    done_ = (reinterpret_cast<uintptr_t>(base) + page_ - 1) & ~(page_ - 1);  // the first whole page
  }
  // The bytes before `upto` are read for good.
  void Upto(const char* upto) {
    if (!step_) return;
    // Rounds down, so the page holding the next unread byte stays.
    const uintptr_t end = reinterpret_cast<uintptr_t>(upto) & ~(page_ - 1);
    if (end < done_ + step_) return;
#ifdef MADV_DONTNEED
    // Released pages may no longer hold the packet's bytes, so *spent tells the caller not to read
    // them again. It is set only when a release succeeded; otherwise the packet is still whole.
    if (::madvise(reinterpret_cast<void*>(done_), end - done_, MADV_DONTNEED) == 0) *spent_ = true;
#endif
    // Moves on even after a failed call, so the same range is not tried again.
    done_ = end;
  }

 private:
  bool* spent_;
  size_t step_ = 0;
  uintptr_t done_ = 0, page_ = 4096;
};

Status ReadRows(In* in, uint16_t version, size_t index_count, StoreImpl* store, const char* base,
                ProgressMeter* meter, Releaser* releaser) {
  const Section& s = kRowsSection;
  In p(nullptr, nullptr);
  Status st = OpenSection(in, s, &p);
  if (!st.ok()) return st;
  // Version 1: the null bits at the least; version 2: the null bits, every
  // fixed-width field and a byte for each length.
  const RowLayout& layout = store->Layout();
  // With var_start 26 and 3 variable fields, a version 2 row takes at least 26 - 8 + 3 = 21 bytes.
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
  // The index count is cast to a signed type on purpose: compared with an unsigned one, the
  // permitted -1 would turn into a huge number and be refused.
  if (claimed < -1 || claimed >= static_cast<int64_t>(index_count))
    return Bad(s, "active index " + std::to_string(claimed) + " does not exist");
  // A packed load runs in a fixed order: begin, append each row, then finish once the section is
  // known to end where it should. On an early return the load stays unfinished, and the caller
  // must drop the store.
  store->BeginPackedLoad(claimed);
  RowsV2 rows(store);
  for (uint64_t r = 0; r < count; ++r) {
    if (!(st = rows.Row(&p, r)).ok()) return st;
    if (!meter->At(static_cast<uint64_t>(p.p() - base))) return Status::Cancelled();
    // Called only after the row is in the store, since its bytes may be gone afterwards.
    releaser->Upto(p.p());
  }
  if (!(st = CloseSection(p, s)).ok()) return st;
  store->FinishPackedLoad(rows.in_order());
  return Status::OK();
}

}  // namespace

bool LooksBinary(std::string_view packet) {
  // The size is tested first so that memcmp does not read past a short packet.
  return packet.size() >= sizeof kMagic && std::memcmp(packet.data(), kMagic, sizeof kMagic) == 0;
}

namespace {
std::atomic<size_t> release_step{size_t{8} << 20};
}  // namespace

// Relaxed order is enough, because the number stands alone and no other data is published with it.
size_t ReleaseStep() { return release_step.load(std::memory_order_relaxed); }
// A Releaser reads the step once when it is made, so a load under way keeps its old one. A step of
// 0 turns releasing off.
void SetReleaseStep(size_t bytes) { release_step.store(bytes, std::memory_order_relaxed); }

Status ReadBinaryPacket(std::string_view packet, std::unique_ptr<StoreImpl>* out, Progress* progress) {
  // Without a `spent` flag nothing is released, so the caller's bytes stay as they were.
  return ReadBinaryPacket(packet, out, progress, nullptr);
}

Status ReadBinaryPacket(std::string_view packet, std::unique_ptr<StoreImpl>* out, Progress* progress,
                        bool* spent) {
  if (!LooksBinary(packet)) return Status::BadPacket("bad magic number");
  // Needed before the fixed offsets of the header are read, and it keeps the subtraction of
  // kTrailerSize below from wrapping.
  if (packet.size() < kHeaderSize + kTrailerSize)
    return Status::BadPacket("truncated packet: " + std::to_string(packet.size()) +
                             " bytes, fewer than its header and checksum take");
  const char* base = packet.data();
  // The version and length are judged before the checksum, so an unsupported or cut-off packet
  // gets its own message and not "checksum mismatch".
  const auto version = static_cast<uint16_t>(codec::LoadLE(base + 4, 2));
  if (version != kVersion1 && version != kVersion2)
    return Status::BadPacket("unsupported packet version " + std::to_string(version));
  const uint64_t length = codec::LoadLE(base + 8, 8);
  if (length > packet.size())
    return Status::BadPacket("truncated packet: " + std::to_string(packet.size()) + " of " +
                             std::to_string(length) + " bytes");
  if (length < packet.size())
    return Status::BadPacket(std::to_string(packet.size() - length) + " unexpected bytes after the packet's end");
  const size_t body = packet.size() - kTrailerSize;
  const auto stored_crc = static_cast<uint32_t>(codec::LoadLE(base + body, 4));
  // Covers everything before the trailer, header included. It must run before the rows are read,
  // because the Releaser may give those bytes back.
  if (codec::Crc32c(base, body) != stored_crc) return Status::BadPacket("checksum mismatch");

  const auto flags = static_cast<uint16_t>(codec::LoadLE(base + 6, 2));
  if (flags & ~kFlagReadOnly) return Status::BadPacket("unknown header flags " + std::to_string(flags));
  const auto next_autoinc = static_cast<int64_t>(codec::LoadLE(base + 16, 8));
  // A stored value of 2^63 or more turns negative in the cast and is caught by the lower bound.
  if (next_autoinc < 1 || next_autoinc > kMaxNextAutoInc)
    return Status::BadPacket("next auto-increment value " + std::to_string(next_autoinc) + " is outside 1 to " +
                             std::to_string(kMaxNextAutoInc));

  In in(base + kHeaderSize, base + body);
  std::vector<FieldDesc> fields;
  std::vector<Param> params;
  std::vector<IndexDesc> indexes;
  Status st = ReadFields(&in, &fields);
  if (st.ok()) st = ReadParams(&in, &params);
  if (st.ok()) st = ReadIndexes(&in, fields.size(), &indexes);
  if (!st.ok()) return st;
  auto store = std::make_unique<StoreImpl>();
  st = store->Init(std::move(fields), std::move(params), std::move(indexes), (flags & kFlagReadOnly) != 0,
                   next_autoinc);
  if (!st.ok()) return st;
  ProgressMeter meter(progress, packet.size(), ProgressMeter::kByteStride);
  // Taken from the store, because the local vectors were moved into Init and can no longer be
  // counted.
  const size_t index_count = store->Indexes().size();
  Releaser releaser(base, packet.size(), spent);
  // On failure or cancellation the unique_ptr drops the half-filled store and *out is left
  // unchanged, but *spent may already be true.
  if (!(st = ReadRows(&in, version, index_count, store.get(), base, &meter, &releaser)).ok()) return st;
  if (in.left() != 0)
    return Status::BadPacket(std::to_string(in.left()) + " unexpected bytes after the row section");
  meter.Finish();
  *out = std::move(store);
  return Status::OK();
}

}  // namespace engine
