// Field and index definitions, and the field objects through which a dataset's
// values are read and assigned: TField and its kinds, and TFields, the list of a
// dataset's field objects in their current order.
//
// Ownership: a TDataSet owns its TFieldDefs, TIndexDefs and TFields. It makes the
// field objects from its definitions when it opens and frees them when it closes,
// so a TField* is valid only from the open that made it to the next close.
//
// Thread-safety: none. A field object belongs to its dataset's thread.
//
// Errors are thrown as the classes of Exceptions.h: "Invalid value for field '%s'"
// and "Field '%s' cannot be modified" as EDatabaseError without the table's name;
// "List index out of bounds (%d)" as EListError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "table/Exceptions.h"

// A value as the program passes it around: null, integer, float, boolean or text.
using Variant = std::variant<std::monostate, int64_t, double, bool, std::string>;
// Whether a value is null (no value).
inline bool IsNullValue(const Variant& v) { return std::holds_alternative<std::monostate>(v); }

enum class TFieldType {
  ftUnknown, ftString, ftFixedChar, ftSmallint, ftInteger, ftWord, ftLargeint, ftAutoInc,
  ftFloat, ftBoolean, ftDate, ftTime, ftDateTime, ftBytes,
};

enum TFieldAttribute : unsigned {
  faHiddenCol = 1u << 0, faReadonly = 1u << 1, faRequired = 1u << 2, faLink = 1u << 3,
  faUnNamed = 1u << 4, faFixed = 1u << 5,
};

enum class TAlignment { taLeftJustify, taRightJustify, taCenter };

class TDataSet;
class TField;

// What a field asks of the dataset it belongs to, and all it may reach of it: its
// place in the dataset's field order, the current and shown values, a change of
// the pending record's value, and a notice that the layout changed. TDataSet
// implements it; callers other than TField use TDataSet's own interface.
class TFieldHost {
 public:
  // The field's position in the field order; -1 when it is not one of them.
  virtual int FieldIndex(const TField* f) const = 0;
  // Moves the field to position `to` (clamped to the order) and tells observers.
  virtual void MoveField(TField* f, int to) = 0;
  // The current record's value of f; false when there is none.
  virtual bool CurrentValue(const TField* f, Variant* out) const = 0;
  virtual std::string DisplayTextAt(int row, const TField* f) const = 0;
  // Sets f's value in the pending record (raises when not editing).
  virtual void SetFieldValue(TField* f, Variant value) = 0;
  // "Dataset not in edit or insert mode" unless editing or inserting.
  virtual void CheckEditing() const = 0;
  // A field's label, width or visibility changed.
  virtual void FieldLayoutChanged() = 0;

 protected:
  ~TFieldHost() = default;
};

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
  // EListError "List index out of bounds (%d)" unless 0 <= i < Count().
  const TFieldDef& operator[](int i) const;
  // Appends a definition with FieldNo Count() + 1. The reference stays valid until
  // the next Add or Clear.
  TFieldDef& Add(std::string name, TFieldType type, int size = 0, unsigned attributes = 0);
  void Clear() { defs_.clear(); }
  // The first definition of that name, letter case ignored; nullptr if none.
  const TFieldDef* Find(const std::string& name) const;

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
  // EListError "List index out of bounds (%d)" unless 0 <= i < Count().
  const TIndexDef& operator[](int i) const;
  // The reference stays valid until the next Add or Clear.
  TIndexDef& Add(std::string name, std::string fields, unsigned options);
  // The first definition of that name, letter case ignored; nullptr if none.
  const TIndexDef* Find(const std::string& name) const;
  void Clear() { defs_.clear(); }

 private:
  std::vector<TIndexDef> defs_;
};

// ---- Fields -----------------------------------------------------------------------

// One field object of an open dataset. Values are read from the dataset's current
// record (or the pending record while editing or inserting), or from one of its
// shown records with the ...At(row) forms that the grid uses.
//
// Made and owned by its TDataSet (see the top of this file); never copied.
// The property setters that "report a layout change" tell the dataset's data
// sources deLayoutChanged when the value changes, and nothing when it does not.
class TField {
 public:
  virtual ~TField() = default;
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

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
  // shifts the fields in between and reports a layout change. Never throws.
  int Index() const;
  void SetIndex(int index);

  // Value of the current (or pending) record; null when there is no current record.
  // Never throw (except std::bad_alloc).
  bool IsNull() const;
  Variant AsVariant() const;
  std::string AsString() const;
  std::string DisplayText() const;

  // Assigns a value to the pending record, in these steps:
  //   1. A read-only field: the table's "Dataset not in edit or insert mode" unless
  //      editing or inserting, else "Field '%s' cannot be modified" (display name,
  //      no table name). The value is not looked at.
  //   2. The value is converted to the field's type (ConvertValue): "Invalid value
  //      for field '%s'" when it cannot be.
  //   3. The table's "Dataset not in edit or insert mode" unless editing or inserting.
  //   4. The engine checks the value and brings it to its stored form (a text cut to
  //      Size() characters): EDBClient with the engine's text when it refuses.
  //   5. The value is stored, Modified() becomes true and the data sources are told
  //      deRecordChanged with this field.
  // A failure at any step stores nothing and leaves the state and Modified() as they
  // were.
  void SetAsVariant(const Variant& value);
  void SetAsString(const std::string& value) { SetAsVariant(Variant(value)); }

  // Display text of the dataset's shown record at `row` (0-based among ShownCount());
  // "" outside the shown rows.
  std::string DisplayTextAt(int row) const;

  // Text of a value as this field shows it. Never throws (except std::bad_alloc).
  virtual std::string FormatValue(const Variant& v) const;
  // `v` in the field's type, or false (nothing thrown, *out unchanged) when no value
  // of that type stands for it. Null stays null; for the number, boolean, date and
  // time kinds a text of blanks is null too.
  virtual bool TryConvertValue(const Variant& v, Variant* out) const;
  // The same, throwing "Invalid value for field '%s'" (display name) when it cannot.
  Variant ConvertValue(const Variant& v) const;
  virtual int DefaultDisplayWidth() const { return 10; }

  // The plain text of any value: integers in decimal, floats in the shortest form
  // that reads back the same, booleans "True"/"False", null as "".
  static std::string TextOf(const Variant& v);

 protected:
  TField(TDataSet* dataset, const TFieldDef& def);

 private:
  friend class TDataSet;
  friend void ApplyFieldProps(TField* field, const std::string& props);
  TDataSet* dataset_;
  TFieldHost* host_;  // the same dataset, through the interface a field may use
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

// Text of at most Size() characters (code points): a longer text keeps its first
// Size() characters and ends before its first zero character. Every value converts:
// integers, floats and booleans as TextOf gives them.
class TStringField : public TField {
 public:
  TStringField(TDataSet* ds, const TFieldDef& def) : TField(ds, def) {}
  std::string FormatValue(const Variant& v) const override;
  bool TryConvertValue(const Variant& v, Variant* out) const override;
  int DefaultDisplayWidth() const override { return Size(); }
};

// Whole numbers within the type's range (32 bits; ftSmallint 16, ftWord 0..65535,
// ftLargeint 64). Floats are rounded; booleans are 1 and 0; texts are decimal
// digits with an optional sign and blanks around.
class TIntegerField : public TField {
 public:
  TIntegerField(TDataSet* ds, const TFieldDef& def) : TField(ds, def) {}
  TAlignment Alignment() const override { return TAlignment::taRightJustify; }
  std::string FormatValue(const Variant& v) const override;
  bool TryConvertValue(const Variant& v, Variant* out) const override;
};
class TSmallintField : public TIntegerField { using TIntegerField::TIntegerField; };
class TWordField : public TIntegerField { using TIntegerField::TIntegerField; };
class TAutoIncField : public TIntegerField { using TIntegerField::TIntegerField; };
class TLargeintField : public TIntegerField {
 public:
  using TIntegerField::TIntegerField;
  int DefaultDisplayWidth() const override { return 15; }
};

// Finite floats. Integers convert; booleans do not; texts in decimal or exponent
// notation with blanks around.
class TFloatField : public TField {
 public:
  TFloatField(TDataSet* ds, const TFieldDef& def) : TField(ds, def) {}
  TAlignment Alignment() const override { return TAlignment::taRightJustify; }
  std::string FormatValue(const Variant& v) const override;
  bool TryConvertValue(const Variant& v, Variant* out) const override;
};

// True or false. Numbers convert (zero is false, NaN does not convert); texts
// "true" and "false", letter case ignored.
class TBooleanField : public TField {
 public:
  TBooleanField(TDataSet* ds, const TFieldDef& def) : TField(ds, def) {}
  std::string FormatValue(const Variant& v) const override;
  bool TryConvertValue(const Variant& v, Variant* out) const override;
  int DefaultDisplayWidth() const override { return 5; }
};

// Date (days since 1970-01-01), time (ms since midnight), date-time (ms since epoch),
// within the engine's range: dates 0001-01-01 to 9999-12-31, times 00:00:00.000 to
// 23:59:59.999. Numbers convert as those counts (floats rounded); booleans do not.
// Texts: dates YYYY-MM-DD; times HH:MM, HH:MM:SS or HH:MM:SS.mmm; date-times a date,
// optionally followed by a blank or "T" and a time. Shown as YYYY-MM-DD, HH:MM:SS and
// YYYY-MM-DD HH:MM:SS.
class TDateTimeField : public TField {
 public:
  TDateTimeField(TDataSet* ds, const TFieldDef& def) : TField(ds, def) {}
  std::string FormatValue(const Variant& v) const override;
  bool TryConvertValue(const Variant& v, Variant* out) const override;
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

// The dataset's field objects in their current order. Owned by the dataset; empty
// while it is closed.
class TFields {
 public:
  int Count() const { return static_cast<int>(order_.size()); }
  // EListError "List index out of bounds (%d)" when i is outside 0..Count()-1.
  TField* operator[](int i) const;
  TField* Find(const std::string& name) const;  // letter case ignored; nullptr if none
  int IndexOf(const TField* f) const;           // -1 when f is not one of them

 private:
  friend class TDataSet;
  std::vector<std::unique_ptr<TField>> owned_;
  std::vector<TField*> order_;
};
