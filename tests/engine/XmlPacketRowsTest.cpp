// The rows of an XML packet, read from the bytes by the row scanner: their values
// are what an XML parser reads, every well-formed shape loads, malformed rows are
// refused with the place of the fault, and the rows loaded from every document of
// the seed corpus and the hostile list are the rows a plain XML parser sees.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "XmlPacketFixture.h"
#include "support/HostileXml.h"

namespace xmlpacket {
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
}  // namespace xmlpacket
