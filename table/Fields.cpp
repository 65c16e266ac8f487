// Field definitions, index definitions, field objects and their value conversions.
#include "table/Fields.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "engine/Values.h"
#include "table/DataSet.h"
#include "table/Text.h"

using table_text::SameText;

namespace {

[[noreturn]] void ListIndexError(int i) {
  throw EListError("List index out of bounds (" + std::to_string(i) + ")");
}

std::string FormatFloat(double d) {
  char buf[64];
  // std::to_chars ignores the locale, so the decimal separator is a point everywhere. The shortest
  // form of a double needs far fewer than 64 characters, which is why the error code is not looked
  // at.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Text of any value, as the generic conversion to text gives it.
std::string ToText(const Variant& v) {
  // One overload for each alternative of Variant, so each value finds an exact match: a boolean
  // gives "True", not "1".
  struct V {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(V{}, v);
}

bool ParseInt(std::string_view s, int64_t* out) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed first. A lone "+" is
  // then empty and refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be used up: "12a" reads as 12 but stops at the "a" and fails. A number too
  // large for 64 bits fails through r.ec.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseFloat(std::string_view s, double* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  // std::from_chars also reads "inf" and "nan"; the isfinite test refuses them.
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(*out);
}

namespace codec = engine::codec;

}  // namespace

// ---- Definitions ----------------------------------------------------------------

const TFieldDef& TFieldDefs::operator[](int i) const {
  // Tested while still signed, because -1 cast to size_t would become a huge index.
  if (i < 0 || i >= Count()) ListIndexError(i);
  return defs_[static_cast<size_t>(i)];
}

TFieldDef& TFieldDefs::Add(std::string name, TFieldType type, int size, unsigned attributes) {
  TFieldDef d;
  d.Name = std::move(name);
  d.DataType = type;
  d.Size = size;
  d.Attributes = attributes;
  // Taken before the definition is appended, so the first one gets 1. Locate subtracts 1 again to
  // address the engine's field.
  d.FieldNo = Count() + 1;
  defs_.push_back(std::move(d));
  return defs_.back();
}

const TFieldDef* TFieldDefs::Find(const std::string& name) const {
  for (const TFieldDef& d : defs_)
    if (SameText(d.Name, name)) return &d;
  return nullptr;
}

const TIndexDef& TIndexDefs::operator[](int i) const {
  if (i < 0 || i >= Count()) ListIndexError(i);
  return defs_[static_cast<size_t>(i)];
}

TIndexDef& TIndexDefs::Add(std::string name, std::string fields, unsigned options) {
  defs_.push_back(TIndexDef{std::move(name), std::move(fields), options});
  return defs_.back();
}

const TIndexDef* TIndexDefs::Find(const std::string& name) const {
  for (const TIndexDef& d : defs_)
    if (SameText(d.Name, name)) return &d;
  return nullptr;
}

// ---- TFields ----------------------------------------------------------------------

TField* TFields::operator[](int i) const {
  if (i < 0 || i >= Count()) ListIndexError(i);
  // Indexes the display order, which MoveField can change, so an index here is not FieldNo() - 1
  // in general.
  return order_[static_cast<size_t>(i)];
}

TField* TFields::Find(const std::string& name) const {
  for (TField* f : order_)
    if (SameText(f->FieldName(), name)) return f;
  return nullptr;
}

int TFields::IndexOf(const TField* f) const {
  for (size_t i = 0; i < order_.size(); ++i)
    if (order_[i] == f) return static_cast<int>(i);
  return -1;
}

// ---- TField -----------------------------------------------------------------------

TField::TField(TDataSet* dataset, const TFieldDef& def)
    : dataset_(dataset),
      host_(dataset),
      name_(def.Name),
      type_(def.DataType),
      size_(def.Size),
      field_no_(def.FieldNo),
      read_only_((def.Attributes & faReadonly) != 0),
      required_((def.Attributes & faRequired) != 0) {}

void TField::SetDisplayLabel(const std::string& label) {
  if (label == display_label_) return;
  display_label_ = label;
  host_->FieldLayoutChanged();
}

// A width of 0 or less counts as not set, so SetDisplayWidth(0) brings the class's default back.
int TField::DisplayWidth() const { return display_width_ > 0 ? display_width_ : DefaultDisplayWidth(); }

void TField::SetDisplayWidth(int width) {
  if (width == display_width_) return;
  display_width_ = width;
  host_->FieldLayoutChanged();
}

void TField::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  host_->FieldLayoutChanged();
}

// The position is asked of the dataset each time and not kept in the field, so moving one field
// leaves no stale index in the others.
int TField::Index() const { return host_->FieldIndex(this); }

void TField::SetIndex(int index) { host_->MoveField(this, index); }

bool TField::IsNull() const {
  Variant v;
  // Two cases count as null: there is no current record, or its value is empty.
  return !host_->CurrentValue(this, &v) || std::holds_alternative<std::monostate>(v);
}

Variant TField::AsVariant() const {
  Variant v;
  // The result can be ignored because v starts as null, which is the answer when there is no
  // current record.
  host_->CurrentValue(this, &v);
  return v;
}

std::string TField::AsString() const { return FormatValue(AsVariant()); }

std::string TField::DisplayText() const { return FormatValue(AsVariant()); }

std::string TField::DisplayTextAt(int row) const { return host_->DisplayTextAt(row, this); }

void TField::SetAsVariant(const Variant& value) {
  // A read-only field is refused before its value is looked at.
  if (read_only_) {
    // Called first so that, outside editing, the caller hears about the dataset's state and not
    // about the read-only field.
    host_->CheckEditing();
    throw EDatabaseError("Field '" + DisplayName() + "' cannot be modified");
  }
  // Converting before the host is called means that a bad value throws while the pending record is
  // still untouched.
  Variant v = ConvertValue(value);
  host_->SetFieldValue(this, std::move(v));
}

std::string TField::FormatValue(const Variant& v) const { return ToText(v); }

std::string TField::TextOf(const Variant& v) { return ToText(v); }

bool TField::TryConvertValue(const Variant& v, Variant* out) const {
  *out = v;
  return true;
}

Variant TField::ConvertValue(const Variant& v) const {
  Variant out;
  // The virtual call applies the rules of the field's own class; this method only turns its false
  // into an exception.
  if (!TryConvertValue(v, &out)) throw EDatabaseError("Invalid value for field '" + DisplayName() + "'");
  return out;
}

// ---- String ----------------------------------------------------------------------

std::string TStringField::FormatValue(const Variant& v) const { return ToText(v); }

// Conversion cannot fail here; a long text is cut instead of refused. The integer 12345 in a field
// of size 3 becomes "123". A size of 0 or less passes -1 to CutText in place of a length.
bool TStringField::TryConvertValue(const Variant& v, Variant* out) const {
  if (std::holds_alternative<std::monostate>(v))
    *out = v;
  else
    *out = table_text::CutText(ToText(v), Size() > 0 ? Size() : -1);
  return true;
}

// ---- Integer -----------------------------------------------------------------------

std::string TIntegerField::FormatValue(const Variant& v) const {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return ToText(v);
}

bool TIntegerField::TryConvertValue(const Variant& v, Variant* out) const {
  // The 32-bit limits serve ftInteger and ftAutoInc, which reach the default case. The other types
  // replace them: 70000 is refused for ftWord but fits ftInteger.
  int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  switch (DataType()) {
    case TFieldType::ftSmallint: lo = -32768; hi = 32767; break;
    case TFieldType::ftWord: lo = 0; hi = 65535; break;
    case TFieldType::ftLargeint:
      lo = std::numeric_limits<int64_t>::min();
      hi = std::numeric_limits<int64_t>::max();
      break;
    default: break;
  }
  int64_t n = 0;
  if (std::holds_alternative<std::monostate>(v)) {
    *out = v;
    return true;
  }
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    n = *i;
  } else if (const double* d = std::get_if<double>(&v)) {
    // Whole numbers only inside the range that an int64 can hold exactly.
    if (!std::isfinite(*d) || *d < -9.2e18 || *d > 9.2e18) return false;
    // The bounds above lie just inside the 64-bit limits of about 9.22e18, so the rounding cannot
    // overflow. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
    n = std::llround(*d);
  } else if (const bool* b = std::get_if<bool>(&v)) {
    n = *b ? 1 : 0;
  } else {
    // Text is the one alternative left at this point, so std::get cannot throw. Blank text
    // succeeds as null, which lets an emptied input clear the field.
    std::string t = table_text::Trim(std::get<std::string>(v));
    if (t.empty()) {
      *out = Variant();
      return true;
    }
    // Digits only: the text "1.5" is refused, although the float 1.5 is accepted and rounded to 2.
    if (!ParseInt(t, &n)) return false;
  }
  // One range test serves integers, floats, booleans and texts alike. *out is written only after
  // it, so a refusal leaves the caller's value unchanged.
  if (n < lo || n > hi) return false;
  *out = n;
  return true;
}

// ---- Float -------------------------------------------------------------------------

std::string TFloatField::FormatValue(const Variant& v) const {
  if (const double* d = std::get_if<double>(&v)) return FormatFloat(*d);
  return ToText(v);
}

bool TFloatField::TryConvertValue(const Variant& v, Variant* out) const {
  if (std::holds_alternative<std::monostate>(v)) {
    *out = v;
    return true;
  }
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    *out = static_cast<double>(*i);
    return true;
  }
  if (const double* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return false;
    *out = *d;
    return true;
  }
  // Must come before the std::get below, which would throw on a boolean.
  if (std::holds_alternative<bool>(v)) return false;
  std::string t = table_text::Trim(std::get<std::string>(v));
  if (t.empty()) {
    *out = Variant();
    return true;
  }
  double d = 0;
  // ParseFloat also refuses text beyond a double's range, such as "1e400".
  if (!ParseFloat(t, &d)) return false;
  *out = d;
  return true;
}

// ---- Boolean -------------------------------------------------------------------------

std::string TBooleanField::FormatValue(const Variant& v) const {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  return ToText(v);
}

bool TBooleanField::TryConvertValue(const Variant& v, Variant* out) const {
  if (std::holds_alternative<std::monostate>(v)) {
    *out = v;
    return true;
  }
  if (const bool* b = std::get_if<bool>(&v)) {
    *out = *b;
    return true;
  }
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    *out = *i != 0;
    return true;
  }
  if (const double* d = std::get_if<double>(&v)) {
    // NaN compares unequal to 0, so without this test it would be stored as True. Infinity does
    // convert, to True.
    if (std::isnan(*d)) return false;
    *out = *d != 0;
    return true;
  }
  std::string t = table_text::Trim(std::get<std::string>(v));
  if (t.empty()) {
    *out = Variant();
    return true;
  }
  // Only these two words are accepted as text: "1" is refused, although the integer 1 converts to
  // True.
  if (SameText(t, "true")) {
    *out = true;
    return true;
  }
  if (SameText(t, "false")) {
    *out = false;
    return true;
  }
  return false;
}

// ---- Date and time -----------------------------------------------------------------------

// The engine's texts and range, so that every value the field takes can be written
// to a packet and read back.
std::string TDateTimeField::FormatValue(const Variant& v) const {
  const int64_t* i = std::get_if<int64_t>(&v);
  if (!i) return ToText(v);
  std::string out;
  switch (DataType()) {
    case TFieldType::ftDate:
      // A count outside the engine's range is shown as a plain number and never reaches the date
      // routines. The time and date-time cases do the same.
      if (*i < codec::kMinDay || *i > codec::kMaxDay) return ToText(v);
      codec::AppendDate(&out, *i);
      break;
    case TFieldType::ftTime:
      if (*i < 0 || *i >= codec::kMsPerDay) return ToText(v);
      codec::AppendTimeSeconds(&out, *i);
      break;
    default: {
      if (*i < codec::kMinDateTime || *i > codec::kMaxDateTime) return ToText(v);
      int64_t days, ms;
      // Splits the count into whole days and the milliseconds within the day: 90061000 gives day 1
      // and 3661000 ms, shown as "1970-01-02 01:01:01".
      codec::SplitDateTime(*i, &days, &ms);
      codec::AppendDate(&out, days);
      out.push_back(' ');
      codec::AppendTimeSeconds(&out, ms);
    }
  }
  return out;
}

bool TDateTimeField::TryConvertValue(const Variant& v, Variant* out) const {
  if (std::holds_alternative<std::monostate>(v)) {
    *out = v;
    return true;
  }
  int64_t n = 0;
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    n = *i;
  } else if (const double* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d) || *d < -9.2e18 || *d > 9.2e18) return false;
    n = std::llround(*d);
  } else if (std::holds_alternative<bool>(v)) {
    return false;
  } else {
    std::string t = table_text::Trim(std::get<std::string>(v));
    if (t.empty()) {
      *out = Variant();
      return true;
    }
    // The field's type picks the parser and also the unit of n: days for ftDate, milliseconds for
    // the other two. The same 1 is 1970-01-02 in a date field but one millisecond past midnight in
    // a time field.
    bool ok = DataType() == TFieldType::ftDate   ? codec::ParseDate(t, &n)
              : DataType() == TFieldType::ftTime ? codec::ParseTimeText(t, &n)
                                                 : codec::ParseDateTimeText(t, &n);
    if (!ok) return false;
  }
  int64_t lo = codec::kMinDateTime, hi = codec::kMaxDateTime;
  if (DataType() == TFieldType::ftDate) {
    lo = codec::kMinDay;
    hi = codec::kMaxDay;
  } else if (DataType() == TFieldType::ftTime) {
    lo = 0;
    hi = codec::kMsPerDay - 1;
  }
  // Parsed texts pass this test as well as numbers. The limits equal those in FormatValue, so an
  // accepted value is never shown there as a bare number. For ftTime, 86399999 is the last value
  // taken and 86400000 is refused.
  if (n < lo || n > hi) return false;
  *out = n;
  return true;
}
