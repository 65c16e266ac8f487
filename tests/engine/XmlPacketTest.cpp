// The XML packet forms: what is written loads back the same, form 1 is UTF-8 as
// it is and form 2 pure ASCII, and bad or hostile bytes are refused with a clear
// text.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <source_location>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "engine/Packets.h"
#include "support/HostileXml.h"

namespace {

using engine::FieldType;
using engine::PacketForm;
using engine::Status;
using engine::Store;
using engine::Value;

std::string Packet(const std::string& body, const std::string& root_attrs = R"( version="1" readonly="false")") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tablepacket" + root_attrs + ">" + body + "</tablepacket>";
}

const std::string kContactFields =
    R"(<fields><field name="ID" type="int32" attrs="readonly autoinc"/>)"
    R"(<field name="Name" type="string" size="20"/><field name="Phone" type="string" size="20"/></fields>)";

std::unique_ptr<Store> MustLoad(const std::string& bytes) {
  std::unique_ptr<Store> s;
  Status st = Store::Load(bytes, &s);
  EXPECT_TRUE(st.ok()) << st.message();
  return s;
}

std::string Write(const Store& s, PacketForm form) {
  std::string out;
  Status st = s.Write(form, &out);
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

// Every row as text, "null" for a missing value.
std::vector<std::string> Dump(const Store& s) {
  std::vector<std::string> rows;
  for (size_t r = 0; r < s.RecordCount(); ++r) {
    std::string line;
    for (size_t f = 0; f < s.Fields().size(); ++f) {
      Value v = s.Get(r, static_cast<int>(f));
      if (f) line += "|";
      if (engine::IsNull(v)) line += "null";
      else if (auto* i = std::get_if<int64_t>(&v)) line += std::to_string(*i);
      else if (auto* d = std::get_if<double>(&v)) line += std::to_string(*d);
      else if (auto* b = std::get_if<bool>(&v)) line += *b ? "T" : "F";
      else line += "'" + std::get<std::string>(v) + "'";
    }
    rows.push_back(line);
  }
  return rows;
}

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

// Loading `bytes` fails as a bad packet whose message holds `text`, and makes no
// store. A failure names the line of the call, so each case is one line.
void ExpectRefused(const std::string& bytes, const std::string& text,
                   std::source_location at = std::source_location::current()) {
  testing::ScopedTrace trace(at.file_name(), static_cast<int>(at.line()), "the case on this line");
  std::unique_ptr<Store> s;
  Status st = Store::Load(bytes, &s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.code(), Status::Code::kBadPacket);
  EXPECT_NE(st.message().find(text), std::string::npos) << st.message();
  EXPECT_FALSE(s);
}

const std::string kRowOk = R"(<rows><row c0="1" c1="a" c2="b"/></rows>)";

TEST(XmlPacket, DocumentsThatAreNoPacketAreRefused) {
  ExpectRefused("", "no root element");
  ExpectRefused("garbage\x01\x02", "no root element");
  ExpectRefused("<tablepacket version=\"1\"><fields>", "at byte");
  ExpectRefused("<table version=\"1\"/>", "root element is <table>");
  ExpectRefused(Packet(kContactFields + kRowOk) + "<tablepacket/>", "more than one root");
  ExpectRefused(std::string("<tablepacket version=\"1\">\0</tablepacket>", 35),
                "not a valid XML packet: end tag does not match its start tag at byte 25");
}

TEST(XmlPacket, BadRootAttributesAreRefused) {
  ExpectRefused(Packet(kContactFields + kRowOk, ""), "'version' is missing");
  ExpectRefused(Packet(kContactFields + kRowOk, R"( version="2")"), "version '2'");
  ExpectRefused(Packet(kContactFields + kRowOk, R"( version="1" readonly="yes")"), "true or false");
}

TEST(XmlPacket, PacketsWithoutFieldsOrRowsAreRefused) {
  ExpectRefused(Packet(kRowOk), "no <fields>");
  ExpectRefused(Packet(kContactFields), "no <rows>");
  ExpectRefused(Packet("<fields/><rows/>"), "no fields");
}

TEST(XmlPacket, BadFieldDescriptionsAreRefused) {
  ExpectRefused(Packet(R"(<fields><field name="A" type="blob"/></fields><rows/>)"), "unknown type 'blob'");
  ExpectRefused(Packet(R"(<fields><field type="int32"/></fields><rows/>)"), "'name' is missing");
  ExpectRefused(Packet(R"(<fields><field name="A" name="B" type="int32"/></fields><rows/>)"), "given twice");
  ExpectRefused(Packet(R"(<fields><field name="A" type="int32" attrs="readonly sticky"/></fields><rows/>)"), "'sticky'");
  ExpectRefused(Packet(R"(<fields><field name="A" type="string"/></fields><rows/>)"), "size 0");
  ExpectRefused(Packet(R"(<fields><field name="A" type="string" size="99999"/></fields><rows/>)"), "size must be");
  ExpectRefused(Packet(R"(<fields><field name="A" type="string" size="3" attrs="autoinc"/></fields><rows/>)"), "autoinc");
  // An element of attributes holds nothing else, as a row does not.
  ExpectRefused(Packet(R"(<fields><field name="A" type="int32">words</field></fields><rows/>)"), "field 0: unexpected text");
}

TEST(XmlPacket, BadCellsAreRefused) {
  ExpectRefused(Packet(kContactFields + R"(<rows><row c3="x"/></rows>)"), "unknown attribute 'c3'");
  ExpectRefused(Packet(kContactFields + R"(<rows><row c01="x"/></rows>)"), "unknown attribute 'c01'");
  ExpectRefused(Packet(kContactFields + R"(<rows><row c1="x" c1="y"/></rows>)"), "given twice");
  ExpectRefused(Packet(kContactFields + R"(<rows><row c1="123456789012345678901"/></rows>)"), "longer than 20");
  ExpectRefused(Packet(kContactFields + R"(<rows><row c0="1x"/></rows>)"), "not a valid int32");
  ExpectRefused(Packet(kContactFields + R"(<rows><row c0="4294967296"/></rows>)"), "out of range");
  ExpectRefused(Packet(R"(<fields><field name="D" type="date"/></fields><rows><row c0="2023-02-29"/></rows>)"), "not a valid date");
  ExpectRefused(Packet(R"(<fields><field name="B" type="boolean"/></fields><rows><row c0="1"/></rows>)"), "not a valid boolean");
  ExpectRefused(Packet(R"(<fields><field name="X" type="bytes"/></fields><rows><row c0="abc"/></rows>)"), "not a valid bytes");
  ExpectRefused(Packet(kContactFields + "<rows><row c1=\"\xC3\x28\"/></rows>"), "UTF-8");
}

TEST(XmlPacket, StrayContentAndBadParametersAndIndexesAreRefused) {
  ExpectRefused(Packet(kContactFields + "<extra/>" + kRowOk), "unexpected element <extra>");
  ExpectRefused(Packet(kContactFields + "words" + kRowOk), "unexpected text");
  ExpectRefused(Packet(kContactFields + R"(<params><param name="P" field="3" type="integer" value="1"/></params>)" + kRowOk),
                "field must be");
  ExpectRefused(Packet(kContactFields + R"(<indexes><index name="i"><key field="9"/></index></indexes>)" + kRowOk),
                "field must be");
  // A parameter and an index key are elements of attributes too.
  ExpectRefused(Packet(kContactFields + R"(<params><param name="P" type="integer" value="1"><![CDATA[2]]></param></params>)" + kRowOk),
                "param 0: unexpected text");
  ExpectRefused(Packet(kContactFields + R"(<indexes><index name="i"><key field="1"><x/></key></index></indexes>)" + kRowOk),
                "index 0, key 0: unexpected element <x>");
}

// Hostile documents: each is refused or read literally, without expanding or
// reading anything.
TEST(XmlPacket, HostileDocumentsAreRefusedOrReadLiterally) {
  for (const hostilexml::Doc& doc : hostilexml::Docs()) {
    SCOPED_TRACE(doc.name);
    std::unique_ptr<Store> s;
    Status st = Store::Load(doc.make(), &s);
    if (doc.outcome == hostilexml::Outcome::kRefused) {
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(st.code(), Status::Code::kBadPacket);
      EXPECT_FALSE(st.message().empty());
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_EQ(s->RecordCount(), 1u);
    // An entity reference stays as it was written: nothing is expanded or read.
    Value v = s->Get(0, 1);
    ASSERT_TRUE(std::holds_alternative<std::string>(v));
    const std::string& name = std::get<std::string>(v);
    EXPECT_TRUE(name == "a" || (name.front() == '&' && name.back() == ';' && name.size() <= 4)) << name;
  }
}

}  // namespace

namespace {

// Rows are read from the bytes directly; what they hold must be what an XML
// parser reads from the same attributes.
TEST(XmlPacket, RowValuesReadAsXmlReadsThem) {
  const char* values[] = {
      "plain",
      "tab\there",
      "line\nfeed",
      "cr\r\nlf and lone\rcr",
      "&lt;&gt;&amp;&quot;&apos;",
      "&#65;&#x42;&#1046;&#x1F600;",
      "&unknown; &amp",
      "&#; &#xZZ; &#x;",
      "a'b",
      "&#x10FFFF;&#xD7FF;&#xE000;&#1;",
  };
  for (const char* v : values) {
    SCOPED_TRACE(v);
    const std::string row = std::string("<row c1=\"") + v + "\"/>";
    auto s = MustLoad(Packet(kContactFields + "<rows>" + row + "</rows>"));
    ASSERT_TRUE(s);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(row.c_str(), pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_eol));
    EXPECT_EQ(std::get<std::string>(s->Get(0, 1)), doc.child("row").attribute("c1").value());
  }
}

TEST(XmlPacket, RowsMayTakeEveryWellFormedShape) {
  // Single quotes, blanks around "=", an end tag, comments and processing
  // instructions between rows (one comment holding "</rows>"), and the rows
  // before the field descriptions.
  const std::string bytes =
      "<tablepacket version=\"1\"><rows>\n<!-- </rows> -->"
      "<row c1 = 'a' c2=\"x\"></row><?pi data?>\n"
      "<row c1='b'>\n<!-- note -->\n</row>"
      "<row\tc1=\"c\"\n/></rows>" +
      kContactFields + "</tablepacket>";
  auto s = MustLoad(bytes);
  ASSERT_TRUE(s);
  EXPECT_EQ(Dump(*s), (std::vector<std::string>{"null|'a'|'x'", "null|'b'|null", "null|'c'|null"}));
}

// A '<' in a row's value is not XML, though the parser takes it. Where it opens a
// comment or a processing instruction, the quick pass over the rows cannot find
// their end and the parser reads the whole document; the rows are still read by
// the one row scanner, which refuses the value.
TEST(XmlPacket, ARowValueThatHidesTheRowsEndIsRefusedByTheRowScanner) {
  const char* hiding[][2] = {
      {"<row c1=\"<!--\"/>", "<!-- -->"},
      {"<row c1=\"<?\"/>", "<?pi ?>"},
  };
  for (const auto& [row, after] : hiding) {
    SCOPED_TRACE(row);
    const std::string bytes = Packet(kContactFields + "<rows>" + row + "</rows>" + after);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(bytes.data(), bytes.size()));
    std::unique_ptr<Store> s;
    Status st = Store::Load(bytes, &s);
    EXPECT_EQ(st.message(), "not a valid XML packet: malformed attribute at byte " +
                                std::to_string(bytes.find("c1=\"") + 4));
    EXPECT_FALSE(s);
  }
}

TEST(XmlPacket, MalformedRowsAreRefused) {
  constexpr long kNoPlace = -1;
  struct Case {
    const char* what;
    std::string rows;
    const char* text;
    long at = kNoPlace;  // the fault's place from the start of the rows' content:
                         // the message is then exactly "not a valid XML packet:
                         // <text> at byte <place in the packet>"
  } cases[] = {
      {"text between rows", "<row c1=\"a\"/>words", "unexpected text"},
      {"text in a row", "<row c1=\"a\">words</row>", "unexpected text"},
      {"element in a row", "<row c1=\"a\"><x/></row>", "unexpected element"},
      {"another element", "<line c1=\"a\"/>", "unexpected element <line>"},
      {"attributes run together", "<row c1=\"a\"c2=\"b\"/>", "malformed attribute"},
      {"no quotes", "<row c1=a/>", "malformed attribute"},
      {"unclosed value", "<row c1=\"a/>", "malformed attribute", 8},
      {"< in a value", "<row c1=\"a<b\"/>", "malformed attribute", 9},
      {"wrong end tag", "<row c1=\"a\"></rowx>", "malformed end tag", 12},
      // The comment takes the end tags with it: the parser, reading the whole
      // document, finds it unclosed at the document's end.
      {"unclosed comment", "<row/><!-- ", "malformed comment", 31},
      {"NUL by reference", "<row c1=\"a&#0;b\"/>", "zero character"},
      {"reference above U+10FFFF", "<row c1=\"&#99999999;\"/>", "reference to no character"},
      {"reference to a surrogate", "<row c1=\"&#xD800;\"/>", "reference to no character"},
      {"reference just above U+10FFFF", "<row c1=\"a&#x110000;\"/>", "character reference to no character", 9},
      {"reference to the last surrogate", "<row c2=\"&#57343;\"/>", "character reference to no character", 9},
      {"NUL by reference in a number", "<row c0=\"1&#0;\"/>",
       "row 1: a text that holds a zero character is not a valid int32 for field 'ID'"},
      // Text in a CDATA section is text, and processing instructions name a target.
      {"CDATA section holding a row", "<![CDATA[<row c1=\"a\"/>]]>", "rows: unexpected text at byte"},
      {"CDATA section between rows", "<row/><![CDATA[x]]><row/>", "rows: unexpected text at byte"},
      {"CDATA section hiding the end tag", "<row/><![CDATA[</rows>]]><row/>", "rows: unexpected text at byte"},
      {"CDATA section in a row", "<row c1=\"a\"><![CDATA[x]]></row>", "row 1: unexpected text"},
      {"processing instruction without a target", "<row/><?\?><row/>", "malformed processing instruction", 6},
      {"blank before a target", "<row c1=\"a\">\n<? pi ?></row>", "malformed processing instruction", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = Packet(kContactFields + "<rows>" + c.rows + "</rows>");
    std::unique_ptr<Store> s;
    Status st = Store::Load(bytes, &s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.code(), Status::Code::kBadPacket);
    if (c.at == kNoPlace) {
      EXPECT_NE(st.message().find(c.text), std::string::npos) << st.message();
    } else {
      const size_t content = bytes.find("<rows>") + 6;
      EXPECT_EQ(st.message(), std::string("not a valid XML packet: ") + c.text + " at byte " +
                                  std::to_string(content + static_cast<size_t>(c.at)));
    }
  }
}

}  // namespace

namespace {

TEST(XmlPacket, ADocumentTypeDeclarationIsRefusedWhereverItStands) {
  const std::string rows = R"(<rows><row c0="1" c1="a"/></rows>)";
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
    EXPECT_TRUE(st.message().starts_with("not a valid XML packet: ")) << st.message();
  }
  // Where the declaration opens the document, the text names it and its place.
  std::unique_ptr<Store> s;
  Status st = Store::Load(cases[2].bytes, &s);
  EXPECT_EQ(st.message(), "not a valid XML packet: a document type declaration at byte 0 (a packet has none)");
  st = Store::Load(cases[5].bytes, &s);
  EXPECT_NE(st.message().find("document type declaration at byte " +
                              std::to_string(cases[5].bytes.size() - std::string("<!DOCTYPE tablepacket>").size())),
            std::string::npos)
      << st.message();
}

// The rows of a document as a plain XML parser reads them: one entry per <row> of
// the root's <rows>, each the row's attributes by name. False when the parser
// refuses the document or it has no such element.
bool ParserRows(const std::string& bytes, std::vector<std::vector<std::pair<std::string, std::string>>>* rows) {
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default)) return false;
  pugi::xml_node rows_node = doc.document_element().child("rows");
  if (!rows_node) return false;
  for (pugi::xml_node r : rows_node.children("row")) {
    rows->emplace_back();
    for (pugi::xml_attribute a : r.attributes()) rows->back().emplace_back(a.name(), a.value());
  }
  return true;
}

// Every document of the seed corpus and of the hostile list: what the reader
// loads (its quick pass over the rows included) is what a plain XML parser holds
// in the rows element, or the reader refuses the document.
TEST(XmlPacket, TheRowsReadAreTheRowsAnXmlParserSees) {
  std::vector<std::pair<std::string, std::string>> docs;
  const std::filesystem::path corpus = std::filesystem::path(FUZZ_CORPUS_DIR);
  for (const auto& dir : std::filesystem::directory_iterator(corpus))
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      std::ifstream in(f.path(), std::ios::binary);
      docs.emplace_back(f.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
  ASSERT_GE(docs.size(), 20u);
  for (const hostilexml::Doc& d : hostilexml::Docs()) docs.emplace_back(d.name, d.make());

  size_t loaded = 0;
  for (const auto& [name, bytes] : docs) {
    SCOPED_TRACE(name);
    std::vector<std::vector<std::pair<std::string, std::string>>> expected;
    const bool parsed = ParserRows(bytes, &expected);
    std::unique_ptr<engine::StoreImpl> store;
    if (!engine::ReadXmlPacket(bytes, &store).ok()) continue;  // refused: nothing was read
    ++loaded;
    ASSERT_TRUE(parsed) << "the reader loads a document the parser refuses";
    ASSERT_EQ(store->RecordCount(), expected.size());
    ASSERT_TRUE(store->SwitchIndex("").ok());
    for (size_t r = 0; r < expected.size(); ++r) {
      std::set<std::string> present;
      for (const auto& [attr, text] : expected[r]) {
        present.insert(attr);
        const int f = std::stoi(attr.substr(1));
        Value v = store->Get(r, f);
        if (store->Fields()[f].type == FieldType::kString) {
          EXPECT_EQ(std::get<std::string>(v), text) << attr;
        }
      }
      for (size_t f = 0; f < store->Fields().size(); ++f)
        EXPECT_EQ(!engine::IsNull(store->Get(r, static_cast<int>(f))), present.count("c" + std::to_string(f)) == 1)
            << "row " << r << " field " << f;
    }
  }
  EXPECT_GE(loaded, 10u);  // the comparison ran on real packets, not only on refusals
}

}  // namespace

namespace {

// References are read alike in every part of a packet: a zero character reached by
// reference is refused in a name or a parameter as it is in a row, never cut.
const std::string kOneRow = R"(<rows><row c1="a"/></rows>)";

std::string WithParam(const std::string& param) { return Packet(kContactFields + "<params>" + param + "</params>" + kOneRow); }

TEST(XmlPacket, AZeroCharacterByReferenceIsRefusedInANameOfTheDescription) {
  ExpectRefused(Packet(R"(<fields><field name="Ph&#0;one" type="string" size="20"/></fields>)" + kOneRow),
                "field 0: name holds a zero character");
  ExpectRefused(Packet(R"(<fields><field name="&#x00;" type="int32"/></fields><rows/>)"), "field 0: name holds a zero character");
  ExpectRefused("<tablepacket version=\"1\"><rows/><fields><field name=\"A&#0;\" type=\"int32\"/></fields></tablepacket>",
                "field 0: name holds a zero character");  // the fields after the rows
  ExpectRefused(WithParam(R"(<param name="DISABLE&#0;_INSERTS" type="boolean" value="true"/>)"),
                "a parameter's name holds a zero character");
  ExpectRefused(WithParam(R"(<param name="OR&#0;IGIN" field="1" type="string" value="x"/>)"),
                "a parameter's name holds a zero character");
  ExpectRefused(Packet(kContactFields + R"(<indexes><index name="i&#0;x"><key field="1"/></index></indexes>)" + kOneRow),
                "index name holds a zero character");
}

TEST(XmlPacket, AZeroCharacterByReferenceIsRefusedInAValueOfTheDescription) {
  ExpectRefused(WithParam(R"(<param name="ORIGIN" field="1" type="string" value="T.&#0;NAME"/>)"),
                "parameter 'ORIGIN': text is too long, not valid UTF-8 or holds a zero character");
  ExpectRefused(WithParam(R"(<param name="P" type="boolean" value="true&#0;"/>)"), "must be true or false");
  ExpectRefused(WithParam(R"(<param name="P" type="integer" value="1&#0;"/>)"), "must be a whole number");
  ExpectRefused(Packet(kContactFields + "&#0;" + kOneRow), "unexpected text");
  ExpectRefused(Packet(kContactFields + kOneRow, R"( version="1" nextautoinc="7&#0;")"),
                "tablepacket: nextautoinc must be a whole number from 1 to 2147483648, not a text that holds a zero character");
}

TEST(XmlPacket, AReferenceToNoCharacterIsRefusedInTheDescription) {
  ExpectRefused(Packet(R"(<fields><field name="&#xD800;" type="int32"/></fields><rows/>)"), "reference to no character");
  ExpectRefused(WithParam(R"(<param name="P" type="string" value="a&#x110000;"/>)"),
                "param 0: attribute 'value' holds a character reference to no character");
  ExpectRefused(Packet(kContactFields + R"(<indexes><index name="&#xDFFF;"><key field="1"/></index></indexes>)" + kOneRow),
                "index 0: attribute 'name' holds a character reference to no character");
}

// Every other reference reads as before, and a blank by reference is still blank.
TEST(XmlPacket, OtherReferencesInTheDescriptionReadAsBefore) {
  auto s = MustLoad(Packet(R"(<fields><field name="N&#97;me&#x20;&#1046;&amp;" type="string" size="20"/></fields>)"
                           "&#32;&#10;" R"(<params><param name="P" type="string" value="a&#9;b&lt;"/></params><rows/>)"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Fields()[0].name, "Name \u0416&");
  EXPECT_EQ(s->TableParam("P"), Value(std::string("a\tb<")));
}

}  // namespace

namespace {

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


namespace {

// What may stand beside the rows and the root element is what XML allows there: a
// byte order mark, whitespace, comments and processing instructions load as the
// plain packet; text (in CDATA sections too), a second element, a zero byte and
// encodings other than UTF-8 are refused.
TEST(XmlPacket, OnlyWhatXmlAllowsStandsBesideTheRowsAndTheRoot) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string rows = R"(<row c0="1" c1="a"/><row c0="2" c1="b"/>)";
  const std::string plain = Packet(kContactFields + "<rows>" + rows + "</rows>");
  const std::string empty = Packet(kContactFields + "<rows/>");
  const std::string body = plain.substr(decl.size());
  auto wide = [](const std::string& bytes, bool le, bool mark) {
    std::string d = mark ? (le ? "\xFF\xFE" : "\xFE\xFF") : "";
    for (char c : bytes) d += le ? std::string{c, '\0'} : std::string{'\0', c};
    return d;
  };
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
  auto expected = MustLoad(plain);
  ASSERT_TRUE(expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Store> s;
    Status st = Store::Load(c.bytes, &s);
    std::string own = c.bytes;  // read whole, the parser works in these bytes
    std::unique_ptr<Store> again;
    EXPECT_EQ(Store::Load(std::move(own), &again).message(), st.message());
    if (c.text == kLoads) {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(Dump(*s), Dump(*expected));
      continue;
    }
    EXPECT_EQ(st.code(), Status::Code::kBadPacket);
    EXPECT_EQ(st.message(), c.text);
    EXPECT_FALSE(s);
  }
}

}  // namespace
