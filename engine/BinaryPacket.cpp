// The binary packet form: the whole store as one checksummed block of bytes,
// written on every close of the table and read back on the next open.
//
// Byte order: little-endian throughout. Integers are two's complement; a float64
// is its IEEE 754 bit pattern. Texts are UTF-8 with a byte length in front, no
// terminator.
//
// Packet (L bytes in all)
//   offset  size  meaning
//   0       4     magic number "CTPK" (43 54 50 4B)
//   4       2     version: 1
//   6       2     flags: bit 0 set = the data is read-only; other bits 0
//   8       8     L, the packet's length in bytes, header and trailer included
//   16      8     next auto-increment value (signed), 1 to 2^31
//   24      ..    four sections, each exactly once, in this order:
//                 "FLDS" fields, "PRMS" parameters, "IDXS" indexes, "ROWS" rows
//   L-4     4     CRC32C (Castagnoli) of bytes [0, L-4)
//
// Section
//   0       4     tag ("FLDS", "PRMS", "IDXS" or "ROWS")
//   4       8     payload length N
//   12      N     payload; its parts fill it exactly
//
// FLDS payload
//   0       4     field count F, 1 to 1024; then F descriptions:
//     0     1     type: 0 string, 1 int8, 2 int16, 3 int32, 4 int64, 5 float64,
//                 6 boolean, 7 date, 8 time, 9 datetime, 10 bytes
//     1     4     attributes: bit 0 read-only, 1 required, 2 hidden, 3 link,
//                 4 fixed (string only), 5 auto-increment (int32 only)
//     5     4     size: characters for string (1 to 8192), 0 for the others
//     9     4     name length n, 1 to 255
//     13    n     name
//
// PRMS payload
//   0       4     parameter count P, 0 to 4096; then P parameters:
//     0     4     field position (signed), -1 for a parameter of the table
//     4     1     kind: 0 boolean, 1 integer, 2 text
//     5     4     name length n, 1 to 255
//     9     n     name
//     9+n   ..    value: boolean 1 byte (0 or 1); integer 8 bytes;
//                 text 4-byte length t (0 to 65536) and t bytes
//
// IDXS payload
//   0       4     index count X, 0 to 64; then X indexes:
//     0     4     name length n, 1 to 124 (at most 31 characters)
//     4     n     name
//     4+n   1     flags: bit 0 unique
//     5+n   4     key count K, 1 to 16; then K keys:
//       0   4     field position
//       4   1     flags: bit 0 descending, bit 1 case-insensitive
//
// ROWS payload
//   0       8     row count R; then R rows, in the order of the index that was
//                 active when the packet was written:
//     0     ceil(F/8)  null bits: bit f%8 of byte f/8 set = field f has no value;
//                      the bits past F are 0
//     ..    ..    the value of each field that has one, in field order:
//                 int8, boolean (0 or 1): 1 byte; int16: 2; int32: 4;
//                 int64, float64, date (days since 1970-01-01), time (ms since
//                 midnight), datetime (ms since 1970-01-01T00:00): 8;
//                 string, bytes: 4-byte length and the bytes
//
// Invariants the reader checks (any breach is Status::BadPacket with its own text):
//   - L equals the number of bytes given; the checksum matches;
//   - every count and length fits in the bytes that remain of its section, checked
//     before anything is allocated (so no input allocates more than it is long);
//   - the rows, at the least a row costs in memory, fit in RowMemoryLimit()
//     (Status kTooLarge otherwise, before any row is made);
//   - names and texts are valid UTF-8; a string holds no zero character and no more
//     characters than its field's size; every value lies in its type's range;
//   - the store's own checks (StoreImpl::Init and AppendLoaded) pass.
// CRC32C finds every single-bit flip and every burst of up to 32 bits.
#include <algorithm>
#include <cstring>

#include "engine/Codec.h"
#include "engine/Packets.h"

namespace engine {

namespace {

constexpr char kMagic[4] = {'C', 'T', 'P', 'K'};
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 24;
constexpr size_t kTrailerSize = 4;
constexpr size_t kSectionHeaderSize = 12;
constexpr uint16_t kFlagReadOnly = 1;
// One above the largest int32: the counter once every auto-increment value is used.
constexpr int64_t kMaxNextAutoInc = int64_t{INT32_MAX} + 1;

constexpr size_t kMinFieldBytes = 13 + 1;  // fixed part and a name of one byte
constexpr size_t kMinParamBytes = 9 + 1 + 1;
constexpr size_t kMinIndexBytes = 4 + 1 + 1 + 4 + 5;
constexpr size_t kMaxIndexNameBytes = 4 * kMaxIndexNameChars;

enum ParamKind : uint8_t { kParamBool = 0, kParamInt = 1, kParamText = 2 };

// Packed width of a fixed-width type in a row; 0 for the length-prefixed ones.
int ValueWidth(FieldType t) {
  switch (t) {
    case FieldType::kInt8:
    case FieldType::kBoolean: return 1;
    case FieldType::kInt16: return 2;
    case FieldType::kInt32: return 4;
    case FieldType::kString:
    case FieldType::kBytes: return 0;
    default: return 8;
  }
}

// ---- Writing ------------------------------------------------------------------------

// An output buffer written through a cursor. Grows geometrically; Finish() trims
// it to what was written.
class Out {
 public:
  explicit Out(std::string* s) : s_(s) {}
  void Reserve(size_t n) {
    if (s_->size() - pos_ < n) s_->resize(std::max(s_->size() * 2, pos_ + n));
  }
  char* Take(size_t n) {  // REQUIRES: n reserved bytes not yet taken
    char* p = s_->data() + pos_;
    pos_ += n;
    return p;
  }
  void U8(uint8_t v) { *Take(1) = static_cast<char>(v); }
  void U16(uint16_t v) { codec::StoreLE(Take(2), v, 2); }
  void U32(uint32_t v) { codec::StoreLE(Take(4), v, 4); }
  void U64(uint64_t v) { codec::StoreLE(Take(8), v, 8); }
  void Raw(std::string_view b) {
    if (!b.empty()) std::memcpy(Take(b.size()), b.data(), b.size());
  }
  void Text(std::string_view b) {
    U32(static_cast<uint32_t>(b.size()));
    Raw(b);
  }
  size_t pos() const { return pos_; }
  char* at(size_t off) { return s_->data() + off; }
  void Finish() { s_->resize(pos_); }

 private:
  std::string* s_;
  size_t pos_ = 0;
};

// Opens a section; returns where its length goes.
size_t BeginSection(Out* o, const char tag[4]) {
  o->Reserve(kSectionHeaderSize);
  o->Raw(std::string_view(tag, 4));
  size_t at = o->pos();
  o->U64(0);
  return at;
}
void EndSection(Out* o, size_t at) {
  codec::StoreLE(o->at(at), o->pos() - at - 8, 8);
}

// ---- Reading ------------------------------------------------------------------------

// A bounded view over the packet. Every read checks the bytes that remain first.
class In {
 public:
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

struct Section {
  const char* tag;
  const char* what;  // for texts: "field", "parameter", ...
};
constexpr Section kFieldsSection{"FLDS", "field"};
constexpr Section kParamsSection{"PRMS", "parameter"};
constexpr Section kIndexesSection{"IDXS", "index"};
constexpr Section kRowsSection{"ROWS", "row"};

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
  if (len > in->left())
    return Status::BadPacket(std::string("truncated ") + s.what + " section: it claims " + std::to_string(len) +
                             " bytes, " + std::to_string(in->left()) + " remain");
  *payload = In(in->p(), in->p() + len);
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
  if (n == 0 || n > max)
    return Bad(s, whose + ": name length " + std::to_string(n) + " is outside 1 to " + std::to_string(max));
  std::string_view b;
  if (!in->Bytes(n, &b)) return Truncated(s);
  if (!codec::IsValidUtf8(b)) return Bad(s, whose + ": name is not valid UTF-8");
  out->assign(b);
  return Status::OK();
}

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
  In p(nullptr, nullptr);
  Status st = OpenSection(in, s, &p);
  if (!st.ok()) return st;
  uint32_t count;
  if (!(st = ReadCount(&p, s, kMaxFields, kMinFieldBytes, &count)).ok()) return st;
  if (count == 0) return Bad(s, "the packet describes no fields");
  fields->resize(count);
  for (uint32_t f = 0; f < count; ++f) {
    FieldDesc& d = (*fields)[f];
    const std::string whose = "field " + std::to_string(f);
    uint8_t type;
    if (!p.U8(&type) || !p.U32(&d.attrs) || !p.U32(&d.size)) return Truncated(s);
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
    prm.field = static_cast<int32_t>(field);
    if (!(st = ReadName(&p, s, kMaxNameBytes, whose, &prm.name)).ok()) return st;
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
    if (flags & ~1u) return Bad(s, whose + ": unknown flags " + std::to_string(flags));
    ix.unique = flags & 1;
    uint32_t keys;
    if (!(st = ReadCount(&p, s, kMaxIndexFields, 5, &keys)).ok()) return st;
    if (keys == 0) return Bad(s, whose + " has no key fields");
    ix.fields.resize(keys);
    for (uint32_t k = 0; k < keys; ++k) {
      uint32_t field;
      uint8_t kf;
      if (!p.U32(&field) || !p.U8(&kf)) return Truncated(s);
      if (field >= field_count)
        return Bad(s, whose + ": key field " + std::to_string(field) + " does not exist");
      if (kf & ~3u) return Bad(s, whose + ": unknown key flags " + std::to_string(kf));
      ix.fields[k] = IndexField{static_cast<int>(field), (kf & 1) != 0, (kf & 2) != 0};
    }
  }
  return CloseSection(p, s);
}

Status ReadRows(In* in, StoreImpl* store) {
  const Section& s = kRowsSection;
  In p(nullptr, nullptr);
  Status st = OpenSection(in, s, &p);
  if (!st.ok()) return st;
  const std::vector<FieldDesc>& fields = store->Fields();
  const size_t nf = fields.size();
  const size_t null_bytes = (nf + 7) / 8;
  uint64_t count;
  if (!p.U64(&count)) return Truncated(s);
  if (count > p.left() / null_bytes)
    return Bad(s, "count " + std::to_string(count) + " does not fit in the " + std::to_string(p.left()) +
                      " bytes that remain");
  // A row of empty fields takes a byte here and some fifty in memory: what the
  // rows will take is checked before the first of them is made.
  if (Status fit = CheckRowsFit(*store, count); !fit.ok()) return fit;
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
  }
  return CloseSection(p, s);
}

}  // namespace

bool LooksBinary(std::string_view packet) {
  return packet.size() >= sizeof kMagic && std::memcmp(packet.data(), kMagic, sizeof kMagic) == 0;
}

Status ReadBinaryPacket(std::string_view packet, std::unique_ptr<StoreImpl>* out) {
  if (!LooksBinary(packet)) return Status::BadPacket("bad magic number");
  if (packet.size() < kHeaderSize + kTrailerSize)
    return Status::BadPacket("truncated packet: " + std::to_string(packet.size()) +
                             " bytes, fewer than its header and checksum take");
  const char* base = packet.data();
  const auto version = static_cast<uint16_t>(codec::LoadLE(base + 4, 2));
  if (version != kVersion) return Status::BadPacket("unsupported packet version " + std::to_string(version));
  const uint64_t length = codec::LoadLE(base + 8, 8);
  if (length > packet.size())
    return Status::BadPacket("truncated packet: " + std::to_string(packet.size()) + " of " +
                             std::to_string(length) + " bytes");
  if (length < packet.size())
    return Status::BadPacket(std::to_string(packet.size() - length) + " unexpected bytes after the packet's end");
  const size_t body = packet.size() - kTrailerSize;
  const auto stored_crc = static_cast<uint32_t>(codec::LoadLE(base + body, 4));
  if (codec::Crc32c(base, body) != stored_crc) return Status::BadPacket("checksum mismatch");

  const auto flags = static_cast<uint16_t>(codec::LoadLE(base + 6, 2));
  if (flags & ~kFlagReadOnly) return Status::BadPacket("unknown header flags " + std::to_string(flags));
  const auto next_autoinc = static_cast<int64_t>(codec::LoadLE(base + 16, 8));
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
  if (!(st = ReadRows(&in, store.get())).ok()) return st;
  if (in.left() != 0)
    return Status::BadPacket(std::to_string(in.left()) + " unexpected bytes after the row section");
  store->FinishLoad();
  *out = std::move(store);
  return Status::OK();
}

void WriteBinaryPacket(const StoreImpl& store, std::string* out) {
  const std::vector<FieldDesc>& fields = store.Fields();
  const size_t nf = fields.size();
  const size_t null_bytes = (nf + 7) / 8;
  std::vector<int> widths(nf);
  size_t fixed_row = null_bytes;
  for (size_t f = 0; f < nf; ++f) {
    widths[f] = ValueWidth(fields[f].type);
    fixed_row += widths[f] == 0 ? 4 + 16 : static_cast<size_t>(widths[f]);
  }

  out->clear();
  Out o(out);
  o.Reserve(kHeaderSize + 4 * kSectionHeaderSize + 4096 + store.RecordCount() * fixed_row);
  o.Raw(std::string_view(kMagic, 4));
  o.U16(kVersion);
  o.U16(store.ReadOnly() ? kFlagReadOnly : 0);
  o.U64(0);  // length, set below
  o.U64(static_cast<uint64_t>(store.NextAutoInc()));

  size_t at = BeginSection(&o, kFieldsSection.tag);
  o.Reserve(4);
  o.U32(static_cast<uint32_t>(nf));
  for (const FieldDesc& d : fields) {
    o.Reserve(13 + d.name.size());
    o.U8(static_cast<uint8_t>(d.type));
    o.U32(d.attrs);
    o.U32(d.size);
    o.Text(d.name);
  }
  EndSection(&o, at);

  at = BeginSection(&o, kParamsSection.tag);
  o.Reserve(4);
  o.U32(static_cast<uint32_t>(store.Params().size()));
  for (const Param& p : store.Params()) {
    const auto* text = std::get_if<std::string>(&p.value);
    o.Reserve(9 + p.name.size() + 8 + (text ? 4 + text->size() : 0));
    o.U32(static_cast<uint32_t>(p.field));
    if (const auto* b = std::get_if<bool>(&p.value)) {
      o.U8(kParamBool);
      o.Text(p.name);
      o.U8(*b ? 1 : 0);
    } else if (const auto* i = std::get_if<int64_t>(&p.value)) {
      o.U8(kParamInt);
      o.Text(p.name);
      o.U64(static_cast<uint64_t>(*i));
    } else {  // Init admits boolean, integer and text only
      o.U8(kParamText);
      o.Text(p.name);
      o.Text(text ? std::string_view(*text) : std::string_view());
    }
  }
  EndSection(&o, at);

  at = BeginSection(&o, kIndexesSection.tag);
  o.Reserve(4);
  o.U32(static_cast<uint32_t>(store.Indexes().size()));
  for (const IndexDesc& ix : store.Indexes()) {
    o.Reserve(4 + ix.name.size() + 5 + 5 * ix.fields.size());
    o.Text(ix.name);
    o.U8(ix.unique ? 1 : 0);
    o.U32(static_cast<uint32_t>(ix.fields.size()));
    for (const IndexField& k : ix.fields) {
      o.U32(static_cast<uint32_t>(k.field));
      o.U8(static_cast<uint8_t>((k.descending ? 1 : 0) | (k.case_insensitive ? 2 : 0)));
    }
  }
  EndSection(&o, at);

  at = BeginSection(&o, kRowsSection.tag);
  o.Reserve(8);
  o.U64(store.RecordCount());
  const RowLayout& layout = store.Layout();
  std::vector<Cell> cells(nf);
  auto write_row = [&](const char* row) {
    size_t size = null_bytes;
    for (size_t f = 0; f < nf; ++f) {
      cells[f] = layout.Decode(row, static_cast<int>(f));
      if (!cells[f].null) size += widths[f] == 0 ? 4 + cells[f].s.size() : static_cast<size_t>(widths[f]);
    }
    o.Reserve(size);
    char* nulls = o.Take(null_bytes);
    std::memset(nulls, 0, null_bytes);
    for (size_t f = 0; f < nf; ++f) {
      const Cell& c = cells[f];
      if (c.null) {
        nulls[f / 8] = static_cast<char>(nulls[f / 8] | (1 << (f % 8)));
        continue;
      }
      switch (fields[f].type) {
        case FieldType::kString:
        case FieldType::kBytes: o.Text(c.s); break;
        case FieldType::kBoolean: o.U8(c.b ? 1 : 0); break;
        case FieldType::kFloat64: {
          uint64_t raw;
          std::memcpy(&raw, &c.d, 8);
          o.U64(raw);
          break;
        }
        default: codec::StoreLE(o.Take(static_cast<size_t>(widths[f])), static_cast<uint64_t>(c.i), widths[f]); break;
      }
    }
  };
  // Rows in index order lie scattered in memory: fetch a few ahead.
  constexpr size_t kAhead = 8;
  const char* ring[kAhead];
  size_t seen = 0;
  store.ForEachRow([&](const char* row) {
    __builtin_prefetch(row);
    if (seen >= kAhead) write_row(ring[seen % kAhead]);
    ring[seen++ % kAhead] = row;
  });
  for (size_t k = seen > kAhead ? seen - kAhead : 0; k < seen; ++k) write_row(ring[k % kAhead]);
  EndSection(&o, at);

  o.Reserve(kTrailerSize);
  const size_t length = o.pos() + kTrailerSize;
  codec::StoreLE(o.at(8), length, 8);
  const uint32_t crc = codec::Crc32c(o.at(0), o.pos());
  o.U32(crc);
  o.Finish();
}

}  // namespace engine
