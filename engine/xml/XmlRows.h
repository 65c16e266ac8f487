// The row scanner: the rows of an XML packet read straight from the document's
// bytes as a stream, and the quick pass that finds them.
//
// A table of a million rows would take a tree of several million nodes. The
// reader therefore finds the root's <rows> element with a quick pass over the
// bytes (FindRowsStart, FindRowsEnd), hands the document without the rows'
// content to the XML parser (which checks all the rest, XmlHead.h), and reads the
// rows themselves here: elements <row> with attributes, and whitespace, comments
// and processing instructions between them. Attribute values are decoded as XML
// reads them (XmlText.h). Every row of every packet goes through ScanRows, so a
// fault in a row has one text, whichever way the document was read.
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/Packets.h"
#include "engine/store/StoreImpl.h"

namespace engine {

// The byte range of the root's <rows> element in a document: [open, content) its
// start tag, [content, close) its content; its end tag begins at close.
struct RowsSection {
  static constexpr size_t kUnknown = static_cast<size_t>(-1);
  size_t open = 0, content = 0;
  size_t close = kUnknown;  // kUnknown until FindRowsEnd finds it
};

// Where the quick pass over the document stands after looking for the rows.
enum class RowsStart {
  kFound,     // *sec holds the start tag's range (open, content)
  kNone,      // no such start tag, or the bytes are not well-formed enough to tell
  kDoctype,   // a document type declaration begins at sec->open
};

// Finds the start tag of an element "rows" that is a child of the root and not
// empty-element ("<rows/>"), before any of its content is read. kNone when there
// is none: the caller then reads the document whole. A document type declaration
// stops the pass (kDoctype): no packet has one, and skipping one correctly means
// knowing every construct of an internal subset, which the XML parser and this
// pass could read differently.
RowsStart FindRowsStart(std::string_view doc, RowsSection* sec);

// Finds the end tag of the rows element FindRowsStart found, with a quick pass
// from one '<' to the next, stepping over comments and processing instructions,
// and sets sec->close. False when there is none. A '<' inside an attribute value
// can mislead it; such a document is not well-formed, and ScanRows refuses it.
// REQUIRES: FindRowsStart(doc, sec) gave kFound.
bool FindRowsEnd(std::string_view doc, RowsSection* sec);

// Reads the rows from doc[sec.content] up to the end tag </rows> and appends them
// to `store`, in order, checking each cell against its field (name, repeats,
// type, length) as it is read. When sec.close is known, the end tag must begin
// there; otherwise the first end tag </rows> ends the scan.
// Refusals are kBadPacket: a fault of the bytes reads "not a valid XML packet:
// <what> at byte <offset in doc>"; a fault of a row's content "row <n>: <what>"
// (n from 1); a fault between rows "rows: <what>". More rows than
// RowMemoryLimit(store->Options()) admits are refused with kTooLarge.
// REQUIRES: `store` was given its description (StoreImpl::Init) and no rows.
// `doc` is only read, and need outlive the call only.
// `meter`, when given, is told the offset in `doc` reached after each row.
// A large section (StoreOptions::parallel_scan_from, with two cores) is read in two
// parts, the second on a SecondThread into a store of its own; `meter` is still
// told and asked on the calling thread only, and the thread is joined before the
// call returns.
Status ScanRows(std::string_view doc, const RowsSection& sec, StoreImpl* store, ProgressMeter* meter = nullptr);

}  // namespace engine
