// Shared by the XML packet tests: packets written by hand around a body, the
// contact table's field descriptions, loading and writing that must succeed, a
// table's rows as text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "engine/Packets.h"

namespace xmlpacket {

using engine::FieldType;
using engine::PacketForm;
using engine::Status;
using engine::Store;
using engine::Value;

inline std::string Packet(const std::string& body, const std::string& root_attrs = R"( version="1" readonly="false")") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tablepacket" + root_attrs + ">" + body + "</tablepacket>";
}

inline const std::string kContactFields =
    R"(<fields><field name="ID" type="int32" attrs="readonly autoinc"/>)"
    R"(<field name="Name" type="string" size="20"/><field name="Phone" type="string" size="20"/></fields>)";

inline std::unique_ptr<Store> MustLoad(const std::string& bytes) {
  std::unique_ptr<Store> s;
  Status st = Store::Load(bytes, &s);
  EXPECT_TRUE(st.ok()) << st.message();
  return s;
}

inline std::string Write(const Store& s, PacketForm form) {
  std::string out;
  Status st = s.Write(form, &out);
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

// Every row as text, "null" for a missing value.
inline std::vector<std::string> Dump(const Store& s) {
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

}  // namespace xmlpacket
