// TDataSet's moves over the records in index order and Locate (DataSet.h).
#include <algorithm>
#include <limits>

#include "engine/Engine.h"
#include "table/DataSet.h"
#include "table/Text.h"

// ---- Moves -------------------------------------------------------------------------------------

void TDataSet::First() {
  CheckBrowseMode();
  size_t n = store_->RecordCount();
  if (n == 0)
    ClearWindow();
  else
    Fill(0, 0);
  bof_ = true;
  // An empty table leaves both flags true, here and in Last, so a following MoveBy returns 0 at
  // its first test in either direction.
  eof_ = n == 0;
  Notify(TDataEvent::deDataSetChanged);
}

void TDataSet::Last() {
  CheckBrowseMode();
  size_t n = store_->RecordCount();
  if (n == 0)
    ClearWindow();
  else
    Fill(n - 1, capacity_ - 1);
  eof_ = true;
  bof_ = n == 0;
  Notify(TDataEvent::deDataSetChanged);
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  // In MoveBy a flag goes up only when the move is cut short, not when it lands exactly on an end.
  // Standing on the last of 5 records with eof_ false, the first MoveBy(1) raises eof_ and returns
  // 0; the next one stops here without an event.
  if (distance == 0 || (distance > 0 && eof_) || (distance < 0 && bof_)) return 0;
  bof_ = eof_ = false;
  int64_t n = static_cast<int64_t>(store_->RecordCount());
  if (n == 0) {
    (distance > 0 ? eof_ : bof_) = true;
    return 0;
  }
  // Worked case with 100 records: top_ 20, row_ 3, shown_ 10 and distance 10 give cur 23 and
  // target 33. Rows 20 to 29 do not hold it, so top becomes 33 - 9 = 24, row_ becomes 9, and
  // observers are told -4. A target inside the window changes row_ alone. The 64-bit type lets
  // want pass below zero before it is clamped.
  int64_t cur = static_cast<int64_t>(top_) + row_;
  int64_t want = cur + distance;
  int64_t target = std::clamp<int64_t>(want, 0, n - 1);
  if (target != want) (distance > 0 ? eof_ : bof_) = true;
  int64_t old_top = static_cast<int64_t>(top_);
  int64_t top = old_top;
  if (target < top)
    top = target;
  else if (target >= top + shown_)
    top = target - (shown_ - 1);
  top_ = static_cast<size_t>(top);
  row_ = static_cast<int>(target - top);
  int64_t scrolled = std::clamp<int64_t>(old_top - top, std::numeric_limits<int>::min(),
                                         std::numeric_limits<int>::max());
  Notify(TDataEvent::deDataSetScrolled, nullptr, static_cast<int>(scrolled));
  // The distance really moved: asking for 10 with 4 records left returns 4. Clamping only shortens
  // the move, so the result fits an int.
  return static_cast<int>(target - cur);
}

int TDataSet::RecNo() const {
  CheckActive();
  if (state_ == TDataSetState::dsInsert) return -1;
  if (shown_ == 0) return 0;
  return static_cast<int>(top_ + static_cast<size_t>(row_) + 1);
}

void TDataSet::SetRecNo(int recno) {
  CheckBrowseMode();
  int64_t n = static_cast<int64_t>(store_->RecordCount());
  if (n == 0) return;
  int64_t r = std::clamp<int64_t>(recno, 1, n);
  if (r == RecNo()) return;
  // Record numbers start at 1, Fill's positions at 0. The second argument is the middle row, 4 for
  // a capacity of 10.
  Fill(static_cast<size_t>(r - 1), (capacity_ - 1) / 2);
  bof_ = eof_ = false;
  Notify(TDataEvent::deDataSetChanged);
}

int TDataSet::RecordCount() const {
  CheckActive();
  size_t n = store_->RecordCount();
  return n > static_cast<size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                  : static_cast<int>(n);
}

bool TDataSet::IsEmpty() const { return !Active() || shown_ == 0; }

// ---- Locate ------------------------------------------------------------------------------------

bool TDataSet::Locate(const std::string& key_fields, const std::vector<Variant>& key_values,
                      unsigned options) {
  CheckBrowseMode();
  std::vector<std::string> names = table_text::SplitNames(key_fields);
  std::vector<TField*> fields;
  fields.reserve(names.size());
  for (const std::string& n : names) fields.push_back(FieldByName(n));

  std::vector<engine::FindTerm> terms;
  // A key that cannot match is only noted here, so that the later fields are still checked and
  // still throw for an unsupported type or a missing key value.
  bool impossible = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    TField* f = fields[i];
    bool text = false;
    switch (f->DataType()) {
      case TFieldType::ftString:
      case TFieldType::ftFixedChar: text = true; break;
      case TFieldType::ftSmallint:
      case TFieldType::ftInteger:
      case TFieldType::ftWord:
      case TFieldType::ftLargeint:
      case TFieldType::ftAutoInc:
      case TFieldType::ftFloat:
      case TFieldType::ftBoolean:
      case TFieldType::ftDate:
      case TFieldType::ftTime:
      case TFieldType::ftDateTime: break;
      case TFieldType::ftUnknown:
      case TFieldType::ftBytes:
        throw EDatabaseError("Field '" + f->FieldName() + "' is of an unsupported type");
    }
    if (i >= key_values.size())
      throw EListError("List index out of bounds (" + std::to_string(i) + ")");
    engine::FindTerm t;
    t.field = f->FieldNo() - 1;
    const Variant& key = key_values[i];
    if (!IsNullValue(key)) {
      if (text) {
        // Compared whole: never cut to the field's size.
        t.key = std::holds_alternative<std::string>(key) ? key : TField::TextOf(key);
        t.case_insensitive = (options & loCaseInsensitive) != 0;
        // With loPartialKey only the last named field may match in part; earlier text fields must
        // still match whole.
        t.partial = (options & loPartialKey) != 0 && i + 1 == fields.size();
      } else {
        // No value of the field's type equals a key that does not convert.
        if (!f->TryConvertValue(key, &t.key)) impossible = true;
      }
    }
    terms.push_back(std::move(t));
  }
  if (impossible) return false;
  std::optional<size_t> found = store_->FindFirst(terms);
  if (!found) return false;
  if (*found >= store_->RecordCount()) Error("Record not found");
  Fill(*found, (capacity_ - 1) / 2);
  // Cleared even when the match is the first or last record; the next MoveBy past that end raises
  // the flag again.
  bof_ = eof_ = false;
  Notify(TDataEvent::deDataSetChanged);
  return true;
}
