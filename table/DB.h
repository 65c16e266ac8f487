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

 protected:
  TField(TDataSet* dataset, const TFieldDef& def);

 private:
  friend class TDataSet;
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

enum class TDataEvent {
  deActiveChanged,    // opened or closed
  deStateChanged,     // browsing / editing / inserting
  deRecordChanged,    // the current record entered editing (field == nullptr) or a field
                      // value was stored (field set)
  deDataSetChanged,   // the shown records were refilled
  deDataSetScrolled,  // the shown records moved by `distance` rows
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
// around it. Concrete storage comes from a subclass (TClientDataSet).
class TDataSet {
 public:
  explicit TDataSet(std::string name);
  virtual ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  const std::string& Name() const { return name_; }

  // Open / close.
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

  // Moves and search.
  void First();
  void Last();
  int MoveBy(int distance);
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  int RecNo() const;  // 1-based; -1 for a pending new record; 0 when none
  void SetRecNo(int recno);
  int RecordCount() const;
  bool IsEmpty() const;
  bool Locate(const std::string& key_fields, const std::vector<Variant>& key_values,
              unsigned options);  // TLocateOption bits

  // Shown records: the consecutive records kept around the current one.
  void SetShownCapacity(int rows);  // how many rows the grid can show (>= 1)
  int ShownCapacity() const { return capacity_; }
  int ShownCount() const;  // rows actually filled
  int ActiveRow() const;   // the current record's row among them; -1 when none
  // Display text of the shown record at row for field f.
  std::string DisplayTextAt(int row, const TField* f) const;
  // Whether the pending (or current) record holds a value for f.
  bool IsNullAt(int row, const TField* f) const;

  // Observers (TDataSource registers itself).
  void AttachSource(TDataSource* s);
  void DetachSource(TDataSource* s);

 protected:
  // ---- Storage hooks for the concrete dataset ----
  virtual void InternalOpen() = 0;   // builds FieldDefs and storage; may throw
  virtual void InternalClose() = 0;  // releases storage
  virtual bool HasStorage() const = 0;
  // Creates field objects from FieldDefs (skipping faHiddenCol), in order.
  void CreateFields();
  void DestroyFields();
  void Notify(TDataEvent event, const TField* field = nullptr, int distance = 0);

 private:
  friend class TField;
  friend class TClientDataSet;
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

  // The concrete state of the open table (current record, shown window, pending
  // record) lives in the implementation.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
