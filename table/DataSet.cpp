// TDataSet: states, the pending record, the current record and the shown records
// over the engine store of the open table (moves and Locate: DataSetMoves.cpp).
#include "table/DataSet.h"

#include <algorithm>
#include <limits>

#include "engine/Engine.h"
#include "table/Text.h"
#include "table/StillListed.h"

// ---- TDataSet: basics --------------------------------------------------------------------

TDataSet::TDataSet(std::string name) : name_(std::move(name)) {}

TDataSet::~TDataSet() {
  // Clears each back pointer directly; DetachSource would erase from the very vector this loop
  // walks. No event is sent, so a source just finds itself without a dataset.
  for (TDataSource* s : sources_) s->dataset_ = nullptr;
}

void TDataSet::AttachSource(TDataSource* s) {
  if (!s) return;
  // Leaves the former dataset's list first, so that a source is never listed by two datasets and
  // does not hear events from the one it left.
  if (s->dataset_ && s->dataset_ != this) s->dataset_->DetachSource(s);
  s->dataset_ = this;
  // Attaching the same source twice keeps one entry, and so one call per event.
  if (std::find(sources_.begin(), sources_.end(), s) == sources_.end()) sources_.push_back(s);
}

void TDataSet::DetachSource(TDataSource* s) {
  sources_.erase(std::remove(sources_.begin(), sources_.end(), s), sources_.end());
  // A source that already points to another dataset keeps that pointer.
  if (s && s->dataset_ == this) s->dataset_ = nullptr;
}

void TDataSet::Notify(TDataEvent event, const TField* field, int distance) {
  table_detail::ForEachStillListed(sources_, [&](TDataSource* s) { s->Notify(event, field, distance); });
}

void TDataSet::Error(const std::string& text) const {
  throw EDatabaseError(name_.empty() ? text : name_ + ": " + text);
}

void TDataSet::CheckActive() const {
  if (!Active()) Error("Cannot perform this operation on a closed dataset");
}

int TDataSet::FieldIndex(const TField* f) const { return fields_.IndexOf(f); }

void TDataSet::MoveField(TField* f, int to) {
  std::vector<TField*>& order = fields_.order_;
  const int from = fields_.IndexOf(f);
  if (from < 0) return;
  const int last = static_cast<int>(order.size()) - 1;
  // The target is the field's index after the move. With A B C D, moving A to 2 first leaves B C D
  // and then gives B C A D. Clamping to last keeps the insert valid, because after the erase that
  // index is the end of the vector.
  to = to < 0 ? 0 : (to > last ? last : to);
  if (to == from) return;
  order.erase(order.begin() + from);
  order.insert(order.begin() + to, f);
  Notify(TDataEvent::deLayoutChanged);
}

void TDataSet::FieldLayoutChanged() { Notify(TDataEvent::deLayoutChanged); }

void TDataSet::CheckEditing() const {
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
    Error("Dataset not in edit or insert mode");
}

bool TDataSet::CanModify() const { return !read_only_; }

TField* TDataSet::FieldByName(const std::string& name) const {
  CheckActive();
  TField* f = fields_.Find(name);
  if (!f) Error("Field '" + name + "' not found");
  return f;
}

void TDataSet::CreateFields() {
  DestroyFields();
  for (int i = 0; i < field_defs_.Count(); ++i) {
    const TFieldDef& d = field_defs_[i];
    if (d.Attributes & faHiddenCol) continue;
    std::unique_ptr<TField> f;
    switch (d.DataType) {
      case TFieldType::ftString:
      case TFieldType::ftFixedChar: f = std::make_unique<TStringField>(this, d); break;
      case TFieldType::ftSmallint: f = std::make_unique<TSmallintField>(this, d); break;
      case TFieldType::ftInteger: f = std::make_unique<TIntegerField>(this, d); break;
      case TFieldType::ftWord: f = std::make_unique<TWordField>(this, d); break;
      case TFieldType::ftLargeint: f = std::make_unique<TLargeintField>(this, d); break;
      case TFieldType::ftAutoInc: f = std::make_unique<TAutoIncField>(this, d); break;
      case TFieldType::ftFloat: f = std::make_unique<TFloatField>(this, d); break;
      case TFieldType::ftBoolean: f = std::make_unique<TBooleanField>(this, d); break;
      case TFieldType::ftDate: f = std::make_unique<TDateField>(this, d); break;
      case TFieldType::ftTime: f = std::make_unique<TTimeField>(this, d); break;
      case TFieldType::ftDateTime: f = std::make_unique<TDateTimeField>(this, d); break;
      case TFieldType::ftUnknown:
      // Inside the switch, continue goes on with the for loop, so no null field reaches the lists
      // below.
      case TFieldType::ftBytes: continue;  // no field class
    }
    // order_ borrows the pointer and may be rearranged by MoveField; owned_ holds the object and
    // keeps creation order. The pointer has to be taken before the move empties f.
    fields_.order_.push_back(f.get());
    fields_.owned_.push_back(std::move(f));
  }
}

void TDataSet::DestroyFields() {
  fields_.order_.clear();
  fields_.owned_.clear();
}

// Besides resetting Modified(), the state decides whether VirtualCount and ValueAtPosition include
// the pending record, so it must be set before the window is filled.
void TDataSet::SetState(TDataSetState s) {
  state_ = s;
  modified_ = false;
}

// ---- Open and close ----------------------------------------------------------------------

void TDataSet::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    InternalOpen();  // leaves nothing open behind when it throws
    OpenCursor();
    Notify(TDataEvent::deActiveChanged);
    return;
  }
  CloseCursor();
  DestroyFields();
  // The destructor runs after InternalClose, whether that returns or throws. Until then store_
  // stays set for the subclass; listeners are told once it is null.
  struct Done {
    TDataSet* ds;
    ~Done() {
      ds->store_ = nullptr;
      ds->Notify(TDataEvent::deActiveChanged);
    }
  } done{this};
  InternalClose();
}

void TDataSet::OpenCursor() {
  SetState(TDataSetState::dsBrowse);
  pending_.clear();
  if (store_->RecordCount() == 0) {
    ClearWindow();
    eof_ = true;
  } else {
    Fill(0, 0);
    eof_ = false;
  }
  bof_ = true;
}

void TDataSet::CloseCursor() {
  SetState(TDataSetState::dsInactive);
  pending_.clear();
  ClearWindow();
  bof_ = eof_ = false;
}

// ---- The window of shown records -------------------------------------------------------------

size_t TDataSet::VirtualCount() const {
  if (!store_) return 0;
  return store_->RecordCount() + (state_ == TDataSetState::dsInsert ? 1 : 0);
}

void TDataSet::ClearWindow() {
  // An empty window has row_ at -1, so callers test shown_ before casting row_ to size_t; the cast
  // would otherwise give a huge position.
  top_ = 0;
  shown_ = 0;
  row_ = -1;
}

void TDataSet::Fill(size_t v, int row) {
  size_t count = VirtualCount();
  if (count == 0) {
    ClearWindow();
    return;
  }
  if (v >= count) v = count - 1;
  size_t shown = std::min(static_cast<size_t>(capacity_), count);
  // Both capacity_ and count are at least 1 here, so shown is too and the clamp range is valid.
  size_t r = static_cast<size_t>(std::clamp(row, 0, static_cast<int>(shown) - 1));
  // Limiting r to v keeps the unsigned subtraction from wrapping: v 1 at row 3 gives top 0, and
  // the record lands in row 1.
  size_t top = v - std::min(r, v);
  // Pulls the window back so that it stays full at the end. With 10 records, 4 rows, v 8 and row
  // 1, top goes from 7 to 6 and the current row becomes 2.
  if (top + shown > count) top = count - shown;
  top_ = top;
  shown_ = static_cast<int>(shown);
  row_ = static_cast<int>(v - top);
}

// Callers return to dsBrowse first, so store positions and virtual positions are the same here.
void TDataSet::Resync(size_t pos, int row) {
  size_t n = store_->RecordCount();
  if (n == 0) {
    ClearWindow();
    bof_ = eof_ = true;
    return;
  }
  // After the last of 10 records is deleted, pos 9 is limited to 8, the prior record. For any
  // other deletion, pos already holds the next one.
  Fill(std::min(pos, n - 1), row);
  bof_ = eof_ = false;
}

bool TDataSet::ValueAt(int row, const TField* f, Variant* out) const {
  if (row < 0 || row >= shown_) return false;
  return ValueAtPosition(top_ + static_cast<size_t>(row), f, out);
}

bool TDataSet::ValueAtPosition(size_t v, const TField* f, Variant* out) const {
  if (!store_ || !f || f->dataset_ != this || v >= VirtualCount()) return false;
  size_t col = static_cast<size_t>(f->FieldNo() - 1);
  // A field number below 1 would wrap in the cast above; this test rejects it before col is used
  // as an index.
  if (f->FieldNo() < 1 || col >= store_->Fields().size()) return false;
  if (state_ == TDataSetState::dsInsert) {
    if (v == insert_pos_) {
      *out = pending_[col];
      return true;
    }
    // Records behind the pending one sit one place further than in the store: with insert_pos_ 2,
    // virtual 3 reads store record 2, while virtual 1 reads record 1.
    if (v > insert_pos_) --v;
  } else if (state_ == TDataSetState::dsEdit && v == edit_pos_) {
    *out = pending_[col];
    return true;
  }
  *out = store_->Get(v, static_cast<int>(col));
  return true;
}

bool TDataSet::CurrentValue(const TField* f, Variant* out) const {
  if (!Active() || shown_ == 0) return false;
  return ValueAt(row_, f, out);
}

int TDataSet::ShownCount() const { return Active() ? shown_ : 0; }

int TDataSet::ActiveRow() const { return Active() && shown_ > 0 ? row_ : -1; }

std::string TDataSet::DisplayTextAt(int row, const TField* f) const {
  Variant v;
  return ValueAt(row, f, &v) ? f->FormatValue(v) : std::string();
}

bool TDataSet::IsNullAt(int row, const TField* f) const {
  Variant v;
  // A row outside the window, or a field of another dataset, counts as null.
  return !ValueAt(row, f, &v) || IsNullValue(v);
}

int TDataSet::OrderedCount() const {
  if (!Active()) return 0;
  return static_cast<int>(std::min(VirtualCount(), static_cast<size_t>(std::numeric_limits<int>::max())));
}

int TDataSet::OrderedPos() const {
  if (!Active() || shown_ == 0) return -1;
  size_t v = top_ + static_cast<size_t>(row_);
  // A place too large for int is reported as none rather than truncated. This matches
  // OrderedCount, whose cap makes the highest usable place one below the int maximum.
  return v >= static_cast<size_t>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(v);
}

std::string TDataSet::DisplayTextOrdered(int pos, const TField* f) const {
  Variant v;
  if (!Active() || pos < 0) return std::string();
  return ValueAtPosition(static_cast<size_t>(pos), f, &v) ? f->FormatValue(v) : std::string();
}

bool TDataSet::PendingAtEnd() const {
  // The state test comes first because store_ is null while closed.
  return state_ == TDataSetState::dsInsert && insert_pos_ >= store_->RecordCount();
}

int TDataSet::RecNoAt(int row) const {
  if (!Active() || row < 0 || row >= shown_) return 0;
  size_t v = top_ + static_cast<size_t>(row);
  if (state_ == TDataSetState::dsInsert) {
    if (v == insert_pos_) return -1;
    // With insert_pos_ 2, the record at virtual 3 goes back to store position 2 and is numbered 3,
    // the number it had before the insert.
    if (v > insert_pos_) --v;
  }
  return v >= static_cast<size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                    : static_cast<int>(v + 1);
}

void TDataSet::SetShownCapacity(int rows) {
  rows = std::max(rows, 1);
  if (rows == capacity_) return;
  capacity_ = rows;
  if (!Active() || shown_ == 0) return;
  // Keeps the same record current and asks for the same row; Fill may shift it. Growing from 4 to
  // 8 rows with record 6 of 10 in row 0 gives top 2 and row 4.
  Fill(top_ + static_cast<size_t>(row_), row_);
  Notify(TDataEvent::deDataSetChanged);
}

// ---- Record operations -----------------------------------------------------------------------

void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) {
    // An untouched record is dropped, so Insert followed by a move leaves no blank record behind.
    if (modified_)
      Post();
    else
      Cancel();
  }
}

void TDataSet::Insert() {
  // Must precede reading top_ and row_, since posting can file the record elsewhere and refill the
  // window.
  CheckBrowseMode();
  if (!CanModify()) Error("Cannot modify a read-only dataset");
  if (!InsertsAllowed()) Error("Inserts are not allowed");
  bool empty = shown_ == 0;
  insert_pos_ = empty ? 0 : top_ + static_cast<size_t>(row_);
  int row = empty ? 0 : row_;
  pending_.assign(store_->Fields().size(), Variant());
  // Set before Fill so that the count includes the new record; on an empty table Fill would
  // otherwise see 0 records and clear the window.
  SetState(TDataSetState::dsInsert);
  Fill(insert_pos_, row);
  bof_ = eof_ = empty;
  Notify(TDataEvent::deStateChanged);
  Notify(TDataEvent::deDataSetChanged);
}

void TDataSet::Edit() {
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) return;
  if (!Active() || shown_ == 0) {
    // For a closed table this ends in the closed-dataset error, raised by CheckBrowseMode.
    Insert();
    return;
  }
  if (!CanModify()) Error("Cannot modify a read-only dataset");
  if (!EditsAllowed()) Error("Modifications are not allowed");
  edit_pos_ = top_ + static_cast<size_t>(row_);
  size_t cols = store_->Fields().size();
  pending_.clear();
  pending_.reserve(cols);
  // The copy is made before the state changes, so a failing read leaves the table browsing.
  for (size_t c = 0; c < cols; ++c) pending_.push_back(store_->Get(edit_pos_, static_cast<int>(c)));
  SetState(TDataSetState::dsEdit);
  Notify(TDataEvent::deStateChanged);
  Notify(TDataEvent::deRecordChanged, nullptr);
}

void TDataSet::SetFieldValue(TField* f, Variant value) {
  CheckEditing();
  int col = f->FieldNo() - 1;
  if (col < 0 || static_cast<size_t>(col) >= pending_.size()) Error("Field '" + f->FieldName() + "' not found");
  // The check gets the value by address, and what it leaves there is what gets stored. A refusal
  // throws before pending_ or modified_ changes.
  engine::Status s = store_->CheckValue(col, &value);
  if (!s.ok()) ThrowEngineError(s);
  pending_[static_cast<size_t>(col)] = std::move(value);
  modified_ = true;
  Notify(TDataEvent::deRecordChanged, f);
}

void TDataSet::Post() {
  CheckEditing();
  // Sent while the state still allows SetFieldValue, so values that sources store now are covered
  // by the checks below.
  Notify(TDataEvent::deUpdateRecord);
  for (const auto& f : fields_.owned_) {
    if (!f->Required() || f->ReadOnly()) continue;
    size_t col = static_cast<size_t>(f->FieldNo() - 1);
    if (col < pending_.size() && IsNullValue(pending_[col]))
      throw EDatabaseError("Field '" + f->DisplayName() + "' must have a value");
  }
  size_t pos = 0;
  engine::Status s = state_ == TDataSetState::dsInsert ? store_->Insert(pending_, &pos)
                                                        : store_->Replace(edit_pos_, pending_, &pos);
  // State and pending values are still untouched, so the record can be corrected and posted again.
  if (!s.ok()) ThrowEngineError(s);
  int row = row_;
  SetState(TDataSetState::dsBrowse);
  pending_.clear();
  // pos is where the store filed the record, which may differ from edit_pos_ or insert_pos_.
  Resync(pos, row);
  Notify(TDataEvent::deStateChanged);
  Notify(TDataEvent::deDataSetChanged);
}

void TDataSet::Cancel() {
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) return;
  Notify(TDataEvent::deUpdateRecord);
  // Chosen before SetState erases the distinction. The new record stood in front of the one that
  // was current, so insert_pos_ is also that record's store position.
  size_t pos = state_ == TDataSetState::dsInsert ? insert_pos_ : edit_pos_;
  int row = row_;
  SetState(TDataSetState::dsBrowse);
  pending_.clear();
  Resync(pos, row);
  Notify(TDataEvent::deStateChanged);
  Notify(TDataEvent::deDataSetChanged);
}

void TDataSet::Delete() {
  CheckActive();
  if (state_ == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  if (shown_ == 0) Error("Cannot perform this operation on an empty dataset");
  if (!DeletesAllowed()) Error("Deletes are not allowed");
  Notify(TDataEvent::deUpdateRecord);
  // Usable as a store position because only dsInsert shifts places, and that case has returned
  // above.
  size_t pos = top_ + static_cast<size_t>(row_);
  engine::Status s = store_->Delete(pos);
  if (!s.ok()) ThrowEngineError(s);
  // Read before SetState, which overwrites it.
  bool was_editing = state_ == TDataSetState::dsEdit;
  int row = row_;
  SetState(TDataSetState::dsBrowse);
  pending_.clear();
  Resync(pos, row);
  if (was_editing) Notify(TDataEvent::deStateChanged);
  Notify(TDataEvent::deDataSetChanged);
}
