// libFuzzer target: the binary packet reader behind its checksum, with a mutator
// that knows the packet's outline. A packet is a 24-byte header, tagged sections
// (4-byte tag, 8-byte payload length, payload) and a CRC32C trailer. The mutator
// changes the inside of one section (libFuzzer's own byte mutations, or a count or
// length set to a value near its limits), or one value of one row with the rows
// kept in step (found through the field types, in the row layout of the header's
// version: 1, or 2 with its active index, fixed-width area and varint lengths),
// or drops, repeats or swaps sections, then writes every section length, the
// packet length and every checksum again, so that nearly every input reaches the
// parsers of the sections instead of stopping at "checksum mismatch". An input
// whose outline cannot be found is mutated as plain bytes and sealed. The checks
// on each input are those of binary_packet_fuzz.
//
// A section followed by the CRC32C of its payload (or of its header and payload)
// keeps that checksum too, so a layout that adds one per section is still served.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"

// libFuzzer's own mutation; absent (null) in the replay build, which never mutates.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size) __attribute__((weak));

namespace {

using engine::codec::Crc32c;
using engine::codec::LoadLE;
using engine::codec::StoreLE;

constexpr size_t kTagBytes = 4;
constexpr size_t kSectionHead = kTagBytes + 8;
constexpr size_t kTrailer = 4;

enum class SectionCrc : uint8_t { kNone, kPayload, kWhole };

struct Section {
  std::string tag;
  std::string payload;
  SectionCrc crc = SectionCrc::kNone;
};

struct Outline {
  std::string header;  // fuzz::kBinaryHeader bytes
  std::vector<Section> sections;
};

bool IsTag(const char* p) {
  for (size_t i = 0; i < kTagBytes; ++i)
    if (p[i] < 'A' || p[i] > 'Z') return false;
  return true;
}

// The header and sections of a packet, or false when its bytes are not laid out
// that way (the checksum and the length field are not checked: they are rewritten).
bool Parse(std::string_view in, Outline* out) {
  if (!engine::LooksBinary(in) || in.size() < fuzz::kBinaryHeader + kTrailer) return false;
  out->header.assign(in.substr(0, fuzz::kBinaryHeader));
  out->sections.clear();
  size_t at = fuzz::kBinaryHeader;
  const size_t end = in.size() - kTrailer;
  while (at < end) {
    if (end - at < kSectionHead || !IsTag(in.data() + at)) return false;
    const uint64_t len = LoadLE(in.data() + at + kTagBytes, 8);
    if (len > end - at - kSectionHead) return false;
    Section s;
    s.tag.assign(in.substr(at, kTagBytes));
    s.payload.assign(in.substr(at + kSectionHead, static_cast<size_t>(len)));
    const size_t next = at + kSectionHead + static_cast<size_t>(len);
    if (end - next >= 4 && (next + 4 == end || IsTag(in.data() + next + 4))) {
      const auto stored = static_cast<uint32_t>(LoadLE(in.data() + next, 4));
      if (stored == Crc32c(s.payload.data(), s.payload.size()))
        s.crc = SectionCrc::kPayload;
      else if (stored == Crc32c(in.data() + at, next - at))
        s.crc = SectionCrc::kWhole;
    }
    at = next + (s.crc == SectionCrc::kNone ? 0 : 4);
    out->sections.push_back(std::move(s));
  }
  return !out->sections.empty();
}

// The packet's bytes: section lengths, the packet length and every checksum made
// to match what the sections now hold.
std::string Write(const Outline& o) {
  std::string p = o.header;
  for (const Section& s : o.sections) {
    const size_t at = p.size();
    p += s.tag;
    p.append(8, '\0');
    StoreLE(p.data() + at + kTagBytes, s.payload.size(), 8);
    p += s.payload;
    if (s.crc != SectionCrc::kNone) {
      const uint32_t crc = s.crc == SectionCrc::kPayload ? Crc32c(s.payload.data(), s.payload.size())
                                                          : Crc32c(p.data() + at, p.size() - at);
      p.append(4, '\0');
      StoreLE(p.data() + p.size() - 4, crc, 4);
    }
  }
  p.append(kTrailer, '\0');
  StoreLE(p.data() + 8, p.size(), 8);
  StoreLE(p.data() + p.size() - kTrailer, Crc32c(p.data(), p.size() - kTrailer), 4);
  return p;
}

// The same numbers for the same seed, as libFuzzer asks of a mutator.
class Rng {
 public:
  explicit Rng(unsigned seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return n ? static_cast<size_t>(Next() % n) : 0; }

 private:
  uint64_t s_;
};

// Mutates `bytes` in place with libFuzzer, in at most `max` bytes; without
// libFuzzer (replay build) flips one bit.
void MutateBytes(std::string* bytes, size_t max, Rng& rng) {
  if (LLVMFuzzerMutate) {
    const size_t size = bytes->size(), room = std::max(max, size);
    bytes->resize(room);
    bytes->resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(bytes->data()), size, room));
  } else if (!bytes->empty()) {
    (*bytes)[rng.Below(bytes->size())] ^= static_cast<char>(1u << rng.Below(8));
  }
}

// A value for a count or length that was `old`: its neighbours, the edges of the
// format's limits, or the largest values of its width.
uint64_t Interesting(uint64_t old, Rng& rng) {
  static constexpr uint64_t kEdges[] = {0,    1,    2,     15,    16,    31,         32,         124,
                                        125,  255,  256,   1024,  1025,  4096,       4097,       8192,
                                        8193, 65536, 65537, 1u << 20, (1u << 20) + 1, 0x7FFFFFFF, 0x80000000,
                                        0xFFFFFFFF};
  switch (rng.Below(4)) {
    case 0: return old + 1;
    case 1: return old - 1;
    case 2: return kEdges[rng.Below(std::size(kEdges))];
    default: return old + rng.Below(64) - 32;
  }
}

// Sets a count or length inside a payload to another value: the count at its
// start, or a 4-byte number that reads as a length of the bytes after it (as the
// names, texts and values are), or any 1, 2, 4 or 8 bytes.
void EditNumber(std::string* payload, Rng& rng) {
  if (payload->empty()) return;
  size_t at = 0, width = 4;
  switch (rng.Below(3)) {
    case 0:
      width = rng.Below(2) ? 4 : 8;
      break;
    case 1: {
      std::vector<size_t> lengths;
      for (size_t i = 0; i + 4 <= payload->size(); ++i) {
        const uint64_t n = LoadLE(payload->data() + i, 4);
        if (n > 0 && n <= payload->size() - i - 4) lengths.push_back(i);
      }
      if (!lengths.empty()) at = lengths[rng.Below(lengths.size())];
      break;
    }
    default: {
      static constexpr size_t kWidths[] = {1, 2, 4, 8};
      width = kWidths[rng.Below(4)];
      at = rng.Below(payload->size());
      break;
    }
  }
  width = std::min(width, payload->size() - at);
  const uint64_t old = LoadLE(payload->data() + at, static_cast<int>(width));
  StoreLE(payload->data() + at, Interesting(old, rng), static_cast<int>(width));
}

// One value of a row in the row section's payload, found through the field
// types of the field section: `at` is its first byte, `head` the bytes of the
// length in front of a text or bytes value (4 in version 1, the varint in
// version 2; 0 for a fixed-width value), `size` the bytes after that length
// (the width for a fixed-width value; a null value takes none in version 1),
// `width` the type's fixed width (0: a length and its bytes), `nulls` the row's
// null bits.
struct ValueAt {
  size_t at, head, size, width, nulls, field;
  bool null;
};

// The row section as the field section and the header's version read it.
struct Rows {
  size_t section = 0;  // its place among the sections
  uint16_t version = 1;
  size_t indexes = 0;  // the index section's count, 0 when unreadable
  std::vector<ValueAt> values;
};

// An unsigned LEB128 number of at most 10 bytes at p; its byte count, or 0 when
// it does not end before `limit` or has more bytes.
size_t ReadVarint(const char* p, const char* limit, uint64_t* v) {
  *v = 0;
  for (size_t i = 0; i < 10 && p + i < limit; ++i) {
    const auto b = static_cast<uint8_t>(p[i]);
    *v |= uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return i + 1;
  }
  return 0;
}

// A length as a varint: mostly in its shortest form, sometimes padded with
// zero groups (not the shortest form) or as 2^32 - 1 or more (past the bytes, or
// above any length).
std::string Varint(uint64_t n, Rng& rng) {
  std::string out;
  switch (rng.Below(8)) {
    case 0: {  // padded: the same number in 1 to 5 more bytes than it needs
      engine::codec::PutVarint64(&out, n);
      out.back() = static_cast<char>(out.back() | 0x80);
      for (size_t extra = 1 + rng.Below(5); extra > 1; --extra) out += '\x80';
      out += '\0';
      return out;
    }
    case 1:  // 2^32 and above, or 2^32 - 1, the largest a length may be
      n = rng.Below(2) ? (uint64_t{1} << 32) + n : (uint64_t{1} << 32) - 1;
      break;
    default: break;
  }
  engine::codec::PutVarint64(&out, n);
  return out;
}

// The rows' values, as far as the fields and rows read by the layout of the
// header's version (1 unless it says 2); none when they do not. At most `cap`.
Rows FindValues(const Outline& o, size_t cap = 4096) {
  static constexpr int8_t kWidth[] = {0, 1, 2, 4, 8, 8, 1, 8, 8, 8, 0};  // by type; 0: length and bytes
  Rows out;
  out.section = o.sections.size();
  out.version = static_cast<uint16_t>(LoadLE(o.header.data() + 4, 2)) == 2 ? 2 : 1;
  const Section* flds = nullptr;
  for (size_t i = 0; i < o.sections.size(); ++i) {
    const Section& s = o.sections[i];
    if (s.tag == "FLDS" && !flds) flds = &s;
    if (s.tag == "IDXS" && s.payload.size() >= 4) out.indexes = std::min<size_t>(LoadLE(s.payload.data(), 4), 1024);
    if (s.tag == "ROWS") out.section = i;
  }
  if (!flds || out.section >= o.sections.size() || flds->payload.size() < 4) return out;
  const std::string& f = flds->payload;
  const size_t nf = LoadLE(f.data(), 4);
  if (nf == 0 || nf > 1024) return out;
  std::vector<size_t> widths;
  for (size_t at = 4; widths.size() < nf; ) {
    if (f.size() - at < 13 || static_cast<uint8_t>(f[at]) >= std::size(kWidth)) return out;
    widths.push_back(static_cast<size_t>(kWidth[static_cast<uint8_t>(f[at])]));
    at += 13 + LoadLE(f.data() + at + 9, 4);
    if (at > f.size()) return out;
  }
  const std::string& r = o.sections[out.section].payload;
  const size_t null_bytes = (nf + 7) / 8;
  const bool v2 = out.version == 2;
  const size_t start = v2 ? 12 : 8;
  if (r.size() < start) return out;
  const uint64_t rows = LoadLE(r.data(), 8);
  size_t at = start;
  for (uint64_t row = 0; row < rows && out.values.size() < cap; ++row) {
    if (r.size() - at < null_bytes) break;
    const size_t nulls = at;
    at += null_bytes;
    // Version 1: every field in order, a null one without bytes. Version 2: the
    // fixed-width fields first (a null one at its width too), then the others.
    for (int pass = 0; pass < (v2 ? 2 : 1); ++pass) {
      for (size_t k = 0; k < nf; ++k) {
        if (v2 && (pass == 0) != (widths[k] != 0)) continue;
        const bool null = (static_cast<uint8_t>(r[nulls + k / 8]) >> (k % 8)) & 1;
        ValueAt v{at, 0, widths[k], widths[k], nulls, k, null};
        if (null && !v2) v.size = 0;
        if (widths[k] == 0 && (v2 || !null)) {
          uint64_t n = 0;
          if (v2) {
            v.head = ReadVarint(r.data() + at, r.data() + r.size(), &n);
            if (v.head == 0) return out;
          } else {
            if (r.size() - at < 4) return out;
            v.head = 4;
            n = LoadLE(r.data() + at, 4);
          }
          if (n > r.size() - at - v.head) return out;
          v.size = static_cast<size_t>(n);
        }
        if (r.size() - at < v.head + v.size) return out;
        out.values.push_back(v);
        at += v.head + v.size;
      }
    }
  }
  return out;
}

// The active index of a version-2 row section set to none (-1), the first, one
// that exists, the first past the last, or a number near the limits.
void EditActive(std::string* r, size_t indexes, Rng& rng) {
  int64_t active;
  switch (rng.Below(5)) {
    case 0: active = -1; break;
    case 1: active = 0; break;
    case 2: active = static_cast<int64_t>(rng.Below(indexes)); break;
    case 3: active = static_cast<int64_t>(indexes); break;
    default: active = static_cast<int32_t>(Interesting(LoadLE(r->data() + 8, 4), rng)); break;
  }
  StoreLE(r->data() + 8, static_cast<uint64_t>(active), 4);
}

// One value of one row changed and the rows kept in step: a text or bytes value
// mutated with its length written again, a fixed-width one set to a number near
// its limits, or a value made null or given one. In version 1 a null value's
// bytes are taken out or put in; in version 2 they stay, cleared or not, and a
// null value may be given nonzero bytes or a length (which the reader refuses);
// or, in version 2, the active index changed instead.
bool EditValue(Outline* o, size_t room, Rng& rng) {
  const Rows rows = FindValues(*o);
  const bool v2 = rows.version == 2;
  if (v2 && rows.section < o->sections.size() && o->sections[rows.section].payload.size() >= 12 &&
      rng.Below(4) == 0) {
    EditActive(&o->sections[rows.section].payload, rows.indexes, rng);
    return true;
  }
  if (rows.values.empty()) return false;
  const ValueAt& v = rows.values[rng.Below(rows.values.size())];
  std::string& r = o->sections[rows.section].payload;
  const char bit = static_cast<char>(1u << (v.field % 8));
  if (rng.Below(4) == 0) {  // null toggled
    r[v.nulls + v.field / 8] ^= bit;
    if (!v2) {
      if (v.null)
        r.insert(v.at, v.width ? v.width : 4, '\0');
      else
        r.erase(v.at, v.head + v.size);
    } else if (!v.null && rng.Below(2)) {  // its bytes made 0, as a null value's are
      if (v.width)
        r.replace(v.at, v.width, v.width, '\0');
      else
        r.replace(v.at, v.head + v.size, 1, '\0');
    }
    return true;
  }
  if (v.width) {  // in version 2 a null one too: nonzero bytes under a null bit
    if (v.null && !v2) return false;
    StoreLE(r.data() + v.at, Interesting(LoadLE(r.data() + v.at, static_cast<int>(v.width)), rng),
            static_cast<int>(v.width));
    return true;
  }
  if (v.null && !v2) return false;
  std::string bytes = r.substr(v.at + v.head, v.size);
  MutateBytes(&bytes, bytes.size() + room, rng);
  std::string head;
  if (v2) {
    head = Varint(bytes.size(), rng);
  } else {
    head.assign(4, '\0');
    StoreLE(head.data(), bytes.size(), 4);
  }
  r.replace(v.at, v.head + v.size, head + bytes);
  return true;
}

// One structured change; false when there was nothing to change.
bool MutateOutline(Outline* o, size_t max_size, Rng& rng) {
  const size_t roll = rng.Below(16);
  std::vector<Section>& s = o->sections;
  if (roll == 0) {  // the header: flags, next auto-increment value, version
    static constexpr size_t kFields[][2] = {{4, 2}, {6, 2}, {16, 8}};
    const auto& f = kFields[rng.Below(3)];
    StoreLE(o->header.data() + f[0], Interesting(LoadLE(o->header.data() + f[0], static_cast<int>(f[1])), rng),
            static_cast<int>(f[1]));
    return true;
  }
  if (roll == 1) {  // a section dropped, repeated or two swapped
    const size_t i = rng.Below(s.size()), j = rng.Below(s.size());
    switch (rng.Below(3)) {
      case 0: s.erase(s.begin() + static_cast<std::ptrdiff_t>(i)); break;
      case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(i), s[j]); break;
      default: std::swap(s[i], s[j]); break;
    }
    return true;
  }
  size_t used = fuzz::kBinaryHeader + kTrailer;
  for (const Section& t : s) used += kSectionHead + 4 + t.payload.size();
  if (used >= max_size) return false;
  if (roll < 7 && EditValue(o, max_size - used, rng)) return true;
  Section& sec = s[rng.Below(s.size())];
  if (roll < 11) {
    EditNumber(&sec.payload, rng);
    return true;
  }
  // The bytes of one section, in the room the packet has left.
  MutateBytes(&sec.payload, sec.payload.size() + (max_size - used), rng);
  return true;
}

// Plain bytes for an input without an outline: mutated, and mostly sealed when
// they still look like a packet (sometimes not, for the checks before the checksum).
size_t MutatePlain(uint8_t* data, size_t size, size_t max_size, Rng& rng) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  MutateBytes(&bytes, max_size, rng);
  const std::string sealed = rng.Below(4) ? fuzz::Sealed(bytes) : std::string();
  if (!sealed.empty()) bytes = sealed;
  std::memcpy(data, bytes.data(), bytes.size());
  return bytes.size();
}

size_t Emit(const std::string& p, uint8_t* out, size_t max_size) {
  if (p.size() > max_size) return 0;
  std::memcpy(out, p.data(), p.size());
  return p.size();
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  Rng rng(seed);
  Outline o;
  if (rng.Below(20) == 0 || !Parse(std::string_view(reinterpret_cast<const char*>(data), size), &o))
    return MutatePlain(data, size, max_size, rng);
  for (size_t n = 1 + rng.Below(3); n > 0; --n)
    if (o.sections.empty() || !MutateOutline(&o, max_size, rng)) break;
  const size_t written = Emit(Write(o), data, max_size);
  return written ? written : MutatePlain(data, size, max_size, rng);
}

// Sections of two packets mixed: each place takes the first's section or the
// second's, or (for the same tag) the first's payload up to a point and the
// second's after it. Two inputs without an outline are joined plainly and sealed.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                                            uint8_t* out, size_t max_out_size, unsigned int seed) {
  Rng rng(seed);
  const std::string_view a(reinterpret_cast<const char*>(data1), size1);
  const std::string_view b(reinterpret_cast<const char*>(data2), size2);
  Outline x, y;
  if (!Parse(a, &x) || !Parse(b, &y)) {
    std::string joined(a.substr(0, rng.Below(size1 + 1)));
    joined += b.substr(rng.Below(size2 + 1));
    const std::string sealed = fuzz::Sealed(joined);
    return Emit(sealed.empty() ? joined : sealed, out, max_out_size);
  }
  for (size_t i = 0; i < x.sections.size(); ++i) {
    const Section& other = y.sections[rng.Below(y.sections.size())];
    Section& mine = x.sections[i];
    if (rng.Below(2) == 0) continue;
    if (mine.tag == other.tag && rng.Below(2) == 0) {
      mine.payload.resize(rng.Below(mine.payload.size() + 1));
      mine.payload += other.payload.substr(rng.Below(other.payload.size() + 1));
    } else {
      mine = other;
    }
  }
  return Emit(Write(x), out, max_out_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzz::CheckBinaryRead(in);
  return 0;
}
