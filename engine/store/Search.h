// FindFirst's pieces: a search term brought to its field's type (Matcher), and
// SearchCache, the columns of texts that let a search read contiguous memory
// instead of every packed row.
//
// A column holds one string field's text of every row (case-folded, for
// case-insensitive terms), by the rows' insertion sequence numbers, with the row
// behind each number. It is made at the second search on its field (the first walks the rows) and kept up
// to date by every row change after that. A scan of it gives the few rows whose
// text matches; the store then finds their positions by the index order.
//
// The cache is only a cache: whenever keeping it up to date would need memory
// that cannot be had, it drops itself, and the next search rebuilds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/Engine.h"
#include "engine/store/RowArena.h"
#include "engine/store/RowLayout.h"
#include "engine/store/RowSeq.h"

namespace engine {

// One prepared term of FindFirst.
struct Matcher {
  int field = 0;
  FieldType type = FieldType::kString;
  bool null_key = false;
  bool ci = false, partial = false;
  std::string text;  // text key (folded when ci)
  bool text_ascii = true;
  int64_t i = 0;
  double d = 0;
  bool b = false;

  // Brings the key to the field's type; false when no value of the field can
  // equal it. REQUIRES: field, type, ci and partial are set.
  bool Prepare(const Value& key);
  bool Match(const Cell& c) const;
  bool MatchText(std::string_view v) const;
};

// Folds text[0, n) in place to FoldCase of it and returns its new length (never
// more than n), or SIZE_MAX when a character needs FoldCase itself (three or four
// bytes in UTF-8, or a fold longer than two bytes); text is then left changed.
// REQUIRES: text[0, n) is valid UTF-8.
size_t FoldInPlace(char* text, size_t n);

class SearchCache {
 public:
  // The rows' sequence numbers (by which the columns are indexed) whose text
  // in the matcher's field meets it, in increasing order; false when more than
  // `limit` do (then `out` is incomplete), and at the first search of a field
  // and folding, which the caller answers by a walk of the rows in order (the
  // column is built at the second). REQUIRES: m's field is a string field.
  // `rows` are all rows and `seq_end` is above every sequence number: they
  // build the column when it is missing. Throws std::bad_alloc.
  bool Candidates(const RowLayout& layout, const Matcher& m, size_t limit, uint64_t seq_end,
                  const RowSeq& rows, std::vector<char*>* out);

  // Row changes. Never throw: without memory the cache drops itself.
  void Added(const RowLayout& layout, char* row) noexcept;
  void Replaced(const RowLayout& layout, char* old_row, char* new_row) noexcept;
  void Removed(const char* row) noexcept;
  // The rows moved to other addresses (a compaction).
  void Moved(const RowSeq& rows) noexcept;
  void Clear() noexcept;

 private:
  static constexpr uint32_t kNull = 0xFFFFFFFF;  // the row has no value
  static constexpr uint32_t kGone = 0xFFFFFFFE;  // no row has this number
  struct Column {
    int field = 0;
    bool fold = false;
    std::vector<uint32_t, LargeAllocator<uint32_t>> len;  // by sequence number; kNull, kGone
    std::vector<uint32_t, LargeAllocator<uint32_t>> off;  // into text
    std::vector<char, LargeAllocator<char>> text;
    size_t garbage = 0;  // bytes of text no row refers to
  };
  // Appends the row's text to c (folded when c.fold); false when the column
  // would pass 4 GiB.
  static bool Put(const RowLayout& layout, const char* row, Column* c, size_t seq);
  static void Compact(Column* c);
  Column* Find(int field, bool fold);
  void Build(const RowLayout& layout, int field, bool fold, uint64_t seq_end, const RowSeq& rows);
  bool Scan(const Column& c, const Matcher& m, size_t limit, std::vector<char*>* out) const;

  std::vector<char*, LargeAllocator<char*>> by_seq_;  // the row of each sequence number, or null
  std::vector<Column> columns_;
  std::vector<std::pair<int, bool>> walked_;  // (field, fold) searched once without a column
};

}  // namespace engine
