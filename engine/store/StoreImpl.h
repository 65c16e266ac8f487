// The one implementation of engine::Store, shared with the packet readers and
// writers of this folder (not part of the engine's public interface).
//
// Rows are packed (RowLayout) into chunks that the store owns (RowArena) and
// kept, in the order of the active index, in a RowSeq whose entries carry each
// row's collation key, so that Get(pos), Insert, Replace and Delete stay cheap
// at millions of rows and ordering compares bytes. Searches read text columns
// (SearchCache) made at first use.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Engine.h"
#include "engine/store/RowArena.h"
#include "engine/store/RowLayout.h"
#include "engine/store/RowSeq.h"
#include "engine/store/Search.h"

namespace engine {

class OrderMeter;  // StoreOrder.cpp

// Thread safety: as Store (Engine.h), one thread at a time. Two members may run on
// a job's second thread (SecondThread.h) while the job's thread waits or works on
// other memory: EmptyPart, on a store the job's thread does not change meanwhile
// (AppendLoaded's auto-increment counter included), and everything done to the
// part it returns, which the job's thread touches only once the thread is joined
// (AppendLoadedPart).
class StoreImpl final : public Store {
 public:
  explicit StoreImpl(const StoreOptions& options = StoreOptions()) : options_(options) {}
  ~StoreImpl() override;
  StoreImpl(const StoreImpl&) = delete;
  StoreImpl& operator=(const StoreImpl&) = delete;

  // ---- Filling (the readers) ----
  // Checks and takes the description. `next_autoinc` <= 0 means "not given".
  Status Init(std::vector<FieldDesc> fields, std::vector<Param> params,
              std::vector<IndexDesc> indexes, bool read_only, int64_t next_autoinc);
  // Appends a row in packet order after checking every value strictly (a text
  // longer than its field is refused here, not cut), and raises the auto-increment
  // counter above its numbers. `row_no` is 1-based, for texts. `utf8_checked`: the
  // caller has checked that every text value is well-formed UTF-8 (each text is
  // checked once).
  Status AppendLoaded(std::vector<Value>& values, size_t row_no, bool utf8_checked = false);
  // A store with these fields and no rows, into which a part of a load may be read
  // beside this store's, then appended to it whole (AppendLoadedPart).
  std::unique_ptr<StoreImpl> EmptyPart() const;
  // Appends the rows of `part` (EmptyPart, then AppendLoaded only) after this
  // store's, in their order, as if AppendLoaded had given them here, and leaves
  // `part` empty. Throws std::bad_alloc; then nothing changed.
  void AppendLoadedPart(StoreImpl& part);
  // The binary reader's bulk path. BeginPackedLoad: the rows that follow claim to
  // be in the order of indexes_[index] (-1: no claim). AppendPacked copies in a row
  // given in the packed form without its sequence number (RowLayout), every value
  // already checked as AppendLoaded checks it, and raises the auto-increment
  // counter as AppendLoaded does; throws std::bad_alloc. The claim is
  // checked row by row; FinishPackedLoad makes that index active when it held and
  // `in_order` (false when a row came another way), else leaves packet order.
  void BeginPackedLoad(int index);
  void AppendPacked(const char* body, size_t n);
  void FinishPackedLoad(bool in_order);
  int64_t NextAutoInc() const { return next_autoinc_; }
  const StoreOptions& Options() const { return options_; }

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
  void SetIndexProgress(Progress* progress) override { index_progress_ = progress; }
  const std::string& ActiveIndex() const override { return active_name_; }
  size_t RecordCount() const override { return rows_.size(); }
  Value Get(size_t pos, int field) const override;
  Status CheckValue(int field, Value* value) const override;
  Status Insert(std::vector<Value> values, size_t* pos) override;
  Status Replace(size_t pos, std::vector<Value> values, size_t* new_pos) override;
  Status Delete(size_t pos) override;
  std::optional<size_t> FindFirst(const std::vector<FindTerm>& terms) const override;
  using Store::Write;
  using Store::WriteTo;
  Status Write(PacketForm form, std::string* out, Progress* progress) const override;
  Status WriteTo(PacketForm form, PacketSink* sink, Progress* progress) const override;

 private:
  // Brings a value to its stored form. `strict`: refuse over-long text instead of
  // cutting it, and refuse a zero character. `utf8_checked`: a text is known to be
  // well-formed UTF-8. Returns the refusal text, empty if ok.
  std::string Normalize(int field, Value* v, bool strict, bool utf8_checked = false) const;
  // The one way a row is filed (loads, Insert, Replace). Takes `size` bytes of the
  // arena, which `pack(row)` fills, sequence number included, returning the row's
  // RowRef; inserts the row at *pos, or, when *pos is kAtItsPlace, at its place by
  // the active index once the unique check passes against every row but `old`
  // (then *pos receives the place). A new row (`old` null) takes the next sequence
  // number and is added to the search columns; a row that replaces `old` takes its
  // place there (the caller erases `old`). On a refusal, returned, or
  // std::bad_alloc, the store is as it was. REQUIRES: *pos <= RecordCount() or
  // kAtItsPlace.
  static constexpr size_t kAtItsPlace = static_cast<size_t>(-1);
  template <class PackFn>
  Status FileRow(size_t size, PackFn pack, size_t* pos, char* old);
  // Packs values into `row` (RowLayout::PackedSize bytes) and gives its RowRef.
  RowRef PackValues(const std::vector<Value>& values, uint64_t seq, char* row) const;
  // The active index's order: keys, then (CompareRefs) the insertion sequence.
  void SetActive(int index);
  uint64_t KeyOf(const char* row) const;
  RowRef RefOf(char* row) const { return RowRef{row, KeyOf(row)}; }
  int CompareField(const IndexField& k, const char* a, const char* b) const;
  int CompareKeys(const RowRef& a, const RowRef& b) const;
  int CompareRefs(const RowRef& a, const RowRef& b) const;
  size_t PlaceOf(const RowRef& probe) const;  // first position not less than probe
  // A row as the sort sees it: its key for the active index (KeyOf), complemented
  // when the index's first field descends, so that the integers' order is the
  // index's wherever keys differ, and its sequence number, so that the sort reads
  // rows only where keys tie.
  struct OrderEntry {
    uint64_t key;
    uint64_t seq;
    char* row;
  };
  bool OrderDescends() const { return active_ >= 0 && indexes_[active_].fields[0].descending; }
  RowRef RefOf(const OrderEntry& e) const { return RowRef{e.row, OrderDescends() ? ~e.key : e.key}; }
  // Puts entries into the active index's order. `meter`, when given, counts the
  // work and may stop the sort (it throws).
  void SortEntries(OrderEntry* entries, size_t n, OrderMeter* meter = nullptr) const;
  Status Order(const IndexDesc* index);  // re-sorts rows (O(n) when already in order)
  // Order's way for rows in arrival order whose first `keyed` entries have their
  // keys: numbers the distinct texts of the key field, ranks those, and counts the
  // rows out by rank. False when the rows are not in arrival order or their texts
  // are too many to pay: then every entry has its key and nothing else changed.
  // `units` is what `meter` counts for each row grouped.
  bool OrderByTexts(size_t keyed, uint64_t units, OrderMeter* meter);
  Status CheckUnique(size_t pos, const RowRef& probe, const char* except) const;
  std::string KeyText(const char* row) const;
  std::string FieldRef(int field) const { return "field '" + fields_[field].name + "'"; }
  void MaybeCompact() noexcept;  // when garbage outgrows the live rows
  void Compact();

  StoreOptions options_;
  std::vector<FieldDesc> fields_;
  std::vector<Param> params_;
  std::vector<IndexDesc> indexes_;
  std::vector<int> autoinc_fields_;
  bool read_only_ = false;
  RowLayout layout_;
  RowArena arena_;  // owns every row in rows_ (declared first: destroyed last)
  RowSeq rows_;
  mutable SearchCache search_;
  uint64_t next_seq_ = 0;
  int64_t next_autoinc_ = 1;
  std::string active_name_;
  int active_ = -1;  // index into indexes_, -1 = packet order
  Progress* index_progress_ = nullptr;  // told while Order works
  // The first field of the active index when it is a string field: the entries'
  // keys are its collation keys (0 for no value). -1: the keys are unused.
  int key_field_ = -1;
  bool key_fold_ = false;
  // The bulk path's order check: whether the rows so far keep the claimed order,
  // and the last of them.
  bool load_ordered_ = false;
  RowRef load_last_;
  Cell load_last_text_;  // its key field, when the keys are collation keys
};

}  // namespace engine
