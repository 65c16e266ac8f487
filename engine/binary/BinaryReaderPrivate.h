// The binary packet reader's parts, and what they share. BinaryReader.cpp reads
// the packet as a whole: its header and checksum, then the sections in turn.
// BinaryReaderSections.cpp reads the section headers and the sections that
// describe the table (fields, parameters, indexes); BinaryReaderRows.cpp the row
// section, version-1 rows decoded value by value and version-2 rows checked where
// they lie and copied whole, with the packet's bytes given back behind them
// (Releaser). Only the reader's own source files include this header.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Packets.h"
#include "engine/binary/BinaryFormat.h"
#include "engine/util/Codec.h"

namespace engine::binaryread {

using namespace binaryform;

// A bounded view over the packet. Every read checks the bytes that remain first.
class In {
 public:
  In(const char* p, const char* end) : p_(p), end_(end) {}
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool U8(uint8_t* v) { return Fixed(v, 1); }
  bool U32(uint32_t* v) { return Fixed(v, 4); }
  bool U64(uint64_t* v) { return Fixed(v, 8); }
  bool I64(int64_t* v) {
    uint64_t u;
    if (!U64(&u)) return false;
    *v = static_cast<int64_t>(u);
    return true;
  }
  bool Bytes(size_t n, std::string_view* v) {
    if (left() < n) return false;
    *v = std::string_view(p_, n);
    p_ += n;
    return true;
  }
  const char* p() const { return p_; }
  void Skip(size_t n) { p_ += n; }  // REQUIRES: n <= left()

 private:
  template <class T>
  bool Fixed(T* v, int width) {
    if (left() < static_cast<size_t>(width)) return false;
    *v = static_cast<T>(codec::LoadLE(p_, width));
    p_ += width;
    return true;
  }
  const char* p_;
  const char* end_;
};

inline Status Truncated(const Section& s) { return Status::BadPacket(std::string("truncated ") + s.what + " section"); }
inline Status Bad(const Section& s, const std::string& msg) {
  return Status::BadPacket(std::string(s.what) + " section: " + msg);
}

// Reads a section header and hands back a reader over its payload.
Status OpenSection(In* in, const Section& s, In* payload);
Status CloseSection(const In& payload, const Section& s);

// The sections that describe the table, in the order the packet holds them.
Status ReadFields(In* in, std::vector<FieldDesc>* fields);
Status ReadParams(In* in, std::vector<Param>* params);
Status ReadIndexes(In* in, size_t field_count, std::vector<IndexDesc>* indexes);

// Gives the packet's bytes back to the system as the rows are read from them,
// whole steps of `step` bytes at a time (StoreOptions::release_step), never the
// page where reading goes on. Off for a packet the caller did not hand over (no
// `spent`), a step of 0, or a packet shorter than four steps.
class Releaser {
 public:
  Releaser(const char* base, size_t size, bool* spent, size_t step) : spent_(spent) {
    if (!spent || step == 0 || size / 4 < step) return;
    step_ = step;
    const long page = ::sysconf(_SC_PAGESIZE);
    page_ = page > 0 ? static_cast<uintptr_t>(page) : 4096;
    done_ = (reinterpret_cast<uintptr_t>(base) + page_ - 1) & ~(page_ - 1);  // the first whole page
  }
  // The bytes before `upto` are read for good.
  void Upto(const char* upto) {
    if (!step_) return;
    const uintptr_t end = reinterpret_cast<uintptr_t>(upto) & ~(page_ - 1);
    if (end < done_ + step_) return;
#ifdef MADV_DONTNEED
    if (::madvise(reinterpret_cast<void*>(done_), end - done_, MADV_DONTNEED) == 0) *spent_ = true;
#endif
    done_ = end;
  }

 private:
  bool* spent_;
  size_t step_ = 0;
  uintptr_t done_ = 0, page_ = 4096;
};

// The row section: its rows filed into `store`, which holds the description.
Status ReadRows(In* in, uint16_t version, size_t index_count, StoreImpl* store, const char* base,
                ProgressMeter* meter, Releaser* releaser);

}  // namespace engine::binaryread
