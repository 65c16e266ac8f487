// Helpers shared by the fuzz targets: sealing a binary packet so that damage gets
// past its checksum, comparing two stores, and the checks on one binary packet;
// a mismatch aborts the run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/Packets.h"
#include "engine/util/Codec.h"

namespace fuzz {

// Bytes of a binary packet header: magic, version, flags, length, next value.
inline constexpr size_t kBinaryHeader = 24;

// A copy of `in` with its length field and checksum made to match its bytes, so
// the reader's checks behind the checksum see the fuzzer's bytes. Empty when
// `in` is too short to be a binary packet.
inline std::string Sealed(std::string_view in) {
  if (!engine::LooksBinary(in) || in.size() < kBinaryHeader + 4) return {};
  std::string p(in);
  engine::codec::StoreLE(p.data() + 8, p.size(), 8);
  const size_t body = p.size() - 4;
  engine::codec::StoreLE(p.data() + body, engine::codec::Crc32c(p.data(), body), 4);
  return p;
}

[[noreturn]] inline void Fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "FUZZ FAILURE: %s %s\n", what, detail.c_str());
  std::abort();
}

inline void Check(bool ok, const char* what, const std::string& detail = {}) {
  if (!ok) Fail(what, detail);
}

// The same table: descriptions, parameters, indexes, flags, counter and rows.
inline void CheckSameTable(const engine::Store& a, const engine::Store& b, const char* what) {
  Check(a.Fields() == b.Fields(), what, "fields differ");
  Check(a.Params() == b.Params(), what, "params differ");
  Check(a.Indexes() == b.Indexes(), what, "indexes differ");
  Check(a.ReadOnly() == b.ReadOnly(), what, "read-only flag differs");
  Check(a.RecordCount() == b.RecordCount(), what, "record count differs");
  for (size_t r = 0; r < a.RecordCount(); ++r)
    for (size_t f = 0; f < a.Fields().size(); ++f)
      Check(a.Get(r, static_cast<int>(f)) == b.Get(r, static_cast<int>(f)), what,
            "row " + std::to_string(r) + " field " + std::to_string(f) + " differs");
  const auto* ia = dynamic_cast<const engine::StoreImpl*>(&a);
  const auto* ib = dynamic_cast<const engine::StoreImpl*>(&b);
  if (ia && ib) Check(ia->NextAutoInc() == ib->NextAutoInc(), what, "next auto-increment value differs");
}

// Reads `in` as a binary packet: a refusal must be kBadPacket with a text and no
// store; a packet that loads must write back to bytes that load to the same table
// and write the same bytes again.
inline void CheckBinaryRead(std::string_view in) {
  std::unique_ptr<engine::StoreImpl> store;
  engine::Status s = engine::ReadBinaryPacket(in, &store);
  if (!s.ok()) {
    Check(s.code() == engine::Status::Code::kBadPacket && !s.message().empty() && !store,
          "refusal without its status");
    return;
  }
  std::string once, twice;
  engine::WriteBinaryPacket(*store, &once);
  std::unique_ptr<engine::StoreImpl> back;
  s = engine::ReadBinaryPacket(once, &back);
  Check(s.ok(), "written packet does not load:", s.message());
  CheckSameTable(*store, *back, "binary round trip:");
  engine::WriteBinaryPacket(*back, &twice);
  Check(once == twice, "second write differs");
}

}  // namespace fuzz
