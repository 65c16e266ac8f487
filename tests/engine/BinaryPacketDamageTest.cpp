// Damaged binary packets: each damage to the header, a section or a row gives its
// own exact text, and values the store refuses name their row.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BinaryPacketFixture.h"

namespace engine::binarypacket {
namespace {

// ---- Exact errors ---------------------------------------------------------------------

struct Damage {
  // Becomes the last part of the test's name through the generator at the end of the list, so it
  // has to be unique among the cases and made of letters, digits or underscores, as GoogleTest
  // requires.
  const char* name;
  // Changes a good packet in place and may also change its length. It is a plain function pointer,
  // so the lambdas in the table can't capture anything and work out their offsets from the packet
  // itself.
  void (*apply)(std::string*);
  // The start of the expected message, not all of it: "truncated packet: " leaves out the numbers
  // that follow. A longer prefix makes the case stricter.
  const char* error;
};

// Holds no state. Each entry of the table below runs as a test of its own with a newly written
// packet, so one damage can't affect the next.
class BinaryPacketDamageTest : public ::testing::TestWithParam<Damage> {};

// One body serves every damage: the whole packet is written, damaged once, then read back. The
// fixed offsets in the table fit only the packet written here, so a change to RichStore's fields
// or first row can move them.
TEST_P(BinaryPacketDamageTest, GivesItsOwnText) {
  std::string packet = Write(*RichStore());  // version 2
  GetParam().apply(&packet);
  Status s = Read(packet);
  // Whatever part is damaged, the code is the same; only the text tells the cases apart.
  EXPECT_EQ(s.code(), Status::Code::kBadPacket);
  // The message is cut to the length of the expected text before the comparison. One shorter than
  // that stays whole and simply differs, and the full message is printed on failure.
  EXPECT_EQ(s.message().substr(0, std::strlen(GetParam().error)), GetParam().error) << s.message();
}

// The fixed offsets below follow the byte table of the form: the header takes 24
// bytes, the field section's length sits at 28 and its count at 36, field 0
// ("ID") begins at 40 with its name at 53, field 1 ("Name") at 55. RichStore's
// first row begins 24 bytes into the row section: two bytes of null bits (field 5,
// "Medium", and field 3, "Code", have no value), 48 of fixed-width fields
// ("Medium" 5 bytes in), then "Name" (a 1-byte length and 8 bytes), "Phone" (1 and
// 14), "Code".
size_t FirstRowAt(const std::string& p) { return SectionAt(p, "ROWS") + 24; }

// The first six cases leave the packet unsealed: their faults must be reported although the
// content changed. Later ones call Reseal or Splice, or the checksum error would hide theirs. Some
// values traced: 13 fields use bits 0 to 12 of the two null bytes, so 0x80 in the second sets bit
// 15. "Code" has its length at 2 + 48 + 9 + 15 = 74 bytes into the row. The varint 88 00 means 8,
// the right length, but one byte would do; 80 80 80 80 10 means 2^32, one too many. 0xFFFFFFFE
// reads as -2 when signed.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryPacketDamageTest,
    ::testing::Values(
        Damage{"BadMagic", [](std::string* p) { (*p)[3] = 'X'; }, "bad magic number"},
        Damage{"TooShort", [](std::string* p) { p->resize(20); }, "truncated packet: 20 bytes"},
        Damage{"Version", [](std::string* p) { (*p)[4] = 3; }, "unsupported packet version 3"},
        Damage{"Truncated", [](std::string* p) { p->pop_back(); }, "truncated packet: "},
        Damage{"TrailingBytes", [](std::string* p) { p->push_back('\0'); }, "1 unexpected bytes after the packet's end"},
        Damage{"Checksum", [](std::string* p) { (*p)[p->size() / 2] ^= 0x10; }, "checksum mismatch"},
        Damage{"Flags", [](std::string* p) { (*p)[6] = 2; Reseal(p); }, "unknown header flags 2"},
        Damage{"AutoIncBelowOne", [](std::string* p) { codec::StoreLE(p->data() + 16, 0, 8); Reseal(p); },
               "next auto-increment value 0 is outside 1 to 2147483648"},
        Damage{"AutoIncAboveInt32",
               [](std::string* p) { codec::StoreLE(p->data() + 16, 0x80000001, 8); Reseal(p); },
               "next auto-increment value 2147483649 is outside 1 to 2147483648"},
        Damage{"SectionOrder", [](std::string* p) { (*p)[SectionAt(*p, "PRMS")] = 'X'; Reseal(p); },
               "expected the parameter section (PRMS)"},
        Damage{"FieldSectionPastEnd",
               [](std::string* p) { codec::StoreLE(p->data() + 28, 0xFFFFFFFF, 8); Reseal(p); },
               "truncated field section: it claims 4294967295 bytes"},
        Damage{"FieldSectionShort",
               [](std::string* p) { codec::StoreLE(p->data() + 28, 20, 8); Reseal(p); }, "field section: count 13 does not fit"},
        Damage{"NoFields", [](std::string* p) { codec::StoreLE(p->data() + 36, 0, 4); Reseal(p); },
               "field section: the packet describes no fields"},
        Damage{"ZeroInName", [](std::string* p) { (*p)[54] = '\0'; Reseal(p); },
               "field 0: name holds a zero character"},
        Damage{"UnknownType", [](std::string* p) { (*p)[40] = 11; Reseal(p); }, "field section: field 0: unknown type 11"},
        Damage{"StringWithoutSize",
               [](std::string* p) { codec::StoreLE(p->data() + 40 + 15 + 5, 0, 4); Reseal(p); },
               "field 'Name': size 0 is outside 1 to 8192"},
        Damage{"BadParamKind", [](std::string* p) { (*p)[SectionAt(*p, "PRMS") + 12 + 4 + 4] = 9; Reseal(p); },
               "parameter section: parameter 0: unknown kind 9"},
        Damage{"BadParamBool",
               [](std::string* p) { (*p)[SectionAt(*p, "PRMS") + 12 + 4 + 9 + 15] = 2; Reseal(p); },
               "parameter section: parameter 0: boolean value 2 is neither 0 nor 1"},
        Damage{"IndexFlags",
               [](std::string* p) { (*p)[SectionAt(*p, "IDXS") + 12 + 4 + 4 + 5] = 4; Reseal(p); },
               "index section: index 0: unknown flags 4"},
        Damage{"IndexKeyField",
               [](std::string* p) { (*p)[SectionAt(*p, "IDXS") + 12 + 4 + 4 + 5 + 1 + 4] = 13; Reseal(p); },
               "index section: index 0: key field 13 does not exist"},
        Damage{"RowCountTooBig",
               [](std::string* p) { codec::StoreLE(p->data() + SectionAt(*p, "ROWS") + 12, ~0ull, 8); Reseal(p); },
               "row section: count 18446744073709551615 does not fit"},
        Damage{"RowsLeftOver",
               [](std::string* p) { codec::StoreLE(p->data() + SectionAt(*p, "ROWS") + 12, 23, 8); Reseal(p); },
               "row section: "},
        Damage{"NullBitsPastLastField",
               [](std::string* p) { (*p)[FirstRowAt(*p) + 1] |= 0x80; Reseal(p); },
               "row section: row 1: null bits set past the last field"},
        Damage{"ActiveIndexMissing",
               [](std::string* p) { codec::StoreLE(p->data() + SectionAt(*p, "ROWS") + 20, 2, 4); Reseal(p); },
               "row section: active index 2 does not exist"},
        Damage{"ActiveIndexBelowNone",
               [](std::string* p) { codec::StoreLE(p->data() + SectionAt(*p, "ROWS") + 20, 0xFFFFFFFE, 4); Reseal(p); },
               "row section: active index -2 does not exist"},
        Damage{"NullFixedFieldWithBytes", [](std::string* p) { (*p)[FirstRowAt(*p) + 2 + 5] = 1; Reseal(p); },
               "row section: row 1: field 'Medium' has no value but its bytes are not 0"},
        Damage{"NullTextWithLength", [](std::string* p) { (*p)[FirstRowAt(*p) + 50 + 9 + 15] = 1; Reseal(p); },
               "row section: row 1: field 'Code' has no value but a length of 1"},
        Damage{"LengthNotShortest", [](std::string* p) { Splice(p, FirstRowAt(*p) + 50, 1, std::string("\x88\x00", 2)); },
               "row section: row 1: the length of field 'Name' is not a shortest varint below 2^32"},
        Damage{"LengthAbove32Bits",
               [](std::string* p) { Splice(p, FirstRowAt(*p) + 50, 1, std::string("\x80\x80\x80\x80\x10", 5)); },
               "row section: row 1: the length of field 'Name' is not a shortest varint below 2^32"},
        Damage{"BooleanNeitherZeroNorOne", [](std::string* p) { (*p)[FirstRowAt(*p) + 2 + 23] = 2; Reseal(p); },
               "row section: row 1: boolean value 2 of field 'Active' is neither 0 nor 1"},
        Damage{"DateOutOfRange",
               [](std::string* p) { codec::StoreLE(p->data() + FirstRowAt(*p) + 2 + 24, ~0ull >> 1, 8); Reseal(p); },
               "row section: row 1: value 9223372036854775807 of field 'Born' is out of range"}),
    [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

// Values the store refuses arrive as the packet's fault, with the row number.
TEST(BinaryPacketTest, RefusedRowValuesNameTheRow) {
  // A single text field and a single row put the text at the very end of the row data, where it
  // can be found by counting back from the packet's end.
  auto store = MakeStore({{"Name", FieldType::kString, 3, 0}}, {}, {}, false, 1, {});
  // Fills the field's 3 characters exactly, so one more is enough to break the limit.
  std::vector<Value> v = {std::string("abc")};
  ASSERT_TRUE(store->AppendLoaded(v, 1).ok());
  for (uint16_t version : kVersions) {
    SCOPED_TRACE(version);
    std::string packet = Write(*store, version);
    // Four more bytes follow the text. In a packet of 100 bytes the text would start at 93 and
    // take 93 to 95.
    const size_t text = packet.size() - 4 - 3;  // the last row's bytes
    // Both replacements are 3 bytes long, like "abc". The first needs its explicit length, or the
    // string would end at the zero. In the second, C3 opens a two-byte character that 28 can't
    // continue.
    struct {
      std::string bytes;
      const char* error;
    } cases[] = {
        {std::string("a\0c", 3), "row section: row 1: value of field 'Name' holds a zero character"},
        {"\xC3\x28z", "row section: row 1: value of field 'Name' is not valid UTF-8"},
    };
    for (const auto& c : cases) {
      // Each case starts from the undamaged packet, so the damages don't add up.
      std::string p = packet;
      // Equal lengths keep the stored text length and the section's size true, so only the value
      // itself is at fault.
      p.replace(text, 3, c.bytes);
      Reseal(&p);
      Status s = Read(p);
      // The whole message is compared here, not just its start.
      EXPECT_EQ(s.message(), c.error);
    }
    // Four characters where the field holds three.
    std::string p = packet;
    // Version 1 keeps the length in four little-endian bytes before the text, the other form in a
    // varint, which is one byte for 4.
    if (version == binaryform::kVersion1)
      codec::StoreLE(p.data() + text - 4, 4, 4);
    else
      p[text - 1] = 4;
    // Inserts without replacing anything, so the text becomes "dabc" and agrees with the length of
    // 4 set above. Without that agreement the read could fail on the layout before it reached the
    // character limit.
    Splice(&p, text, 0, "d");
    EXPECT_EQ(Read(p).message(), "row section: row 1: value of field 'Name' is longer than 3 characters");
  }
}

}  // namespace
}  // namespace engine::binarypacket
