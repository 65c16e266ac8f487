// XML packets refused with a clear text: bad descriptions, cells, references and
// stray content, hostile documents, document type declarations, and whatever
// stands beside the rows and the root element where XML allows nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "XmlPacketFixture.h"
#include "support/HostileXml.h"

namespace xmlpacket {
namespace {

// Loading `bytes` fails as a bad packet whose message holds `text`, and makes no
// store. EXPECT_REFUSED names the line of the case in a failure, so each case is
// one line.
void ExpectRefused(const std::string& bytes, const std::string& text) {
  std::unique_ptr<Store> s;
  // `s` starts out null, so the last check proves that a failed Load left the pointer unset.
  Status st = Store::Load(bytes, &s);
  // A fatal check in a helper returns from the helper alone, so after one packet loads by mistake
  // the test still runs its remaining cases.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.code(), Status::Code::kBadPacket);
  EXPECT_NE(st.message().find(text), std::string::npos) << st.message();
  EXPECT_FALSE(s);
}

// SCOPED_TRACE records the line where the macro is used, which a plain function could not do. The
// do/while block ends the trace after its case, so the next failure does not carry it, and makes
// the macro one statement that needs its semicolon.
#define EXPECT_REFUSED(bytes, text)         \
  do {                                      \
    SCOPED_TRACE("the case on this line");  \
    ExpectRefused(bytes, text);             \
  } while (0)

// Cells are named by field index, so c0, c1 and c2 are ID, Name and Phone of kContactFields. The
// row is valid, which leaves the fault under test as the one reason to refuse the packet.
const std::string kRowOk = R"(<rows><row c0="1" c1="a" c2="b"/></rows>)";

TEST(XmlPacket, DocumentsThatAreNoPacketAreRefused) {
  EXPECT_REFUSED("", "no root element");
  EXPECT_REFUSED("garbage\x01\x02", "no root element");
  EXPECT_REFUSED("<tablepacket version=\"1\"><fields>", "at byte");
  EXPECT_REFUSED("<table version=\"1\"/>", "root element is <table>");
  EXPECT_REFUSED(Packet(kContactFields + kRowOk) + "<tablepacket/>", "more than one root");
  // The length is given because building from the literal alone would stop at the zero byte. The
  // start tag fills bytes 0 to 24, so the zero is byte 25, the position the message must name.
  EXPECT_REFUSED(std::string("<tablepacket version=\"1\">\0</tablepacket>", 35),
                "not a valid XML packet: end tag does not match its start tag at byte 25");
}

TEST(XmlPacket, BadRootAttributesAreRefused) {
  // The empty second argument replaces Packet's default root attributes, and the version goes with
  // them.
  EXPECT_REFUSED(Packet(kContactFields + kRowOk, ""), "'version' is missing");
  EXPECT_REFUSED(Packet(kContactFields + kRowOk, R"( version="2")"), "version '2'");
  EXPECT_REFUSED(Packet(kContactFields + kRowOk, R"( version="1" readonly="yes")"), "true or false");
}

TEST(XmlPacket, PacketsWithoutFieldsOrRowsAreRefused) {
  EXPECT_REFUSED(Packet(kRowOk), "no <fields>");
  EXPECT_REFUSED(Packet(kContactFields), "no <rows>");
  // Both elements are present here, so this reaches a different check from the two cases above: a
  // table must describe at least one field.
  EXPECT_REFUSED(Packet("<fields/><rows/>"), "no fields");
}

TEST(XmlPacket, BadFieldDescriptionsAreRefused) {
  EXPECT_REFUSED(Packet(R"(<fields><field name="A" type="blob"/></fields><rows/>)"), "unknown type 'blob'");
  EXPECT_REFUSED(Packet(R"(<fields><field type="int32"/></fields><rows/>)"), "'name' is missing");
  // XML itself forbids repeating an attribute, so neither name may win silently.
  EXPECT_REFUSED(Packet(R"(<fields><field name="A" name="B" type="int32"/></fields><rows/>)"), "given twice");
  EXPECT_REFUSED(Packet(R"(<fields><field name="A" type="int32" attrs="readonly sticky"/></fields><rows/>)"), "'sticky'");
  // A string field needs a size; leaving it out is reported as size 0 rather than taken as
  // unlimited.
  EXPECT_REFUSED(Packet(R"(<fields><field name="A" type="string"/></fields><rows/>)"), "size 0");
  EXPECT_REFUSED(Packet(R"(<fields><field name="A" type="string" size="99999"/></fields><rows/>)"), "size must be");
  // The size is valid, so the refusal comes from putting autoinc on a string field.
  EXPECT_REFUSED(Packet(R"(<fields><field name="A" type="string" size="3" attrs="autoinc"/></fields><rows/>)"), "autoinc");
  // An element of attributes holds nothing else, as a row does not.
  EXPECT_REFUSED(Packet(R"(<fields><field name="A" type="int32">words</field></fields><rows/>)"), "field 0: unexpected text");
}

TEST(XmlPacket, BadCellsAreRefused) {
  // With three fields the last cell name is c2, so c3 is the first index past the end.
  EXPECT_REFUSED(Packet(kContactFields + R"(<rows><row c3="x"/></rows>)"), "unknown attribute 'c3'");
  // A cell name has one spelling: c01 must not pass as c1, or one row could give the same field
  // twice under two names.
  EXPECT_REFUSED(Packet(kContactFields + R"(<rows><row c01="x"/></rows>)"), "unknown attribute 'c01'");
  EXPECT_REFUSED(Packet(kContactFields + R"(<rows><row c1="x" c1="y"/></rows>)"), "given twice");
  // The value has 21 characters, one more than the field's size of 20.
  EXPECT_REFUSED(Packet(kContactFields + R"(<rows><row c1="123456789012345678901"/></rows>)"), "longer than 20");
  EXPECT_REFUSED(Packet(kContactFields + R"(<rows><row c0="1x"/></rows>)"), "not a valid int32");
  // 4294967296 is 2 to the power 32. Cut down to 32 bits it would become 0, so the range has to be
  // checked before any narrowing.
  EXPECT_REFUSED(Packet(kContactFields + R"(<rows><row c0="4294967296"/></rows>)"), "out of range");
  // The text has the right shape, but 2023 is not a leap year, so the day must be checked against
  // its month and year.
  EXPECT_REFUSED(Packet(R"(<fields><field name="D" type="date"/></fields><rows><row c0="2023-02-29"/></rows>)"), "not a valid date");
  EXPECT_REFUSED(Packet(R"(<fields><field name="B" type="boolean"/></fields><rows><row c0="1"/></rows>)"), "not a valid boolean");
  // Bytes are written as pairs of hex digits, and three digits leave half a byte over.
  EXPECT_REFUSED(Packet(R"(<fields><field name="X" type="bytes"/></fields><rows><row c0="abc"/></rows>)"), "not a valid bytes");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is an opening parenthesis and no continuation
  // byte. The case uses an ordinary literal because a raw one would keep the escapes as text.
  EXPECT_REFUSED(Packet(kContactFields + "<rows><row c1=\"\xC3\x28\"/></rows>"), "UTF-8");
}

TEST(XmlPacket, StrayContentAndBadParametersAndIndexesAreRefused) {
  EXPECT_REFUSED(Packet(kContactFields + "<extra/>" + kRowOk), "unexpected element <extra>");
  EXPECT_REFUSED(Packet(kContactFields + "words" + kRowOk), "unexpected text");
  // Parameters and index keys refer to fields by index from 0, so 3 is the first value past the
  // contact table's last field.
  EXPECT_REFUSED(Packet(kContactFields + R"(<params><param name="P" field="3" type="integer" value="1"/></params>)" + kRowOk),
                "field must be");
  EXPECT_REFUSED(Packet(kContactFields + R"(<indexes><index name="i"><key field="9"/></index></indexes>)" + kRowOk),
                "field must be");
  // A parameter and an index key are elements of attributes too.
  EXPECT_REFUSED(Packet(kContactFields + R"(<params><param name="P" type="integer" value="1"><![CDATA[2]]></param></params>)" + kRowOk),
                "param 0: unexpected text");
  EXPECT_REFUSED(Packet(kContactFields + R"(<indexes><index name="i"><key field="1"><x/></key></index></indexes>)" + kRowOk),
                "index 0, key 0: unexpected element <x>");
}

// Hostile documents: each is refused or read literally, without expanding or
// reading anything.
TEST(XmlPacket, HostileDocumentsAreRefusedOrReadLiterally) {
  for (const hostilexml::Doc& doc : hostilexml::Docs()) {
    SCOPED_TRACE(doc.name);
    std::unique_ptr<Store> s;
    Status st = Store::Load(doc.make(), &s);
    // Each document carries its own expected outcome. For a refused one the code and a non-empty
    // message are enough, since the texts differ from document to document.
    if (doc.outcome == hostilexml::Outcome::kRefused) {
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(st.code(), Status::Code::kBadPacket);
      EXPECT_FALSE(st.message().empty());
      continue;
    }
    // Fatal, because the lines below dereference `s`, which a failed load leaves unset.
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_EQ(s->RecordCount(), 1u);
    // An entity reference stays as it was written: nothing is expanded or read.
    Value v = s->Get(0, 1);
    // Checked before std::get, which would throw if the Name cell were null or held another type.
    ASSERT_TRUE(std::holds_alternative<std::string>(v));
    const std::string& name = std::get<std::string>(v);
    // The cell holds either plain "a" or a reference still in its written form. Four characters
    // leave room for a name of two between the ampersand and the semicolon, so expanded text does
    // not fit.
    EXPECT_TRUE(name == "a" || (name.front() == '&' && name.back() == ';' && name.size() <= 4)) << name;
  }
}

TEST(XmlPacket, ADocumentTypeDeclarationIsRefusedWhereverItStands) {
  const std::string rows = R"(<rows><row c0="1" c1="a"/></rows>)";
  // The order of the cases matters: the checks after the loop pick entries 2 and 5 by index. In
  // the two cases that hide rows, a "]>" stands inside a comment or a quoted literal, where it
  // does not end the subset.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"in the prolog", "<?xml version=\"1.0\"?><!DOCTYPE tablepacket>" + Packet(kContactFields + rows)},
      {"with an internal subset", R"(<!DOCTYPE tablepacket [<!ENTITY e "x">]>)" + Packet(kContactFields + rows)},
      {"hiding rows in a comment of its subset",
       R"(<!DOCTYPE t [ <!-- ]> <t><rows><row c0="1" c1="HIDDEN"/></rows></t> --> ]>)" +
           Packet(kContactFields + "<rows/>")},
      {"hiding rows in a quoted literal",
       R"(<!DOCTYPE t [ <!ENTITY e "]>"> ]><t><rows><row c1="HIDDEN"/></rows></t>)" +
           Packet(kContactFields + "<rows/>")},
      {"before the rows, inside the root", Packet(kContactFields + "<!DOCTYPE x>" + rows)},
      {"after the root", Packet(kContactFields + rows) + "<!DOCTYPE tablepacket>"},
      {"in lower case", "<!doctype tablepacket>" + Packet(kContactFields + rows)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Store> s;
    Status st = Store::Load(c.bytes, &s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.code(), Status::Code::kBadPacket);
    EXPECT_FALSE(s);
    // Just the common prefix is checked here, because the rest of the text depends on where the
    // declaration stands. The two checks after the loop pin the detail.
    EXPECT_TRUE(st.message().starts_with("not a valid XML packet: ")) << st.message();
  }
  // Where the declaration opens the document, the text names it and its place.
  std::unique_ptr<Store> s;
  Status st = Store::Load(cases[2].bytes, &s);
  EXPECT_EQ(st.message(), "not a valid XML packet: a document type declaration at byte 0 (a packet has none)");
  // In this case the declaration is the last thing in the bytes, so its offset is the total size
  // less its own length.
  st = Store::Load(cases[5].bytes, &s);
  EXPECT_NE(st.message().find("document type declaration at byte " +
                              std::to_string(cases[5].bytes.size() - std::string("<!DOCTYPE tablepacket>").size())),
            std::string::npos)
      << st.message();
}

// References are read alike in every part of a packet: a zero character reached by
// reference is refused in a name or a parameter as it is in a row, never cut.
const std::string kOneRow = R"(<rows><row c1="a"/></rows>)";

// Puts `param` between valid fields and one valid row, so that a refusal can come from the
// parameter alone.
std::string WithParam(const std::string& param) { return Packet(kContactFields + "<params>" + param + "</params>" + kOneRow); }

TEST(XmlPacket, AZeroCharacterByReferenceIsRefusedInANameOfTheDescription) {
  // Handled as a zero-terminated string, this name would be cut to "Ph" and the field would load
  // under the wrong name.
  EXPECT_REFUSED(Packet(R"(<fields><field name="Ph&#0;one" type="string" size="20"/></fields>)" + kOneRow),
                "field 0: name holds a zero character");
  // The hexadecimal spelling of the same character. Here the zero is the whole name, which must
  // not be mistaken for an empty one.
  EXPECT_REFUSED(Packet(R"(<fields><field name="&#x00;" type="int32"/></fields><rows/>)"), "field 0: name holds a zero character");
  // The fields may follow the rows, and their names must pass the same check when they are read
  // late.
  EXPECT_REFUSED("<tablepacket version=\"1\"><rows/><fields><field name=\"A&#0;\" type=\"int32\"/></fields></tablepacket>",
                "field 0: name holds a zero character");  // the fields after the rows
  // Without a field attribute the parameter belongs to the table; the next case repeats the check
  // for a parameter of field 1.
  EXPECT_REFUSED(WithParam(R"(<param name="DISABLE&#0;_INSERTS" type="boolean" value="true"/>)"),
                "a parameter's name holds a zero character");
  EXPECT_REFUSED(WithParam(R"(<param name="OR&#0;IGIN" field="1" type="string" value="x"/>)"),
                "a parameter's name holds a zero character");
  EXPECT_REFUSED(Packet(kContactFields + R"(<indexes><index name="i&#0;x"><key field="1"/></index></indexes>)" + kOneRow),
                "index name holds a zero character");
}

TEST(XmlPacket, AZeroCharacterByReferenceIsRefusedInAValueOfTheDescription) {
  EXPECT_REFUSED(WithParam(R"(<param name="ORIGIN" field="1" type="string" value="T.&#0;NAME"/>)"),
                "parameter 'ORIGIN': text is too long, not valid UTF-8 or holds a zero character");
  // The part before the zero is a valid boolean, so a comparison that stopped at the zero would
  // accept it. The integer below and nextautoinc further down test the same for numbers.
  EXPECT_REFUSED(WithParam(R"(<param name="P" type="boolean" value="true&#0;"/>)"), "must be true or false");
  EXPECT_REFUSED(WithParam(R"(<param name="P" type="integer" value="1&#0;"/>)"), "must be a whole number");
  // Between elements a reference counts as text, and a zero character is not blank, so it is
  // refused where a space by reference would pass.
  EXPECT_REFUSED(Packet(kContactFields + "&#0;" + kOneRow), "unexpected text");
  // The upper limit, 2147483648, is one more than the largest int32, so a table whose highest ID
  // is 2147483647 can still state its next value.
  EXPECT_REFUSED(Packet(kContactFields + kOneRow, R"( version="1" nextautoinc="7&#0;")"),
                "tablepacket: nextautoinc must be a whole number from 1 to 2147483648, not a text that holds a zero character");
}

TEST(XmlPacket, AReferenceToNoCharacterIsRefusedInTheDescription) {
  // D800 is the first surrogate code point and DFFF, used below, the last; neither is a character.
  // The 110000 between them is one past 10FFFF, the end of Unicode.
  EXPECT_REFUSED(Packet(R"(<fields><field name="&#xD800;" type="int32"/></fields><rows/>)"), "reference to no character");
  EXPECT_REFUSED(WithParam(R"(<param name="P" type="string" value="a&#x110000;"/>)"),
                "param 0: attribute 'value' holds a character reference to no character");
  EXPECT_REFUSED(Packet(kContactFields + R"(<indexes><index name="&#xDFFF;"><key field="1"/></index></indexes>)" + kOneRow),
                "index 0: attribute 'name' holds a character reference to no character");
}

// Every other reference reads as before, and a blank by reference is still blank.
TEST(XmlPacket, OtherReferencesInTheDescriptionReadAsBefore) {
  // 97 is "a", hexadecimal 20 a space and 1046 the letter U+0416. The tab in the value is written
  // as a reference because XML turns a literal tab in an attribute into a space. The two
  // references between fields and params are a space and a line feed, which are allowed there.
  auto s = MustLoad(Packet(R"(<fields><field name="N&#97;me&#x20;&#1046;&amp;" type="string" size="20"/></fields>)"
                           "&#32;&#10;" R"(<params><param name="P" type="string" value="a&#9;b&lt;"/></params><rows/>)"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Fields()[0].name, "Name \u0416&");
  EXPECT_EQ(s->TableParam("P"), Value(std::string("a\tb<")));
}

// What may stand beside the rows and the root element is what XML allows there: a
// byte order mark, whitespace, comments and processing instructions load as the
// plain packet; text (in CDATA sections too), a second element, a zero byte and
// encodings other than UTF-8 are refused.
TEST(XmlPacket, OnlyWhatXmlAllowsStandsBesideTheRowsAndTheRoot) {
  // Must equal the declaration that Packet writes, character for character, since `body` is cut
  // from `plain` by its length.
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The first row is exactly 20 characters long, and a case below splits the text there to put
  // content between the rows. Changing that row means changing the 20 as well.
  const std::string rows = R"(<row c0="1" c1="a"/><row c0="2" c1="b"/>)";
  const std::string plain = Packet(kContactFields + "<rows>" + rows + "</rows>");
  // With an empty rows element the packet is read whole instead of as a stream, so the cases built
  // on it test the other way of loading.
  const std::string empty = Packet(kContactFields + "<rows/>");
  const std::string body = plain.substr(decl.size());
  // Turns each byte into a 16-bit unit by adding a zero byte, after it for little-endian and
  // before it for big-endian. That is correct UTF-16 for ASCII text alone, which `plain` is.
  auto wide = [](const std::string& bytes, bool le, bool mark) {
    std::string d = mark ? (le ? "\xFF\xFE" : "\xFE\xFF") : "";
    // The braces make a string of these two characters; parentheses would mean a count and a fill
    // character.
    for (char c : bytes) d += le ? std::string{c, '\0'} : std::string{'\0', c};
    return d;
  };
  // Offsets count from the first byte handed to Load, including a byte order mark or declaration.
  // A second mark is therefore at 3, and one after the short declaration at 21. Whitespace that
  // leads into the text belongs to it, so "\nmore" begins at the newline.
  auto text_at = [](const char* where, size_t at) {
    return std::string("not a valid XML packet: text ") + where + " the root element at byte " + std::to_string(at);
  };
  const char* kLoads = "";
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;  // the whole message; kLoads: loads the rows of `plain`
  } cases[] = {
      {"UTF-8 byte order mark", "\xEF\xBB\xBF" + plain, kLoads},
      {"byte order mark without a declaration", "\xEF\xBB\xBF" + body, kLoads},
      {"comments and processing instructions between rows",
       Packet(kContactFields + "<rows>\n<!-- first -->" + rows.substr(0, 20) +
              "<?pi <row c1=\"x\"/>?>\n<?xml-stylesheet href=\"s.css\"?>" + rows.substr(20) + "<!---->\n</rows>"),
       kLoads},
      {"CDATA sections of blanks", Packet(kContactFields + "<![CDATA[ ]]><rows><![CDATA[\n]]>" + rows + "</rows>"), kLoads},
      {"whitespace, a comment and a processing instruction after the root", plain + "\n<!-- end -->\r\n<?pi x?>\n",
       kLoads},
      {"UTF-16 LE with a byte order mark", wide(plain, true, true),
       "not a valid XML packet: UTF-16 text (a packet is UTF-8)"},
      {"UTF-16 BE with a byte order mark", wide(plain, false, true),
       "not a valid XML packet: UTF-16 text (a packet is UTF-8)"},
      {"UTF-16 LE without one", wide(plain, true, false), "not a valid XML packet: UTF-16 text (a packet is UTF-8)"},
      {"UTF-32 LE with a byte order mark", "\xFF\xFE" + std::string(2, '\0') + "<\0\0\0",
       "not a valid XML packet: UTF-32 text (a packet is UTF-8)"},
      {"a second byte order mark", "\xEF\xBB\xBF\xEF\xBB\xBF" + plain, text_at("before", 3)},
      {"a byte order mark after the declaration", "<?xml version=\"1.0\"?>\xEF\xBB\xBF" + body, text_at("before", 21)},
      {"text before the root", "x" + plain, text_at("before", 0)},
      {"text after the root", plain + "\nmore", text_at("after", plain.size())},  // where the text begins
      {"one character after the root", plain + "x", text_at("after", plain.size())},
      {"a reference after the root", plain + "&#32;", text_at("after", plain.size())},
      {"a CDATA section after the root", plain + "<![CDATA[x]]>\n", text_at("after", plain.size())},
      {"text after a root read whole", empty + " x ", text_at("after", empty.size())},
      {"one character after a root read whole", empty + "\n\nx", text_at("after", empty.size())},
      {"CDATA section in the root", Packet(kContactFields + "<![CDATA[x]]><rows/>"), "tablepacket: unexpected text"},
      {"a zero byte after the root", plain + std::string("\0<x/>", 5),
       "not a valid XML packet: a zero byte at byte " + std::to_string(plain.size())},
      {"an element after the root", plain + "<x/>", "not a valid XML packet: more than one root element"},
  };
  // The rows of the plain packet are the yardstick for each case that loads.
  auto expected = MustLoad(plain);
  ASSERT_TRUE(expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Store> s;
    Status st = Store::Load(c.bytes, &s);
    // Moving from a copy selects the Load that may use up its string, and leaves the table of
    // cases intact. Both ways of loading must end with the same message.
    std::string own = c.bytes;  // read whole, the parser works in these bytes
    std::unique_ptr<Store> again;
    EXPECT_EQ(Store::Load(std::move(own), &again).message(), st.message());
    if (c.text == kLoads) {
      ASSERT_TRUE(st.ok()) << st.message();
      // Compares the cells of all rows, so a row lost or doubled around a comment or processing
      // instruction shows up.
      EXPECT_EQ(Dump(*s), Dump(*expected));
      continue;
    }
    EXPECT_EQ(st.code(), Status::Code::kBadPacket);
    // The whole message is compared, unlike in EXPECT_REFUSED, so a wrong byte offset fails too.
    EXPECT_EQ(st.message(), c.text);
    EXPECT_FALSE(s);
  }
}

}  // namespace
}  // namespace xmlpacket
