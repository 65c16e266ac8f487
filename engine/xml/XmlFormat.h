// The two XML forms of a data packet, shared by their reader (XmlReader.cpp,
// XmlHead.cpp, XmlRows.cpp) and their writer (XmlWriter.cpp).
//
// An annotated example (form 1; form 2 differs only as noted below):
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <tablepacket version="1" readonly="false" nextautoinc="4">
//     version      always 1; anything else is refused.
//     readonly     "true" or "false": the data's own read-only flag.
//     nextautoinc  optional; the value the next auto-increment field gets (at least
//                  one above every value the table has held, so values are never
//                  reused after a delete, a save and a load). Between 1 and 2^31.
//   <fields>
//     <field name="ID" type="int32" attrs="readonly autoinc"/>
//     <field name="Name" type="string" size="20"/>
//     <field name="Phone" type="string" size="20" attrs="fixed"/>
//       type   string int8 int16 int32 int64 float64 boolean date time datetime bytes
//       size   characters (not bytes), string fields only, 1 to 8192
//       attrs  blank-separated words: readonly required hidden link fixed autoinc
//              (autoinc only on int32, fixed only on string)
//   </fields>
//   <params>                                       optional
//     <param name="DISABLE_INSERTS" type="boolean" value="true"/>
//     <param name="ORIGIN" field="1" type="string" value="CONTACTS.NAME"/>
//       field  optional: the position of the field the parameter belongs to;
//              without it the parameter belongs to the table
//       type   boolean (true/false), integer (decimal), string
//   </params>
//   <indexes>                                      optional
//     <index name="iName" unique="false">
//       <key field="1" descending="false" caseinsensitive="false"/>
//     </index>                                     1 to 16 keys; field = position
//   </indexes>
//   <rows>
//     <row c0="1" c1="Ann" c2="555-0100"/>
//     <row c0="2" c1="Bob"/>                       no c2: Phone has no value,
//     <row c0="3" c1="" c2=""/>                    which differs from an empty text
//   </rows>
//   </tablepacket>
//
// Values as text: integers in decimal; float64 the shortest text that reads back
// the same; boolean true/false; date YYYY-MM-DD; time HH:MM:SS.mmm; datetime
// YYYY-MM-DDTHH:MM:SS.mmm; bytes in lower-case hex; string as it is.
// Rows stand in the order of the index that was active when the packet was written.
//
// Form 1, the form the program writes, is UTF-8 with every character as it is,
// readable in any editor. Form 2 is pure ASCII, for tools and channels that take
// nothing else: every character above U+007F is written as a decimal character
// reference (&#1040;). Both declare UTF-8, of which ASCII is a part. In both forms
// the characters & < > " and every control character are written as references,
// so tabs and line breaks inside values survive attribute normalisation.
//
// Files of earlier versions hold the same elements with the two forms the other
// way round: form 1 pure ASCII, declared "US-ASCII", and form 2 UTF-8. The reader
// takes them all: it reads every document as UTF-8, whatever it declares.
//
// The reader takes both forms (and any mix): it never expands entities, refuses a
// document type declaration, reads references the same way in every part of the
// packet (so a zero character by reference reaches the checks, which refuse it
// in a name, a parameter or a value alike), and it refuses, with the place of the
// fault, anything that is not exactly this shape: another root element, unknown or
// repeated attributes, unknown types or attribute words, values that do not parse
// for their type, texts longer than their field, invalid UTF-8.
#pragma once

#include <cstdint>
#include <utility>

#include "engine/Engine.h"

namespace engine::xmlform {

// The words of a field's attrs attribute and the bits they stand for, in the
// order the writer lists them.
inline constexpr std::pair<const char*, uint32_t> kAttrWords[] = {
    {"readonly", kReadOnly}, {"required", kRequired}, {"hidden", kHidden},
    {"link", kLink},         {"fixed", kFixed},       {"autoinc", kAutoInc}};

// The XML declaration of both forms. (Pure ASCII is UTF-8 as well; every XML
// processor must read UTF-8, while US-ASCII is optional for it.)
inline constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

}  // namespace engine::xmlform
