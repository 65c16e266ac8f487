// The reader of an XML packet's head: the root element <tablepacket> and its
// <fields>, <params> and <indexes> (see XmlFormat.h), from the tree the XML
// parser made. The rows' content is not read here but by the row scanner
// (XmlRows.h); this reader only finds their element.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <vector>

#include "engine/Engine.h"

namespace engine {

// What the head of a packet describes, checked as StoreImpl::Init takes it.
struct XmlHead {
  std::vector<FieldDesc> fields;
  std::vector<Param> params;
  std::vector<IndexDesc> indexes;
  bool read_only = false;
  int64_t next_autoinc = 0;  // 0: not given
  pugi::xml_node rows;       // the root's <rows> element; its content is not read
};

// Reads the root element of a parsed packet into *head. Refuses, with a text that
// names the place, another root element, unknown, repeated or missing elements and
// attributes, text between elements, and every value that does not parse.
// REQUIRES: `root` is the document's only element; attribute values were left
// undecoded by the parser (references as written). *head refers into root's
// document (head->rows), which must outlive it.
Status ReadXmlHead(pugi::xml_node root, XmlHead* head);

}  // namespace engine
