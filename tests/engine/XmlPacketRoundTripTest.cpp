// The XML packet forms: what is written loads back the same in every form, form 1
// is UTF-8 as it is and form 2 pure ASCII, files of the earlier forms still open,
// and a load spends the bytes it was handed only where it parsed them in place.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "XmlPacketFixture.h"

namespace xmlpacket {
namespace {

// A packet touching every type, attribute, parameter kind and awkward text.
const std::string kRichPacket = Packet(
    R"(<fields>)"
    R"(<field name="ID" type="int32" attrs="readonly autoinc"/>)"
    R"(<field name="Имя" type="string" size="20" attrs="required fixed"/>)"
    R"(<field name="S" type="int8"/><field name="M" type="int16"/><field name="L" type="int64" attrs="hidden"/>)"
    R"(<field name="F" type="float64"/><field name="B" type="boolean"/><field name="D" type="date"/>)"
    R"(<field name="T" type="time"/><field name="DT" type="datetime"/><field name="X" type="bytes" attrs="link"/>)"
    R"(</fields><params>)"
    R"(<param name="DISABLE_INSERTS" type="boolean" value="true"/>)"
    R"(<param name="PROVFLAGS" field="1" type="integer" value="-7"/>)"
    R"(<param name="FIELDPROPS" field="2" type="string" value="DisplayLabel=Ряд &amp; &quot;q&quot;"/>)"
    R"(</params><indexes><index name="iName" unique="false"><key field="1" descending="false" caseinsensitive="true"/></index></indexes>)"
    R"(<rows>)"
    R"(<row c0="1" c1="Ёлка &lt;&amp;&gt; 😀" c2="-128" c3="32767" c4="-9223372036854775808" c5="0.1" c6="true" c7="0001-01-01" c8="23:59:59.999" c9="2024-02-29T12:00:00.001" c10="00ff41"/>)"
    R"(<row c0="7" c1="" c5="-1e+300" c6="false" c7="9999-12-31"/>)"
    R"(<row c0="3" c1="tab&#9;nl&#10;cr&#13;end"/>)"
    R"(<row c0="4"/>)"
    R"(</rows>)",
    R"( version="1" readonly="true" nextautoinc="42")");

TEST(XmlPacket, EveryFormRoundTripsToTheSameTable) {
  auto original = MustLoad(kRichPacket);
  ASSERT_TRUE(original);
  EXPECT_EQ(Dump(*original)[2], "3|'tab\tnl\ncr\rend'|null|null|null|null|null|null|null|null|null");
  EXPECT_EQ(Dump(*original)[3], "4|null|null|null|null|null|null|null|null|null|null");
  EXPECT_EQ(Dump(*original)[1].substr(0, 5), "7|''|");  // an empty text is not a missing one
  for (PacketForm form : {PacketForm::kXml, PacketForm::kXmlAscii, PacketForm::kBinary}) {
    SCOPED_TRACE(static_cast<int>(form));
    auto again = MustLoad(Write(*original, form));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Fields(), original->Fields());
    EXPECT_EQ(again->Params(), original->Params());
    EXPECT_EQ(again->Indexes(), original->Indexes());
    EXPECT_EQ(again->ReadOnly(), original->ReadOnly());
    EXPECT_EQ(Dump(*again), Dump(*original));
    // Written again in the same form, the bytes are identical.
    EXPECT_EQ(Write(*again, form), Write(*original, form));
  }
  // XML -> binary -> XML gives identical bytes.
  auto via_binary = MustLoad(Write(*original, PacketForm::kBinary));
  ASSERT_TRUE(via_binary);
  EXPECT_EQ(Write(*via_binary, PacketForm::kXml), Write(*original, PacketForm::kXml));
}

TEST(XmlPacket, FormOneIsUtf8AsItIsAndFormTwoIsPureAscii) {
  auto s = MustLoad(Packet(kContactFields + R"(<rows><row c0="1" c1="Жанна &lt;&amp;&gt;" c2="tab&#9;&quot;q&quot;"/></rows>)"));
  ASSERT_TRUE(s);
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // Form 1: the characters as they are; only what XML needs is a reference.
  std::string utf8 = Write(*s, PacketForm::kXml);
  EXPECT_TRUE(utf8.starts_with(declaration)) << utf8;
  EXPECT_NE(utf8.find(R"(c1="Жанна &lt;&amp;&gt;" c2="tab&#9;&quot;q&quot;")"), std::string::npos) << utf8;
  EXPECT_EQ(utf8.find("&#10"), std::string::npos) << utf8;  // no reference to a letter
  // Form 2: pure ASCII, every other character by reference.
  std::string ascii = Write(*s, PacketForm::kXmlAscii);
  for (unsigned char c : ascii) ASSERT_LT(c, 0x80) << ascii;
  EXPECT_TRUE(ascii.starts_with(declaration)) << ascii;
  EXPECT_NE(ascii.find(R"(c1="&#1046;&#1072;&#1085;&#1085;&#1072; &lt;&amp;&gt;" c2="tab&#9;&quot;q&quot;")"),
            std::string::npos)
      << ascii;
  // The two differ only there: the same table, a third fewer bytes for the Cyrillic name.
  EXPECT_EQ(Dump(*MustLoad(utf8)), Dump(*s));
  EXPECT_EQ(Dump(*MustLoad(ascii)), Dump(*s));
  EXPECT_EQ(ascii.size() - utf8.size(), std::string("&#1046;&#1072;&#1085;&#1085;&#1072;").size() - std::string("Жанна").size());
}

// Files written before form 1 became UTF-8: form 1 then was pure ASCII declared
// "US-ASCII" (every other character by reference) and form 2 UTF-8. Both open.
TEST(XmlPacket, FilesOfTheEarlierFormsStillOpen) {
  const std::string body =
      R"(<tablepacket version="1" readonly="false" nextautoinc="3">)"
      "\n<fields>\n"
      R"(<field name="ID" type="int32" attrs="readonly autoinc"/>)"
      "\n"
      R"(<field name="Name" type="string" size="20"/>)"
      "\n"
      R"(<field name="Phone" type="string" size="20"/>)"
      "\n</fields>\n<rows>\n";
  const std::string ascii_form_1 =
      "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>\n" + body +
      R"(<row c0="1" c1="&#1040;&#1085;&#1085;&#1072; M&#252;ller" c2="+7 495"/>)"
      "\n"
      R"(<row c0="2" c1="&#1041;&#1086;&#1088;&#1080;&#1089; &#128512;"/>)"
      "\n</rows>\n</tablepacket>\n";
  const std::string utf8_form_2 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body +
                                  R"(<row c0="1" c1="Анна Müller" c2="+7 495"/>)"
                                  "\n"
                                  R"(<row c0="2" c1="Борис 😀"/>)"
                                  "\n</rows>\n</tablepacket>\n";
  const std::vector<std::string> rows{"1|'Анна Müller'|'+7 495'", "2|'Борис 😀'|null"};
  for (const std::string* bytes : {&ascii_form_1, &utf8_form_2}) {
    auto s = MustLoad(*bytes);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->SwitchIndex("").ok());
    EXPECT_EQ(Dump(*s), rows);
    // Saved again in form 1, both give the same UTF-8 bytes.
    EXPECT_EQ(Write(*s, PacketForm::kXml), utf8_form_2);
  }
}

TEST(XmlPacket, TheNextIdTravelsInThePacket) {
  // The highest ID was deleted before the save: the next record must not reuse it.
  auto s = MustLoad(Packet(kContactFields + R"(<rows><row c0="1" c1="a"/><row c0="2" c1="b"/></rows>)"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SwitchIndex("").ok());
  ASSERT_TRUE(s->Delete(1).ok());
  auto again = MustLoad(Write(*s, PacketForm::kXml));
  ASSERT_TRUE(again);
  size_t pos = 0;
  ASSERT_TRUE(again->Insert({Value{}, std::string("c"), Value{}}, &pos).ok());
  EXPECT_EQ(std::get<int64_t>(again->Get(pos, 0)), 3);
}

// Load of a string it may use up: an XML packet the parser needs whole is read in
// place and spent, loaded or not; any other packet is left as it was given.
TEST(XmlPacket, ALoadOfItsOwnBytesSpendsThemOnlyWhenParsedInPlace) {
  const std::string rows = R"(<rows><row c0="1" c1="a"/></rows>)";
  struct Case {
    const char* what;
    std::string bytes;
    bool loads;
    bool handed_back;
  } cases[] = {
      {"rows read as a stream", Packet(kContactFields + rows), true, true},
      {"refused outside the rows", Packet(kContactFields + rows, R"( version="2")"), false, true},
      {"refused in the rows", Packet(kContactFields + R"(<rows><row c0="x"/></rows>)"), false, true},
      {"read whole", Packet(kContactFields + "<rows/>"), true, false},
      {"refused, read whole", Packet(kContactFields + "<rows/>", R"( version="2")"), false, false},
      {"binary", std::string(), true, true},
      {"binary, refused", "CTPK" + std::string(40, '\0'), false, true},
  };
  {
    std::unique_ptr<Store> s = MustLoad(Packet(kContactFields + rows));
    ASSERT_TRUE(s);
    cases[5].bytes = Write(*s, PacketForm::kBinary);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.bytes;
    std::unique_ptr<Store> s;
    Status st = Store::Load(std::move(bytes), &s);
    EXPECT_EQ(st.ok(), c.loads) << st.message();
    std::unique_ptr<Store> again;
    EXPECT_EQ(Store::Load(std::string_view(c.bytes), &again).message(), st.message());
    if (c.handed_back) {
      EXPECT_EQ(bytes, c.bytes);
    } else {
      EXPECT_TRUE(bytes.empty());
    }
  }
}

}  // namespace
}  // namespace xmlpacket
