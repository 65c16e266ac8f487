// Table files for tests: XML packets (UTF-8 form) written by hand, so a test reads
// exactly the bytes a user's file could hold.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testpackets {

inline std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Field descriptions of the program's own layout.
inline const char* kContactFields =
    R"(<field name="ID" type="int32" attrs="readonly autoinc"/>)"
    R"(<field name="Name" type="string" size="20"/>)"
    R"(<field name="Phone" type="string" size="20"/>)";

// One XML packet (UTF-8 form).
inline std::string Packet(const std::string& fields, const std::string& rows,
                          const std::string& params = "", const std::string& indexes = "",
                          bool read_only = false) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += std::string("<tablepacket version=\"1\" readonly=\"") + (read_only ? "true" : "false") + "\">\n";
  x += "<fields>" + fields + "</fields>\n";
  if (!params.empty()) x += "<params>" + params + "</params>\n";
  if (!indexes.empty()) x += "<indexes>" + indexes + "</indexes>\n";
  x += rows.empty() ? std::string("<rows/>\n") : "<rows>" + rows + "</rows>\n";
  x += "</tablepacket>\n";
  return x;
}

// Rows of the contact layout with IDs 1, 2, ... in the given (packet) order.
inline std::string ContactRows(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string x;
  int id = 1;
  for (const auto& [name, phone] : rows)
    x += "<row c0=\"" + std::to_string(id++) + "\" c1=\"" + Escape(name) + "\" c2=\"" + Escape(phone) + "\"/>";
  return x;
}

inline std::string ContactPacket(const std::vector<std::pair<std::string, std::string>>& rows,
                                 const std::string& params = "", bool read_only = false) {
  return Packet(kContactFields, ContactRows(rows), params, "", read_only);
}

}  // namespace testpackets
