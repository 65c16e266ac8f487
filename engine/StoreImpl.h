// The one implementation of engine::Store, shared with the packet readers and
// writers of this folder (not part of the engine's public interface).
//
// Rows are packed into one heap block each (RowLayout below) and kept, in the
// order of the active index, in a RowSeq: a blocked vector with per-block start
// positions, so Get(pos), Insert, Replace and Delete stay cheap at a million rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Engine.h"

namespace engine {

// Limits on what a packet or a caller may describe.
inline constexpr size_t kMaxFields = 1024;
inline constexpr size_t kMaxNameBytes = 255;      // field and parameter names
inline constexpr size_t kMaxIndexNameChars = 31;
inline constexpr size_t kMaxIndexes = 64;
inline constexpr size_t kMaxIndexFields = 16;
inline constexpr size_t kMaxParams = 4096;
inline constexpr size_t kMaxParamTextBytes = 65536;
inline constexpr uint32_t kMaxStringSize = 8192;  // characters
inline constexpr size_t kMaxBytesValue = 1u << 20;

const char* TypeName(FieldType t);
bool TypeFromName(std::string_view name, FieldType* t);
// "int32" etc. range of the integer types; false for the others.
bool IntegerRange(FieldType t, int64_t* lo, int64_t* hi);

// A decoded cell: a view into a packed row (valid while the row is unchanged).
struct Cell {
  bool null = true;
  int64_t i = 0;        // integer, date and time types
  double d = 0;         // kFloat64
  bool b = false;       // kBoolean
  std::string_view s;   // kString, kBytes
};

// Where each field lives in a packed row:
//   [0, 8)           insertion sequence (host order): ties in an index and the
//                    packet's own row order
//   [8, 8+N)         null bits, N = ceil(fields / 8); bit set = null
//   fixed area       fixed-width fields at fixed offsets (zero when null)
//   variable area    per text/bytes field: varint length, bytes (0 when null)
struct RowLayout {
  struct Slot {
    bool var = false;
    uint8_t width = 0;     // fixed fields
    uint32_t offset = 0;   // fixed: byte offset in the row; var: ordinal among var fields
  };
  std::vector<Slot> slots;
  std::vector<FieldType> types;
  uint32_t null_bytes = 0;
  uint32_t var_start = 0;  // offset of the variable area

  void Build(const std::vector<FieldDesc>& fields);
  Cell Decode(const char* row, int field) const;
};

// Positions over packed rows in a fixed order. Blocks hold up to kMaxBlock row
// pointers; a Fenwick tree over the block sizes turns a position into its block
// and back in O(log blocks), so an insert or a delete costs O(block + log blocks)
// however many rows there are.
class RowSeq {
 public:
  size_t size() const { return size_; }
  char* at(size_t pos) const;
  void Insert(size_t pos, char* row);
  char* Erase(size_t pos);  // returns the row, not freed
  void Assign(std::vector<char*> rows);  // replaces everything
  std::vector<char*> TakeAll();
  // First position whose row is not less than the probe by `less(row)` (which must
  // be monotone over the sequence).
  template <class Less>
  size_t LowerBound(Less less) const;
  template <class F>
  void ForEach(F f) const {
    for (const auto& b : blocks_)
      for (char* r : b) f(r);
  }
  // Calls f(row) from position 0 on until it returns true; the position or npos.
  template <class F>
  size_t FindIf(F f) const {
    size_t pos = 0;
    for (const auto& b : blocks_)
      for (char* r : b) {
        if (f(r)) return pos;
        ++pos;
      }
    return static_cast<size_t>(-1);
  }

 private:
  static constexpr size_t kTargetBlock = 512;
  static constexpr size_t kMaxBlock = 1024;
  // The block holding pos and pos's offset in it. REQUIRES: pos < size().
  std::pair<size_t, size_t> Locate(size_t pos) const;
  size_t StartOf(size_t block) const;  // position of the block's first row
  void Add(size_t block, ptrdiff_t delta);
  void Rebuild();  // the tree from the block sizes
  std::vector<std::vector<char*>> blocks_;
  std::vector<size_t> tree_;  // Fenwick tree, 1-based, over blocks_[k].size()
  size_t size_ = 0;
};

template <class Less>
size_t RowSeq::LowerBound(Less less) const {
  // First block whose last row is not less than the probe.
  size_t lo = 0, hi = blocks_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (less(blocks_[mid].back()))
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == blocks_.size()) return size_;
  const auto& b = blocks_[lo];
  size_t l = 0, h = b.size();
  while (l < h) {
    size_t mid = (l + h) / 2;
    if (less(b[mid]))
      l = mid + 1;
    else
      h = mid;
  }
  return StartOf(lo) + l;
}

class StoreImpl final : public Store {
 public:
  StoreImpl() = default;
  ~StoreImpl() override;
  StoreImpl(const StoreImpl&) = delete;
  StoreImpl& operator=(const StoreImpl&) = delete;

  // ---- Filling (the readers) ----
  // Checks and takes the description. `next_autoinc` <= 0 means "not given".
  Status Init(std::vector<FieldDesc> fields, std::vector<Param> params,
              std::vector<IndexDesc> indexes, bool read_only, int64_t next_autoinc);
  // Appends a row in packet order after checking every value strictly (a text
  // longer than its field is refused here, not cut). `row_no` is 1-based, for texts.
  Status AppendLoaded(std::vector<Value>& values, size_t row_no);
  // Ends the filling: sets the auto-increment counter.
  void FinishLoad();
  int64_t NextAutoInc() const { return next_autoinc_; }

  // ---- Reading (the writers) ----
  const RowLayout& Layout() const { return layout_; }
  template <class F>
  void ForEachRow(F f) const {
    rows_.ForEach(f);
  }

  // ---- Store ----
  const std::vector<FieldDesc>& Fields() const override { return fields_; }
  const std::vector<Param>& Params() const override { return params_; }
  std::optional<Value> TableParam(std::string_view name) const override;
  std::optional<Value> FieldParam(int field, std::string_view name) const override;
  bool ReadOnly() const override { return read_only_; }
  const std::vector<IndexDesc>& Indexes() const override { return indexes_; }
  Status SwitchIndex(std::string_view name) override;
  Status CreateIndex(const IndexDesc& index) override;
  const std::string& ActiveIndex() const override { return active_name_; }
  size_t RecordCount() const override { return rows_.size(); }
  Value Get(size_t pos, int field) const override;
  Status CheckValue(int field, Value* value) const override;
  Status Insert(std::vector<Value> values, size_t* pos) override;
  Status Replace(size_t pos, std::vector<Value> values, size_t* new_pos) override;
  Status Delete(size_t pos) override;
  std::optional<size_t> FindFirst(const std::vector<FindTerm>& terms) const override;
  Status Write(PacketForm form, std::string* out) const override;
  Status WriteTo(PacketForm form, PacketSink* sink) const override;

 private:
  // Brings a value to its stored form. `strict`: refuse over-long text instead of
  // cutting it, and refuse a zero character. Returns the refusal text, empty if ok.
  std::string Normalize(int field, Value* v, bool strict) const;
  char* Encode(const std::vector<Value>& values, uint64_t seq) const;
  int CompareKeys(const char* a, const char* b) const;  // active index, no sequence
  int CompareRows(const char* a, const char* b) const;  // keys, then sequence
  Status Order(const IndexDesc* index);  // re-sorts rows (O(n) when already in order)
  Status CheckUnique(size_t pos, const char* row, const char* except) const;
  std::string KeyText(const char* row) const;
  std::string FieldRef(int field) const { return "field '" + fields_[field].name + "'"; }

  std::vector<FieldDesc> fields_;
  std::vector<Param> params_;
  std::vector<IndexDesc> indexes_;
  std::vector<int> autoinc_fields_;
  bool read_only_ = false;
  RowLayout layout_;
  RowSeq rows_;
  uint64_t next_seq_ = 0;
  int64_t next_autoinc_ = 1;
  int64_t packet_next_autoinc_ = 0;
  std::string active_name_;
  int active_ = -1;  // index into indexes_, -1 = packet order
};

}  // namespace engine
