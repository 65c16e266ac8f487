// Hostile XML table files: entity bombs, external references, rows hidden where
// only a careless reader finds them, extreme nesting and sizes, and malformed
// bytes. Each must be refused with a clear text or read literally (references kept
// as written), quickly and without reading anything else. A document type
// declaration is refused whatever it holds: no packet has one. Text beside the root
// element, which an XML parser may drop unseen, is refused too; the XML forms a
// packet may take (a byte order mark, comments and processing instructions between
// rows) read as the plain packet would.
#pragma once

#include <string>
#include <vector>

namespace hostilexml {

inline const std::string kFields =
    R"(<fields><field name="ID" type="int32" attrs="readonly autoinc"/>)"
    R"(<field name="Name" type="string" size="20"/><field name="Phone" type="string" size="20"/></fields>)";

inline std::string Root(const std::string& body) { return "<tablepacket version=\"1\">" + body + "</tablepacket>"; }

// A document of one row whose Name cell holds `cell` as written.
inline std::string OneRow(const std::string& cell, const std::string& prolog = "") {
  return prolog + Root(kFields + "<rows><row c1=\"" + cell + "\"/></rows>");
}

// kLiteral: the document loads with one row, whose Name is the cell as written.
enum class Outcome { kRefused, kLiteral };

struct Doc {
  const char* name;
  Outcome outcome;
  std::string (*make)();
};

inline std::string BillionLaughs() {
  std::string d = R"(<?xml version="1.0"?><!DOCTYPE tablepacket [<!ENTITY l0 "ha">)";
  for (int i = 1; i < 10; ++i) {
    d += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) d += "&l" + std::to_string(i - 1) + ";";
    d += "\">";
  }
  return OneRow("&l9;", d + "]>");
}

inline const std::vector<Doc>& Docs() {
  static const std::vector<Doc> docs = {
      {"billion_laughs", Outcome::kRefused, BillionLaughs},
      {"external_entity", Outcome::kRefused,
       [] { return OneRow("&x;", R"(<!DOCTYPE tablepacket [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"); }},
      {"external_dtd", Outcome::kRefused,
       [] { return OneRow("a", R"(<!DOCTYPE tablepacket SYSTEM "http://127.0.0.1:9/x.dtd">)"); }},
      {"undeclared_entity", Outcome::kLiteral, [] { return OneRow("&x;"); }},
      // A comment inside the internal subset: every XML parser reads the rows after
      // "<!--" as part of the comment, and the packet that follows has none.
      {"rows_in_a_doctype_comment", Outcome::kRefused,
       [] {
         return R"(<!DOCTYPE t [ <!-- ]> <t><rows><row c0="1" c1="HIDDEN"/></rows></t> --> ]>)" +
                Root(kFields + "<rows/>");
       }},
      {"nesting_1e6", Outcome::kRefused,
       [] {
         std::string d = "<tablepacket version=\"1\">";
         for (int i = 0; i < 1000000; ++i) d += "<a>";
         for (int i = 0; i < 1000000; ++i) d += "</a>";
         return d + "</tablepacket>";
       }},
      {"attributes_1e6", Outcome::kRefused,
       [] {
         std::string d = "<tablepacket version=\"1\">" + kFields + "<rows><row";
         for (int i = 0; i < 1000000; ++i) d += " a" + std::to_string(i) + "=\"\"";
         return d + "/></rows></tablepacket>";
       }},
      {"attribute_200MB", Outcome::kRefused, [] { return OneRow(std::string(200u << 20, 'x')); }},
      {"ampersands_20M", Outcome::kRefused, [] { return OneRow(std::string(20u << 20, '&') + ";"); }},
      {"duplicate_attributes", Outcome::kRefused,
       [] { return Root(kFields + R"(<rows><row c1="x" c1="y"/></rows>)"); }},
      {"two_roots", Outcome::kRefused, [] { return OneRow("a") + Root(""); }},
      {"invalid_utf8", Outcome::kRefused, [] { return OneRow("\xC3\x28"); }},
      {"nul_bytes", Outcome::kRefused, [] { return OneRow(std::string("a\0b", 3)); }},
      {"utf16_le", Outcome::kRefused,
       [] {
         std::string d = "\xFF\xFE";
         for (char c : OneRow("a")) d += {c, '\0'};
         return d;
       }},
      {"byte_order_mark", Outcome::kLiteral,
       [] { return OneRow("a", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"); }},
      {"byte_order_mark_twice", Outcome::kRefused, [] { return OneRow("a", "\xEF\xBB\xBF\xEF\xBB\xBF"); }},
      // Markup between rows that holds rows: an XML parser reads none of them.
      {"rows_in_comments_and_pis", Outcome::kLiteral,
       [] {
         return Root(kFields + R"(<rows><!-- <row c1="HIDDEN"/> --><?pi <row c1="HIDDEN"/>?>)" +
                     R"(<row c1="a"/><![CDATA[ ]]><?pi </rows><row c1="HIDDEN"/>?></rows>)");
       }},
      {"rows_in_cdata", Outcome::kRefused,
       [] { return Root(kFields + R"(<rows><![CDATA[<row c1="HIDDEN"/>]]></rows>)"); }},
      {"rows_end_in_cdata", Outcome::kRefused,
       [] { return Root(kFields + R"(<rows><row c1="a"/><![CDATA[</rows>]]><row c1="HIDDEN"/></rows>)"); }},
      {"pi_without_target_in_rows", Outcome::kRefused,
       [] { return Root(kFields + R"(<rows><? x?><row c1="a"/></rows>)"); }},
      {"cdata_in_fields", Outcome::kRefused,
       [] { return Root("<fields><![CDATA[x]]>" + kFields.substr(8) + R"(<rows><row c1="a"/></rows>)"); }},
      {"text_before_root", Outcome::kRefused, [] { return OneRow("a", "x"); }},
      {"text_after_root", Outcome::kRefused, [] { return OneRow("a") + "x"; }},
      {"rows_after_root", Outcome::kRefused, [] { return OneRow("a") + R"(<![CDATA[<row c1="b"/>]]>)"; }},
      {"zero_byte_after_root", Outcome::kRefused, [] { return OneRow("a") + std::string("\0<x/>", 5); }},
  };
  return docs;
}

}  // namespace hostilexml
