// libFuzzer target: the binary packet reader behind its checksum, with a mutator
// that knows the packet's outline. A packet is a 24-byte header, tagged sections
// (4-byte tag, 8-byte payload length, payload) and a CRC32C trailer. The mutator
// changes the inside of one section (libFuzzer's own byte mutations, or a count or
// length set to a value near its limits), or one value of one row with the rows
// kept in step (found through the field types), or drops, repeats or swaps sections,
// then writes every section length, the packet length and every checksum again,
// so that nearly every input reaches the parsers of the sections instead of
// stopping at "checksum mismatch". An input whose outline cannot be found is
// mutated as plain bytes and sealed. The checks on each input are those of
// binary_packet_fuzz.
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
// types of the field section: `at` is its first byte (a text's length), `width`
// the bytes it takes (0: a length and its bytes), `nulls` the row's null bits.
struct ValueAt {
  size_t at, width, nulls, field;
  bool null;
};

// The rows' values, as far as the fields and rows read by the first layout; empty
// when they do not. At most `cap` of them.
std::vector<ValueAt> FindValues(const Outline& o, size_t* rows_section, size_t cap = 4096) {
  static constexpr int8_t kWidth[] = {0, 1, 2, 4, 8, 8, 1, 8, 8, 8, 0};  // by type; 0: length and bytes
  std::vector<ValueAt> out;
  const Section* flds = nullptr;
  for (size_t i = 0; i < o.sections.size(); ++i) {
    if (o.sections[i].tag == "FLDS" && !flds) flds = &o.sections[i];
    if (o.sections[i].tag == "ROWS") *rows_section = i;
  }
  if (!flds || *rows_section >= o.sections.size() || flds->payload.size() < 4) return out;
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
  const std::string& r = o.sections[*rows_section].payload;
  const size_t null_bytes = (nf + 7) / 8;
  if (r.size() < 8) return out;
  const uint64_t rows = LoadLE(r.data(), 8);
  size_t at = 8;
  for (uint64_t row = 0; row < rows && out.size() < cap; ++row) {
    if (r.size() - at < null_bytes) break;
    const size_t nulls = at;
    at += null_bytes;
    for (size_t k = 0; k < nf; ++k) {
      const bool null = (static_cast<uint8_t>(r[nulls + k / 8]) >> (k % 8)) & 1;
      size_t len = widths[k];
      if (!null && len == 0) {
        if (r.size() - at < 4) return out;
        len = 4 + LoadLE(r.data() + at, 4);
      }
      if (!null && r.size() - at < len) return out;
      out.push_back(ValueAt{at, widths[k], nulls, k, null});
      if (!null) at += len;
    }
  }
  return out;
}

// One value of one row changed and the rows kept in step: a text or bytes value
// mutated with its length written again, a fixed-width one set to a number near
// its limits, or a value made null or given one (its bytes taken out or put in).
bool EditValue(Outline* o, size_t room, Rng& rng) {
  size_t rows = o->sections.size();
  const std::vector<ValueAt> values = FindValues(*o, &rows);
  if (values.empty()) return false;
  const ValueAt& v = values[rng.Below(values.size())];
  std::string& r = o->sections[rows].payload;
  const char bit = static_cast<char>(1u << (v.field % 8));
  const size_t len = v.null ? 0 : v.width ? v.width : 4 + LoadLE(r.data() + v.at, 4);
  if (rng.Below(4) == 0) {  // null toggled
    r[v.nulls + v.field / 8] ^= bit;
    if (v.null)
      r.insert(v.at, v.width ? v.width : 4, '\0');
    else
      r.erase(v.at, len);
    return true;
  }
  if (v.null) return false;
  if (v.width) {
    StoreLE(r.data() + v.at, Interesting(LoadLE(r.data() + v.at, static_cast<int>(v.width)), rng),
            static_cast<int>(v.width));
    return true;
  }
  std::string bytes = r.substr(v.at + 4, len - 4);
  MutateBytes(&bytes, bytes.size() + room, rng);
  char head[4];
  StoreLE(head, bytes.size(), 4);
  r.replace(v.at, len, std::string(head, 4) + bytes);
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
