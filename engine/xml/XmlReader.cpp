// The reader of the two XML forms of a data packet (XmlFormat.h): it finds the
// rows with a quick pass, has the XML parser check the rest of the document and
// reads the head from its tree (XmlHead.h), and reads every row with the row
// scanner (XmlRows.h).
#include <pugixml.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/Packets.h"
#include "engine/xml/XmlHead.h"
#include "engine/xml/XmlRows.h"
#include "engine/xml/XmlText.h"

namespace engine {

namespace {

// The encodings XML's autodetection tells from a document's first bytes (a byte
// order mark, or "<" or "<?" in UTF-16 or UTF-32) other than UTF-8; nullptr for
// anything else. A packet is UTF-8, and read as UTF-8 these bytes are no XML.
const char* ForeignEncoding(std::string_view b) {
  auto starts = [b](std::string_view with) { return b.starts_with(with); };
  using namespace std::string_view_literals;
  if (starts("\x00\x00\xFE\xFF"sv) || starts("\xFF\xFE\x00\x00"sv) || starts("\x00\x00\x00<"sv) ||
      starts("<\x00\x00\x00"sv))
    return "UTF-32";
  if (starts("\xFE\xFF"sv) || starts("\xFF\xFE"sv) || starts("\x00<"sv) || starts("<\x00"sv)) return "UTF-16";
  return nullptr;
}

Status DoctypeRefusal(size_t at) {
  return Status::BadPacket("not a valid XML packet: a document type declaration at byte " + std::to_string(at) +
                           " (a packet has none)");
}

const char* ParseErrorText(pugi::xml_parse_status s) {
  switch (s) {
    case pugi::status_out_of_memory: return "out of memory";
    case pugi::status_unrecognized_tag: return "malformed tag";
    case pugi::status_bad_pi: return "malformed processing instruction";
    case pugi::status_bad_comment: return "malformed comment";
    case pugi::status_bad_cdata: return "malformed CDATA section";
    case pugi::status_bad_doctype: return "malformed document type declaration";
    case pugi::status_bad_pcdata: return "malformed text";
    case pugi::status_bad_start_element: return "malformed start tag";
    case pugi::status_bad_attribute: return "malformed attribute";
    case pugi::status_bad_end_element: return "malformed end tag";
    case pugi::status_end_element_mismatch: return "end tag does not match its start tag";
    case pugi::status_no_document_element: return "no root element";
    default: return "malformed XML";
  }
}

}  // namespace

Status ReadXmlPacket(std::string_view packet, std::unique_ptr<StoreImpl>* out) {
  return ReadXmlPacket(packet, nullptr, out);
}

Status ReadXmlPacket(std::string_view packet, std::string* buffer, std::unique_ptr<StoreImpl>* out,
                     Progress* progress, const StoreOptions& store_options) {
  // The quick pass looks for the root's <rows> element. Then one of three ways:
  //  - streamed: it found the rows' start and end tags. The parser reads the
  //    outline (the document without the rows' content) in a buffer of ours, and
  //    the scanner reads the rows from `packet`.
  //  - it found the start tag but lost the end (a '<' inside an attribute value
  //    can mislead it). The parser reads a copy of the whole document, and the
  //    scanner reads the rows from `packet` up to their first end tag.
  //  - it found no start tag: there is no <rows> with content (<rows/>), or the
  //    bytes are not well-formed enough to tell. The parser reads the whole
  //    document, in place in the caller's bytes when it gave them, else in a copy;
  //    a rows element with content is then refused, since the scanner could not
  //    find it.
  if (const char* encoding = ForeignEncoding(packet))
    return Status::BadPacket(std::string("not a valid XML packet: ") + encoding + " text (a packet is UTF-8)");
  ProgressMeter meter(progress, packet.size(), ProgressMeter::kByteStride);
  RowsSection sec;
  const RowsStart start = FindRowsStart(packet, &sec);
  if (start == RowsStart::kDoctype) return DoctypeRefusal(sec.open);
  const bool found = start == RowsStart::kFound;
  const bool streamed = found && FindRowsEnd(packet, &sec);
  std::string outline;
  std::string* parse_buffer = buffer;
  if (streamed) {
    outline.reserve(sec.content + (packet.size() - sec.close));
    outline.append(packet.substr(0, sec.content));
    outline.append(packet.substr(sec.close));
    parse_buffer = &outline;
  } else if (found || !buffer) {
    outline.assign(packet);
    parse_buffer = &outline;
  }
  // The caller's bytes, once parsed in place, are no packet any more: they go
  // (after the tree over them, declared below).
  struct Spent {
    std::string* bytes;
    ~Spent() {
      if (bytes) {
        bytes->clear();
        bytes->shrink_to_fit();
      }
    }
  } spent{parse_buffer == buffer ? buffer : nullptr};
  const std::string_view doc_bytes = *parse_buffer;
  // Read before the parser writes its ends of names and values into the bytes: the
  // parser stops at a zero byte as at the document's end, and, parsing in place,
  // sees no text in the document's last byte.
  const size_t zero = doc_bytes.find('\0');
  const bool ends_in_text =
      !doc_bytes.empty() && doc_bytes.back() != '>' && !xmltext::IsXmlSpace(doc_bytes.back());
  pugi::xml_document doc;
  // No DTD and no entities: the parser leaves references as written (the head's
  // reader decodes them, as the scanner decodes the rows); whitespace in attribute
  // values as XML says. A document type declaration is kept as a node only to be
  // refused, and CDATA sections as the text they are. Parsed as a fragment, the
  // document keeps the text outside its root element as nodes too, which a packet
  // may not have (the parser would drop it unseen); it reports no missing root,
  // which is checked below.
  const unsigned options =
      pugi::parse_wconv_attribute | pugi::parse_eol | pugi::parse_doctype | pugi::parse_cdata | pugi::parse_fragment;
  pugi::xml_parse_result r =
      doc.load_buffer_inplace(parse_buffer->data(), parse_buffer->size(), options, pugi::encoding_utf8);
  if (!r)
    return Status::BadPacket(std::string("not a valid XML packet: ") + ParseErrorText(r.status) +
                             " at byte " + std::to_string(r.offset));
  // Where a node's name or value begins in the parsed bytes. Parsed in place,
  // pugixml keeps every name and value in the buffer it was given (its promise for
  // load_buffer_inplace), so a pointer gives the place without a debugging aid. A
  // pointer elsewhere (an empty text the parser did not store) gives 0.
  const std::less_equal<const char*> not_after;
  const char* const parsed = parse_buffer->data();
  auto place = [&](const pugi::char_t* p) {
    const bool inside = not_after(parsed, p) && not_after(p, parsed + parse_buffer->size());
    return inside ? static_cast<size_t>(p - parsed) : size_t{0};
  };
  // A place in the parsed bytes as a place in the packet.
  auto in_packet = [&](size_t at) { return streamed && at >= sec.content ? at + (sec.close - sec.content) : at; };
  pugi::xml_node root;
  std::string stray;  // the first text beside the root element, as its refusal
  for (pugi::xml_node c : doc.children()) {
    if (c.type() == pugi::node_doctype) {
      const size_t open = doc_bytes.rfind('<', place(c.value()));
      return DoctypeRefusal(in_packet(open == std::string_view::npos ? 0 : open));
    }
    if ((c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) && stray.empty()) {
      // Only whitespace, comments and processing instructions may stand beside the
      // root element (the parser keeps no blank text); the place is where the text
      // begins, with the blanks before it.
      size_t start = place(c.value());
      if (c.type() == pugi::node_cdata) start -= std::string_view("<![CDATA[").size();
      stray = std::string("not a valid XML packet: text ") + (root ? "after" : "before") +
              " the root element at byte " + std::to_string(in_packet(start));
    }
    if (c.type() != pugi::node_element) continue;
    if (root) return Status::BadPacket("not a valid XML packet: more than one root element");
    root = c;
  }
  if (!root)
    return Status::BadPacket("not a valid XML packet: no root element at byte " +
                             std::to_string(doc_bytes.empty() ? 0 : doc_bytes.size() - 1));
  if (!stray.empty()) return Status::BadPacket(stray);
  if (zero != std::string_view::npos)
    return Status::BadPacket("not a valid XML packet: a zero byte at byte " + std::to_string(in_packet(zero)));
  if (ends_in_text) {
    // The text begins after the last '>', which is the root's end tag or ends a
    // comment or a processing instruction after it: the parser writes over none.
    const size_t tail = doc_bytes.find_last_of('>') + 1;
    return Status::BadPacket("not a valid XML packet: text after the root element at byte " +
                             std::to_string(in_packet(tail)));
  }
  XmlHead head;
  if (Status s = ReadXmlHead(root, &head); !s.ok()) return s;

  auto store = std::make_unique<StoreImpl>(store_options);
  if (Status s = store->Init(std::move(head.fields), std::move(head.params), std::move(head.indexes),
                             head.read_only, head.next_autoinc);
      !s.ok())
    return s;
  if (found) {
    // The quick pass and the parser agree: the element the pass took for the rows
    // is the one the parser found, and, when the parser read the outline, it saw
    // that element empty.
    if (place(head.rows.name()) != sec.open + 1 || (streamed && head.rows.first_child()))
      return Status::BadPacket("not a valid XML packet: malformed rows section");
    if (Status s = ScanRows(packet, sec, store.get(), &meter); !s.ok()) return s;
  } else if (head.rows.first_child()) {
    return Status::BadPacket("not a valid XML packet: malformed rows section");
  }
  meter.Finish();
  *out = std::move(store);
  return Status::OK();
}

}  // namespace engine
