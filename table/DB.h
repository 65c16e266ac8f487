// The dataset component: fields, field and index definitions, the dataset with
// its states, pending record, shown records and moves, and the data source that
// tells attached controls of every change.
//
// All of it runs on one thread. Errors are thrown as the classes of Exceptions.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "table/Exceptions.h"

// A value as the program passes it around: null, integer, float, boolean or text.
using Variant = std::variant<std::monostate, int64_t, double, bool, std::string>;

enum class TFieldType {
  ftUnknown, ftString, ftFixedChar, ftSmallint, ftInteger, ftWord, ftLargeint, ftAutoInc,
  ftFloat, ftBoolean, ftDate, ftTime, ftDateTime, ftBytes,
};

enum TFieldAttribute : unsigned {
  faHiddenCol = 1u << 0, faReadonly = 1u << 1, faRequired = 1u << 2, faLink = 1u << 3,
  faUnNamed = 1u << 4, faFixed = 1u << 5,
};

enum class TAlignment { taLeftJustify, taRightJustify, taCenter };

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

enum TLocateOption : unsigned { loCaseInsensitive = 1u << 0, loPartialKey = 1u << 1 };

class TDataSet;
namespace engine {
class Store;
}

// ---- Definitions ----------------------------------------------------------------

struct TFieldDef {
  std::string Name;
  TFieldType DataType = TFieldType::ftUnknown;
  int Size = 0;
  unsigned Attributes = 0;  // TFieldAttribute bits
  int FieldNo = 0;          // 1-based position among the engine's fields
};

class TFieldDefs {
 public:
  int Count() const { return static_cast<int>(defs_.size()); }
  const TFieldDef& operator[](int i) const;  // EListError when out of range
  TFieldDef& Add(std::string name, TFieldType type, int size = 0, unsigned attributes = 0);
  void Clear() { defs_.clear(); }
  const TFieldDef* Find(const std::string& name) const;  // letter case ignored

 private:
  std::vector<TFieldDef> defs_;
};

enum TIndexOption : unsigned {
  ixPrimary = 1u << 0, ixUnique = 1u << 1, ixDescending = 1u << 2, ixCaseInsensitive = 1u << 3,
};

struct TIndexDef {
  std::string Name;
  std::string Fields;  // field names separated by ";"
  unsigned Options = 0;  // TIndexOption bits
};

class TIndexDefs {
 public:
  int Count() const { return static_cast<int>(defs_.size()); }
  const TIndexDef& operator[](int i) const;
  TIndexDef& Add(std::string name, std::string fields, unsigned options);
  const TIndexDef* Find(const std::string& name) const;  // letter case ignored
  void Clear() { defs_.clear(); }

 private:
  std::vector<TIndexDef> defs_;
};

// ---- Fields -----------------------------------------------------------------------

// One field object of an open dataset. Values are read from the dataset's current
// record (or the pending record while editing or inserting), or from one of its
// shown records with the ...At(row) forms that the grid uses.
class TField {
 public:
  virtual ~TField() = default;

  const std::string& FieldName() const { return name_; }
  TFieldType DataType() const { return type_; }
  int Size() const { return size_; }
  int FieldNo() const { return field_no_; }  // 1-based engine field
  TDataSet* DataSet() const { return dataset_; }

  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v) { read_only_ = v; }
  bool Required() const { return required_; }
  void SetRequired(bool v) { required_ = v; }

  const std::string& DisplayLabel() const { return display_label_; }
  void SetDisplayLabel(const std::string& label);  // reports a layout change
  std::string DisplayName() const { return display_label_.empty() ? name_ : display_label_; }
  int DisplayWidth() const;  // the set width when > 0, else the class's default
  void SetDisplayWidth(int width);  // reports a layout change
  bool Visible() const { return visible_; }
  void SetVisible(bool v);  // reports a layout change
  virtual TAlignment Alignment() const { return TAlignment::taLeftJustify; }

  // Per-field packet parameters: "ORIGIN" (text) and "PROVFLAGS" (integer).
  const std::string& Origin() const { return origin_; }
  void SetOrigin(const std::string& origin) { origin_ = origin; }
  int64_t ProviderFlags() const { return provider_flags_; }
  void SetProviderFlags(int64_t flags) { provider_flags_ = flags; }

  // Position in the dataset's current field order. SetIndex clamps to 0..count-1,
  // shifts the fields in between and reports a layout change.
  int Index() const;
  void SetIndex(int index);

  // Value of the current (or pending) record.
  bool IsNull() const;
  Variant AsVariant() const;
  std::string AsString() const;
  std::string DisplayText() const;
  // Steps of assigning a value (read-only check first, then conversion, then the
  // engine). Throws as the table's operations do.
  void SetAsVariant(const Variant& value);
  void SetAsString(const std::string& value) { SetAsVariant(Variant(value)); }

  // Display text of the dataset's shown record at `row` (0-based among ShownCount()).
  std::string DisplayTextAt(int row) const;

  // Text of a value as this field shows it; converts a value to the field's type
  // (throws "Invalid value for field '%s'" when it cannot).
  virtual std::string FormatValue(const Variant& v) const;
  virtual Variant ConvertValue(const Variant& v) const;
  virtual int DefaultDisplayWidth() const { return 10; }

  // The plain text of any value: integers in decimal, floats in the shortest form
  // that reads back the same, booleans "True"/"False", null as "".
  static std::string TextOf(const Variant& v);

 protected:
  TField(TDataSet* dataset, const TFieldDef& def);
  // Throws "Invalid value for field '%s'" with the display name.
  [[noreturn]] void InvalidValue() const;

 private:
  friend class TDataSet;
  friend void ApplyFieldProps(TField* field, const std::string& props);
  TDataSet* dataset_;
  std::string name_;
  TFieldType type_;
  int size_;
  int field_no_;
  bool read_only_ = false;
  bool required_ = false;
  bool visible_ = true;
  std::string display_label_;
  int display_width_ = 0;
  std::string origin_;
  int64_t provider_flags_ = 0;
};

class TStringField : public TField {
 public:
  TStringField(TDataSet* ds, const TFieldDef& def) : TField(ds, def) {}
  std::string FormatValue(const Variant& v) const override;
  Variant ConvertValue(const Variant& v) const override;
  int DefaultDisplayWidth() const override { return Size(); }
};

class TIntegerField : public TField {
 public:
  TIntegerField(TDataSet* ds, const TFieldDef& def) : TField(ds, def) {}
  TAlignment Alignment() const override { return TAlignment::taRightJustify; }
  std::string FormatValue(const Variant& v) const override;
  Variant ConvertValue(const Variant& v) const override;
};
class TSmallintField : public TIntegerField { using TIntegerField::TIntegerField; };
class TWordField : public TIntegerField { using TIntegerField::TIntegerField; };
class TAutoIncField : public TIntegerField { using TIntegerField::TIntegerField; };
class TLargeintField : public TIntegerField {
 public:
  using TIntegerField::TIntegerField;
  int DefaultDisplayWidth() const override { return 15; }
};

class TFloatField : public TField {
 public:
  TFloatField(TDataSet* ds, const TFieldDef& def) : TField(ds, def) {}
  TAlignment Alignment() const override { return TAlignment::taRightJustify; }
  std::string FormatValue(const Variant& v) const override;
  Variant ConvertValue(const Variant& v) const override;
};

class TBooleanField : public TField {
 public:
  TBooleanField(TDataSet* ds, const TFieldDef& def) : TField(ds, def) {}
  std::string FormatValue(const Variant& v) const override;
  Variant ConvertValue(const Variant& v) const override;
  int DefaultDisplayWidth() const override { return 5; }
};

// Date (days since 1970-01-01), time (ms since midnight), date-time (ms since epoch);
// shown as YYYY-MM-DD, HH:MM:SS and YYYY-MM-DD HH:MM:SS.
class TDateTimeField : public TField {
 public:
  TDateTimeField(TDataSet* ds, const TFieldDef& def) : TField(ds, def) {}
  std::string FormatValue(const Variant& v) const override;
  Variant ConvertValue(const Variant& v) const override;
  int DefaultDisplayWidth() const override { return 19; }
};
class TDateField : public TDateTimeField {
 public:
  using TDateTimeField::TDateTimeField;
  int DefaultDisplayWidth() const override { return 10; }
};
class TTimeField : public TDateTimeField {
 public:
  using TDateTimeField::TDateTimeField;
  int DefaultDisplayWidth() const override { return 8; }
};

// The dataset's field objects in their current order.
class TFields {
 public:
  int Count() const { return static_cast<int>(order_.size()); }
  // EListError "List index out of bounds (%d)" when i is outside 0..Count()-1.
  TField* operator[](int i) const;
  TField* Find(const std::string& name) const;  // letter case ignored; nullptr if none
  int IndexOf(const TField* f) const;

 private:
  friend class TDataSet;
  friend class TField;
  std::vector<std::unique_ptr<TField>> owned_;
  std::vector<TField*> order_;
};

// ---- Notifications ----------------------------------------------------------------

// Events, in the order an operation reports them:
//   open / close          deActiveChanged
//   Insert                deStateChanged, deDataSetChanged
//   Edit                  deStateChanged, deRecordChanged (field == nullptr)
//   assigning a value     deRecordChanged (the field)
//   Post / Cancel         deUpdateRecord, then deStateChanged, deDataSetChanged
//   Delete                deUpdateRecord, then deStateChanged (when editing), deDataSetChanged
//   MoveBy                deDataSetScrolled (distance)
//   First, Last, RecNo, Locate, SetShownCapacity   deDataSetChanged
//   field order, label, width, visibility          deLayoutChanged
enum class TDataEvent {
  deActiveChanged,    // opened or closed
  deStateChanged,     // browsing / editing / inserting
  deRecordChanged,    // the current record entered editing (field == nullptr) or a field
                      // value was stored (field set)
  deDataSetChanged,   // the shown records were refilled
  deDataSetScrolled,  // the shown records moved by `distance` rows: negative when they
                      // moved up (the window went forward through the table), positive
                      // when they moved down, 0 when only the current row changed
  deLayoutChanged,    // field order, display label, display width or visibility
  deUpdateRecord,     // about to post, cancel or delete: store any pending input
};

class TDataObserver {
 public:
  virtual ~TDataObserver() = default;
  virtual void DataEvent(TDataEvent event, const TField* field, int distance) = 0;
};

class TDataSource {
 public:
  friend class TDataSet;
  TDataSource() = default;
  ~TDataSource();
  TDataSource(const TDataSource&) = delete;
  TDataSource& operator=(const TDataSource&) = delete;

  TDataSet* DataSet() const { return dataset_; }
  void SetDataSet(TDataSet* dataset);

  void AddObserver(TDataObserver* o);
  void RemoveObserver(TDataObserver* o);

  // Called by the dataset; passes the event to every observer.
  void Notify(TDataEvent event, const TField* field, int distance);

 private:
  TDataSet* dataset_ = nullptr;
  std::vector<TDataObserver*> observers_;
};

// ---- Dataset ------------------------------------------------------------------------

// The dataset: states, the pending record, the current record and the records shown
// around it. Concrete storage comes from a subclass (TClientDataSet), which hands the
// open table's engine store to this class.
class TDataSet {
 public:
  explicit TDataSet(std::string name);
  virtual ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  const std::string& Name() const { return name_; }

  // Open / close. Setting the value the table already has does nothing.
  bool Active() const { return state_ != TDataSetState::dsInactive; }
  void SetActive(bool active);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  TDataSetState State() const { return state_; }
  bool Modified() const { return modified_; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v) { read_only_ = v; }
  virtual bool CanModify() const;

  TFieldDefs& FieldDefs() { return field_defs_; }
  TIndexDefs& IndexDefs() { return index_defs_; }
  const std::string& IndexName() const { return index_name_; }
  // Takes effect at the next open.
  void SetIndexName(const std::string& name) { index_name_ = name; }

  TFields& Fields() { return fields_; }
  const TFields& Fields() const { return fields_; }
  TField* FieldByName(const std::string& name) const;  // table's "Field '%s' not found"
  TField* FindField(const std::string& name) const { return fields_.Find(name); }

  // Record operations.
  void Insert();
  void Edit();
  void Post();
  void Cancel();
  void Delete();
  void CheckBrowseMode();

  // Moves and search. Each first finishes a pending record (CheckBrowseMode), and
  // each raises the closed-table error on a closed table. Every move costs O(1) reads
  // of the engine per shown row, never a scan of the table.
  void First();
  void Last();
  int MoveBy(int distance);
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  int RecNo() const;  // 1-based; -1 for a pending new record; 0 when none (or closed)
  void SetRecNo(int recno);  // clamped to 1..RecordCount()
  int RecordCount() const;   // posted records; closed-table error when closed
  bool IsEmpty() const;      // no current record (a pending new record is one)
  // Key fields separated by ";"; one key value per key field. A key value that cannot
  // be turned into its field's type matches no record.
  bool Locate(const std::string& key_fields, const std::vector<Variant>& key_values,
              unsigned options);  // TLocateOption bits

  // Shown records: the consecutive records kept around the current one.
  void SetShownCapacity(int rows);  // how many rows the grid can show (>= 1)
  int ShownCapacity() const { return capacity_; }
  int ShownCount() const;  // rows actually filled
  int ActiveRow() const;   // the current record's row among them; -1 when none
  // Display text of the shown record at row for field f ("" outside the shown rows).
  std::string DisplayTextAt(int row, const TField* f) const;
  // Whether the shown record at row (the pending one for its row) has no value for f.
  bool IsNullAt(int row, const TField* f) const;
  // Inserting, and no posted record follows the pending one (the table was empty).
  bool PendingAtEnd() const;
  // Record number of the shown record at row, as RecNo counts it: -1 for the pending
  // new record, 0 when there is no such row.
  int RecNoAt(int row) const;

  // Observers (TDataSource registers itself).
  void AttachSource(TDataSource* s);
  void DetachSource(TDataSource* s);

 protected:
  // ---- Storage hooks for the concrete dataset ----
  // Builds the store (SetStore), FieldDefs, the field objects and the index; may
  // throw, and then leaves nothing open behind.
  virtual void InternalOpen() = 0;
  // Releases the store (after this class dropped the field objects).
  virtual void InternalClose() = 0;
  virtual bool HasStorage() const = 0;
  // Prohibitions of the opened data.
  virtual bool InsertsAllowed() const { return true; }
  virtual bool EditsAllowed() const { return true; }
  virtual bool DeletesAllowed() const { return true; }

  void SetStore(engine::Store* store) { store_ = store; }
  engine::Store* EngineStore() const { return store_; }

  // Creates field objects from FieldDefs (skipping faHiddenCol), in order.
  void CreateFields();
  void DestroyFields();
  void Notify(TDataEvent event, const TField* field = nullptr, int distance = 0);
  // "<name>: <text>" as EDatabaseError.
  [[noreturn]] void Error(const std::string& text) const;
  void CheckActive() const;

 private:
  friend class TField;
  friend class TClientDataSet;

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
  bool CurrentValue(const TField* f, Variant* out) const;
  void SetFieldValue(TField* f, Variant value);
  // "Dataset not in edit or insert mode" unless editing or inserting.
  void CheckEditing() const;
  void OpenCursor();
  void CloseCursor();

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
