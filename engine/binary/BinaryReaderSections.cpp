// A binary packet's sections: the header each opens with and the check that its
// entries fill it, and the sections that describe the table (fields, parameters,
// indexes), each read within the length its header gives.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/binary/BinaryReaderPrivate.h"

namespace engine::binaryread {

// Reads the framing common to the sections and decodes the three that describe the table. Each of
// those readers gets from OpenList a cursor `p` confined to its payload and a count already
// checked, reads that many entries and ends with CloseSection, so entries can neither run into the
// next section nor leave bytes behind. The outer cursor stands past the whole section as soon as
// its header is accepted. On failure the output vector may hold partly filled entries.
Status OpenSection(In* in, const Section& s, In* payload) {
  std::string_view tag;
  uint64_t len;
  if (!in->Bytes(4, &tag) || !in->U64(&len)) return Truncated(s);
  if (tag != std::string_view(s.tag, 4))
    return Status::BadPacket(std::string("expected the ") + s.what + " section (" + s.tag + ")");
  // Compared while still 64 bits wide, so that the pointer sum and the cast below stay within the
  // packet.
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

namespace {

// A length-prefixed name of 1 to `max` bytes of valid UTF-8.
Status ReadName(In* in, const Section& s, size_t max, const std::string& whose, std::string* out) {
  uint32_t n;
  if (!in->U32(&n)) return Truncated(s);
  // Checked before the bytes are taken, so an overlong name is reported as such and not as a
  // truncated section.
  if (n == 0 || n > max)
    return Bad(s, whose + ": name length " + std::to_string(n) + " is outside 1 to " + std::to_string(max));
  std::string_view b;
  if (!in->Bytes(n, &b)) return Truncated(s);
  if (!codec::IsValidUtf8(b)) return Bad(s, whose + ": name is not valid UTF-8");
  out->assign(b);
  return Status::OK();
}

// Bounds a count before its caller sizes a vector by it. Zero passes; callers that need at least
// one entry check that themselves.
Status ReadCount(In* in, const Section& s, size_t max, size_t min_entry_bytes, uint32_t* count) {
  if (!in->U32(count)) return Truncated(s);
  if (*count > max)
    return Bad(s, "count " + std::to_string(*count) + " is above the limit of " + std::to_string(max));
  // Dividing avoids a product that could overflow. With 14 bytes to a field and 140 left, a count
  // of 10 passes and 11 is refused.
  if (*count > in->left() / min_entry_bytes)
    return Bad(s, "count " + std::to_string(*count) + " does not fit in the " + std::to_string(in->left()) +
                      " bytes that remain");
  return Status::OK();
}

// Opens a section that holds a list: its header, then the count of its entries.
Status OpenList(In* in, const Section& s, size_t max, size_t min_entry_bytes, In* p, uint32_t* count) {
  if (Status st = OpenSection(in, s, p); !st.ok()) return st;
  return ReadCount(p, s, max, min_entry_bytes, count);
}

}  // namespace

Status ReadFields(In* in, std::vector<FieldDesc>* fields) {
  const Section& s = kFieldsSection;
  In p(nullptr, nullptr);
  uint32_t count;
  Status st = OpenList(in, s, kMaxFields, kMinFieldBytes, &p, &count);
  if (!st.ok()) return st;
  if (count == 0) return Bad(s, "the packet describes no fields");
  fields->resize(count);
  for (uint32_t f = 0; f < count; ++f) {
    FieldDesc& d = (*fields)[f];
    const std::string whose = "field " + std::to_string(f);
    uint8_t type;
    if (!p.U8(&type) || !p.U32(&d.attrs) || !p.U32(&d.size)) return Truncated(s);
    // Must come before the cast, so that d.type holds only known types; this relies on kBytes
    // being the last of them. The attributes and size are stored as read, for Init to receive.
    if (type > static_cast<uint8_t>(FieldType::kBytes)) return Bad(s, whose + ": unknown type " + std::to_string(type));
    d.type = static_cast<FieldType>(type);
    if (!(st = ReadName(&p, s, kMaxNameBytes, whose, &d.name)).ok()) return st;
  }
  return CloseSection(p, s);
}

Status ReadParams(In* in, std::vector<Param>* params) {
  const Section& s = kParamsSection;
  In p(nullptr, nullptr);
  uint32_t count;
  Status st = OpenList(in, s, kMaxParams, kMinParamBytes, &p, &count);
  if (!st.ok()) return st;
  params->resize(count);
  for (uint32_t k = 0; k < count; ++k) {
    Param& prm = (*params)[k];
    const std::string whose = "parameter " + std::to_string(k);
    uint32_t field;
    uint8_t kind;
    if (!p.U32(&field) || !p.U8(&kind)) return Truncated(s);
    // 0xFFFFFFFF becomes -1, a parameter of the table itself. No field count is passed in, so the
    // position is not compared with one here.
    prm.field = static_cast<int32_t>(field);
    // The name lies between the kind and the value, so `kind` is held until the name has been
    // read.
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
        // A copy, because `b` only points into the packet, whose pages may be given back while the
        // rows are read.
        prm.value = std::string(b);
        break;
      }
      // Without a known kind the value's length is unknown too, so the entry cannot be skipped and
      // reading cannot go on.
      default: return Bad(s, whose + ": unknown kind " + std::to_string(kind));
    }
  }
  return CloseSection(p, s);
}

Status ReadIndexes(In* in, size_t field_count, std::vector<IndexDesc>* indexes) {
  const Section& s = kIndexesSection;
  In p(nullptr, nullptr);
  uint32_t count;
  Status st = OpenList(in, s, kMaxIndexes, kMinIndexBytes, &p, &count);
  if (!st.ok()) return st;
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
    // A key takes 5 bytes: 4 for its position, 1 for its flags. The count is measured against what
    // is left of the whole section, since an index has no length of its own; the reads below still
    // check each key.
    if (!(st = ReadCount(&p, s, kMaxIndexFields, 5, &keys)).ok()) return st;
    if (keys == 0) return Bad(s, whose + " has no key fields");
    ix.fields.resize(keys);
    for (uint32_t k = 0; k < keys; ++k) {
      uint32_t field;
      uint8_t kf;
      if (!p.U32(&field) || !p.U8(&kf)) return Truncated(s);
      // Compared unsigned and before the cast to int, so a position written as -1 arrives as
      // 4294967295 and is refused; unlike parameters, keys have no value for "the table".
      if (field >= field_count)
        return Bad(s, whose + ": key field " + std::to_string(field) + " does not exist");
      if (kf & ~3u) return Bad(s, whose + ": unknown key flags " + std::to_string(kf));
      // Key flags of 2, for example, give an ascending, case-insensitive key.
      ix.fields[k] = IndexField{static_cast<int>(field), (kf & 1) != 0, (kf & 2) != 0};
    }
  }
  return CloseSection(p, s);
}

}  // namespace engine::binaryread
