// TDataSet, the dataset component: its states (closed, browsing, editing,
// inserting), the pending record, the current record and the records shown around
// it, the record operations, the moves and Locate. The rows themselves are held by
// an engine store that a concrete subclass (TClientDataSet) provides.
//
// Errors: every failure is thrown, never returned. "The table's error" below is an
// EDatabaseError whose message is "<Name()>: <text>"; errors about one field carry
// no name; an engine refusal is an EDBClient with the engine's text alone. Unless
// said otherwise, an operation that throws leaves the dataset as it found it,
// except for what an earlier step (finishing a pending record) already did.
// Every operation may also throw std::bad_alloc.
//
// "Finishes a pending record" means CheckBrowseMode: while editing or inserting,
// Post when Modified(), else Cancel.
//
// Ownership: the dataset owns its definitions and field objects (Fields.h) and,
// through its subclass, its engine store. It does not own its data sources.
//
// Thread-safety: none. All operations run on one thread, one at a time, and tell
// the attached data sources of their changes synchronously (DataSource.h).
#pragma once

#include <string>
#include <vector>

#include "table/DataSource.h"
#include "table/Fields.h"

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

enum TLocateOption : unsigned { loCaseInsensitive = 1u << 0, loPartialKey = 1u << 1 };

namespace engine {
class Store;
}

class TDataSet : public TFieldHost {
 public:
  explicit TDataSet(std::string name);
  virtual ~TDataSet();  // detaches its data sources
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  const std::string& Name() const { return name_; }

  // ---- Open and close ----
  // Setting the value the table already has does nothing.
  //
  // Opening builds the store, the field definitions, the field objects and the index
  // (InternalOpen), then makes the first record current (Bof() true; Eof() true when
  // the table is empty) and tells deActiveChanged. It throws what InternalOpen
  // throws and then leaves the table closed, with nothing open behind.
  //
  // Closing drops a pending record without posting it, frees the field objects
  // (every TField* of this table becomes invalid), releases the store
  // (InternalClose) and tells deActiveChanged. The table is closed afterwards even
  // when InternalClose throws; deActiveChanged is told then too.
  bool Active() const { return state_ != TDataSetState::dsInactive; }
  void SetActive(bool active);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  TDataSetState State() const { return state_; }
  // True once a value has been stored in the pending record; every change of state
  // sets it back to false.
  bool Modified() const { return modified_; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v) { read_only_ = v; }
  // Whether Insert and Edit may change the table (false while ReadOnly()).
  virtual bool CanModify() const;

  TFieldDefs& FieldDefs() { return field_defs_; }
  TIndexDefs& IndexDefs() { return index_defs_; }
  const std::string& IndexName() const { return index_name_; }
  // Takes effect at the next open.
  void SetIndexName(const std::string& name) { index_name_ = name; }

  // ---- Fields ----
  TFields& Fields() { return fields_; }
  const TFields& Fields() const { return fields_; }
  // The field of that name, letter case ignored. Closed: the table's error "Cannot
  // perform this operation on a closed dataset"; no such field: the table's error
  // "Field '%s' not found". Never nullptr.
  TField* FieldByName(const std::string& name) const;
  // The same without errors: nullptr when closed or when there is no such field.
  TField* FindField(const std::string& name) const { return fields_.Find(name); }

  // ---- Record operations ----
  // Each names its errors in order; what a failure leaves is given after "Fails:".
  //
  // Insert: finishes a pending record (closed: the table's "Cannot perform this
  //   operation on a closed dataset"; a failing Post's errors); "Cannot modify a
  //   read-only dataset" unless CanModify(); "Inserts are not allowed" when the
  //   opened data forbids inserts. Then a new record with no values stands at the
  //   current record's row (at the start when the table is empty) and becomes
  //   current; state inserting. Tells deStateChanged, deDataSetChanged.
  //   Fails: browsing (or closed, or still editing/inserting when the Post failed);
  //   a pending record that step 1 posted stays posted.
  void Insert();
  // Edit: nothing while editing or inserting. Closed or no current record: does
  //   exactly what Insert does. Otherwise "Cannot modify a read-only dataset" unless
  //   CanModify(); "Modifications are not allowed" when the opened data forbids
  //   edits. Then the pending record takes the current record's values; state
  //   editing. Tells deStateChanged, deRecordChanged (no field).
  //   Fails: browsing, nothing changed.
  void Edit();
  // Post: the table's "Dataset not in edit or insert mode" unless editing or
  //   inserting. Tells deUpdateRecord; then "Field '%s' must have a value" (display
  //   name, no table name) for a Required, not ReadOnly field without a value; then
  //   the engine inserts the new record (giving auto-increment fields their values)
  //   or replaces the edited one, and files it by the index: EDBClient when it
  //   refuses. State browsing; the posted record current in the same row. Tells
  //   deStateChanged, deDataSetChanged.
  //   Fails: still editing or inserting with the pending values and Modified()
  //   intact; nothing reached the engine.
  void Post();
  // Cancel: nothing unless editing or inserting. Tells deUpdateRecord, drops the
  //   pending values (nothing reaches the engine); state browsing; the record that
  //   was current before Edit or Insert is current again, in the same row. Tells
  //   deStateChanged, deDataSetChanged. Throws nothing but std::bad_alloc.
  void Cancel();
  // Delete: the table's closed-dataset error when closed. Inserting: Cancel, and
  //   nothing is deleted. Otherwise the table's "Cannot perform this operation on an
  //   empty dataset" without a current record; "Deletes are not allowed" when the
  //   opened data forbids deletes. Tells deUpdateRecord; the engine deletes the
  //   current record (while editing, the edited one, its unposted changes lost):
  //   EDBClient when it refuses. State browsing; the next record (after the last,
  //   the prior) is current. Tells deStateChanged (when editing), deDataSetChanged.
  //   Makes no read-only test of its own.
  //   Fails: record, state and pending values as they were.
  void Delete();
  // CheckBrowseMode: the table's closed-dataset error when closed. Editing or
  //   inserting: Post when Modified(), else Cancel, with their errors.
  //   Fails: as a failing Post leaves it.
  void CheckBrowseMode();

  // ---- Moves and search ----
  // Each first finishes a pending record (closed: the table's "Cannot perform this
  // operation on a closed dataset"; a failing Post's errors, which leave the pending
  // record and the current record as they were). Every move costs O(1) reads of the
  // engine per shown row, never a scan of the table.
  //
  // First / Last: the first (last) record current in the top (bottom) row; sets
  // Bof() (Eof()). Tells deDataSetChanged.
  void First();
  void Last();
  // Moves the current record `distance` records forward (> 0) or back (< 0),
  // stopping at the last or first and then setting Eof() or Bof(). Returns the
  // records actually moved (negative backwards); 0, with nothing told, for
  // distance 0, a forward move at Eof() or a backward one at Bof(). Tells
  // deDataSetScrolled otherwise.
  int MoveBy(int distance);
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  // 1-based position of the current record in index order; -1 for a pending new
  // record; 0 when the table is empty. Closed: the table's closed-dataset error.
  int RecNo() const;
  // Makes record `recno` (clamped to 1..RecordCount()) current in the middle row;
  // nothing (and nothing told) when it already is or the table is empty. Tells
  // deDataSetChanged.
  void SetRecNo(int recno);
  // Posted records. Closed: the table's closed-dataset error (finishes nothing).
  int RecordCount() const;
  // No current record (closed or empty); a pending new record is one. Never throws.
  bool IsEmpty() const;
  // Locate: finishes a pending record; looks up each key field (names separated by
  //   ";") as FieldByName does ("Field '%s' not found"); "Field '%s' is of an
  //   unsupported type" (no table name) for a field that cannot be compared;
  //   EListError "List index out of bounds (%d)" when there are fewer key values
  //   than key fields. Then searches in index order for the first record whose key
  //   fields equal the key values (text compared whole, or by prefix for the last
  //   key field with loPartialKey; letter case ignored with loCaseInsensitive; a
  //   null key matches a field without a value; a key that cannot be converted to
  //   its field's type matches no record).
  //   Found: that record current in the middle row, deDataSetChanged told, true
  //   returned; the table's "Record not found" if the engine cannot give it back.
  //   Not found: false; the current record and the shown records stay, nothing is
  //   told, nothing is thrown.
  //   Fails: any pending record already finished; current record unchanged.
  bool Locate(const std::string& key_fields, const std::vector<Variant>& key_values,
              unsigned options);  // TLocateOption bits

  // ---- Shown records ----
  // The consecutive records kept around the current one for the grid. None of these
  // throws (except std::bad_alloc); closed, they report no rows.
  void SetShownCapacity(int rows);  // how many rows the grid can show (>= 1)
  int ShownCapacity() const { return capacity_; }
  int ShownCount() const;  // rows actually filled
  int ActiveRow() const;   // the current record's row among them; -1 when none
  // Display text of the shown record at row for field f ("" outside the shown rows).
  std::string DisplayTextAt(int row, const TField* f) const override;
  // Whether the shown record at row (the pending one for its row) has no value for f.
  bool IsNullAt(int row, const TField* f) const;
  // Inserting, and no posted record follows the pending one (the table was empty).
  bool PendingAtEnd() const;
  // Record number of the shown record at row, as RecNo counts it: -1 for the pending
  // new record, 0 when there is no such row.
  int RecNoAt(int row) const;

  // ---- Every record, in the order the shown ones are taken from ----
  // The posted records in index order with a pending new record at its place among
  // them (for assistive technology, which may read any record). Reading one costs
  // one engine read: nothing moves, nothing is told, nothing is read ahead. Closed,
  // there are none. None of these throws (except std::bad_alloc).
  int OrderedCount() const;
  // The current record's place in that order (0-based); -1 when there is none.
  int OrderedPos() const;
  // Display text of field f of the record at place pos ("" outside the records).
  std::string DisplayTextOrdered(int pos, const TField* f) const;

  // Observers: TDataSource::SetDataSet calls these.
  void AttachSource(TDataSource* s);
  void DetachSource(TDataSource* s);

 protected:
  // ---- Storage hooks for the concrete dataset ----
  // Builds the store (SetStore), FieldDefs, the field objects and the index; may
  // throw, and then leaves nothing open behind.
  virtual void InternalOpen() = 0;
  // Releases the store (after this class dropped the field objects). May throw; the
  // table counts as closed all the same.
  virtual void InternalClose() = 0;
  virtual bool HasStorage() const = 0;
  // Prohibitions of the opened data.
  virtual bool InsertsAllowed() const { return true; }
  virtual bool EditsAllowed() const { return true; }
  virtual bool DeletesAllowed() const { return true; }

  // The store is owned by the subclass; this class only reads and changes its rows.
  void SetStore(engine::Store* store) { store_ = store; }
  engine::Store* EngineStore() const { return store_; }

  // Creates field objects from FieldDefs (skipping faHiddenCol), in order.
  void CreateFields();
  void DestroyFields();
  // Leaves the table closed: drops the pending record and the shown records, without
  // telling anyone. The field objects and the store are the caller's to release.
  void CloseCursor();
  void Notify(TDataEvent event, const TField* field = nullptr, int distance = 0);
  // "<name>: <text>" as EDatabaseError.
  [[noreturn]] void Error(const std::string& text) const;
  // The table's "Cannot perform this operation on a closed dataset" when closed.
  void CheckActive() const;

 private:

  // The shown records are a window over the table's records in index order; while
  // inserting, the pending record stands among them at insert_pos_ (before the
  // record that was current at Insert), and the records from there on sit one
  // place further. "Virtual" positions count in that sequence.
  size_t VirtualCount() const;
  // Makes virtual position v current at row `row` (clamped so the window is full
  // when the table has enough records).
  void Fill(size_t v, int row);
  void ClearWindow();
  // Re-reads after a change: the record at store position pos (or the next, or
  // the prior) becomes current at row `row`.
  void Resync(size_t pos, int row);
  void SetState(TDataSetState s);
  // The value of field f in the shown record at row; false when there is none.
  bool ValueAt(int row, const TField* f, Variant* out) const;
  // The same for virtual position v (false past the last).
  bool ValueAtPosition(size_t v, const TField* f, Variant* out) const;
  // What a field may ask of its dataset (TFieldHost).
  int FieldIndex(const TField* f) const override;
  void MoveField(TField* f, int to) override;
  bool CurrentValue(const TField* f, Variant* out) const override;
  void SetFieldValue(TField* f, Variant value) override;
  void CheckEditing() const override;
  void FieldLayoutChanged() override;
  void OpenCursor();

  std::string name_;
  TDataSetState state_ = TDataSetState::dsInactive;
  bool modified_ = false;
  bool read_only_ = false;
  bool bof_ = false;
  bool eof_ = false;
  int capacity_ = 1;
  std::string index_name_;
  TFieldDefs field_defs_;
  TIndexDefs index_defs_;
  TFields fields_;
  std::vector<TDataSource*> sources_;

  engine::Store* store_ = nullptr;
  // Window over the virtual sequence: first shown position, shown rows, current row.
  size_t top_ = 0;
  int shown_ = 0;
  int row_ = -1;
  // Pending record: one value per engine field; the edited record's store position,
  // or the new record's place.
  std::vector<Variant> pending_;
  size_t edit_pos_ = 0;
  size_t insert_pos_ = 0;
};
