// Field definitions, index definitions, field objects and their value conversions.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/Codec.h"
#include "table/DB.h"
#include "table/Text.h"

using table_text::SameText;

namespace {

[[noreturn]] void ListIndexError(int i) {
  throw EListError("List index out of bounds (" + std::to_string(i) + ")");
}

std::string FormatFloat(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Text of any value, as the generic conversion to text gives it.
std::string ToText(const Variant& v) {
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
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseFloat(std::string_view s, double* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(*out);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Fixed-width decimal digits at s[pos..pos+n).
bool Digits(std::string_view s, size_t pos, size_t n, unsigned* out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  *out = v;
  return true;
}

// "YYYY-MM-DD" → days.
bool ParseDate(std::string_view s, int64_t* days) {
  unsigned y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!Digits(s, 0, 4, &y) || !Digits(s, 5, 2, &m) || !Digits(s, 8, 2, &d)) return false;
  if (m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
  *days = engine::codec::DaysFromCivil(y, m, d);
  return true;
}

// "HH:MM", "HH:MM:SS" or "HH:MM:SS.mmm" → milliseconds since midnight.
bool ParseTime(std::string_view s, int64_t* ms) {
  unsigned h, mi, sec = 0, milli = 0;
  if (s.size() < 5 || s[2] != ':' || !Digits(s, 0, 2, &h) || !Digits(s, 3, 2, &mi)) return false;
  if (s.size() > 5) {
    if (s.size() < 8 || s[5] != ':' || !Digits(s, 6, 2, &sec)) return false;
    if (s.size() > 8) {
      if (s.size() != 12 || s[8] != '.' || !Digits(s, 9, 3, &milli)) return false;
    }
  }
  if (h > 23 || mi > 59 || sec > 59) return false;
  *ms = ((static_cast<int64_t>(h) * 60 + mi) * 60 + sec) * 1000 + milli;
  return true;
}

constexpr int64_t kMsPerDay = 86400000;

std::string FormatDate(int64_t days) {
  int64_t y;
  unsigned m, d;
  engine::codec::CivilFromDays(days, &y, &m, &d);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

std::string FormatTime(int64_t ms) {
  int64_t s = ms / 1000;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// ---- Definitions ----------------------------------------------------------------

const TFieldDef& TFieldDefs::operator[](int i) const {
  if (i < 0 || i >= Count()) ListIndexError(i);
  return defs_[static_cast<size_t>(i)];
}

TFieldDef& TFieldDefs::Add(std::string name, TFieldType type, int size, unsigned attributes) {
  TFieldDef d;
  d.Name = std::move(name);
  d.DataType = type;
  d.Size = size;
  d.Attributes = attributes;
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
      name_(def.Name),
      type_(def.DataType),
      size_(def.Size),
      field_no_(def.FieldNo),
      read_only_((def.Attributes & faReadonly) != 0),
      required_((def.Attributes & faRequired) != 0) {}

void TField::SetDisplayLabel(const std::string& label) {
  if (label == display_label_) return;
  display_label_ = label;
  dataset_->Notify(TDataEvent::deLayoutChanged);
}

int TField::DisplayWidth() const { return display_width_ > 0 ? display_width_ : DefaultDisplayWidth(); }

void TField::SetDisplayWidth(int width) {
  if (width == display_width_) return;
  display_width_ = width;
  dataset_->Notify(TDataEvent::deLayoutChanged);
}

void TField::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  dataset_->Notify(TDataEvent::deLayoutChanged);
}

int TField::Index() const { return dataset_->fields_.IndexOf(this); }

void TField::SetIndex(int index) {
  std::vector<TField*>& order = dataset_->fields_.order_;
  int from = Index();
  if (from < 0 || order.empty()) return;
  int last = static_cast<int>(order.size()) - 1;
  int to = index < 0 ? 0 : (index > last ? last : index);
  if (to == from) return;
  order.erase(order.begin() + from);
  order.insert(order.begin() + to, this);
  dataset_->Notify(TDataEvent::deLayoutChanged);
}

bool TField::IsNull() const {
  Variant v;
  return !dataset_->CurrentValue(this, &v) || std::holds_alternative<std::monostate>(v);
}

Variant TField::AsVariant() const {
  Variant v;
  dataset_->CurrentValue(this, &v);
  return v;
}

std::string TField::AsString() const { return FormatValue(AsVariant()); }

std::string TField::DisplayText() const { return FormatValue(AsVariant()); }

std::string TField::DisplayTextAt(int row) const { return dataset_->DisplayTextAt(row, this); }

void TField::SetAsVariant(const Variant& value) {
  // A read-only field is refused before its value is looked at.
  if (read_only_) {
    dataset_->CheckEditing();
    throw EDatabaseError("Field '" + DisplayName() + "' cannot be modified");
  }
  Variant v = ConvertValue(value);
  dataset_->SetFieldValue(this, std::move(v));
}

std::string TField::FormatValue(const Variant& v) const { return ToText(v); }

std::string TField::TextOf(const Variant& v) { return ToText(v); }

Variant TField::ConvertValue(const Variant& v) const { return v; }

void TField::InvalidValue() const {
  throw EDatabaseError("Invalid value for field '" + DisplayName() + "'");
}

// ---- String ----------------------------------------------------------------------

std::string TStringField::FormatValue(const Variant& v) const { return ToText(v); }

Variant TStringField::ConvertValue(const Variant& v) const {
  if (std::holds_alternative<std::monostate>(v)) return v;
  return table_text::CutText(ToText(v), Size() > 0 ? Size() : -1);
}

// ---- Integer -----------------------------------------------------------------------

std::string TIntegerField::FormatValue(const Variant& v) const {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return ToText(v);
}

Variant TIntegerField::ConvertValue(const Variant& v) const {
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
  int64_t out = 0;
  if (std::holds_alternative<std::monostate>(v)) return v;
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    out = *i;
  } else if (const double* d = std::get_if<double>(&v)) {
    // Whole numbers only inside the range that an int64 can hold exactly.
    if (!std::isfinite(*d) || *d < -9.2e18 || *d > 9.2e18) InvalidValue();
    out = std::llround(*d);
  } else if (const bool* b = std::get_if<bool>(&v)) {
    out = *b ? 1 : 0;
  } else {
    std::string t = table_text::Trim(std::get<std::string>(v));
    if (t.empty()) return Variant();
    if (!ParseInt(t, &out)) InvalidValue();
  }
  if (out < lo || out > hi) InvalidValue();
  return out;
}

// ---- Float -------------------------------------------------------------------------

std::string TFloatField::FormatValue(const Variant& v) const {
  if (const double* d = std::get_if<double>(&v)) return FormatFloat(*d);
  return ToText(v);
}

Variant TFloatField::ConvertValue(const Variant& v) const {
  if (std::holds_alternative<std::monostate>(v)) return v;
  if (const int64_t* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const double* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) InvalidValue();
    return *d;
  }
  if (std::holds_alternative<bool>(v)) InvalidValue();
  std::string t = table_text::Trim(std::get<std::string>(v));
  if (t.empty()) return Variant();
  double d = 0;
  if (!ParseFloat(t, &d)) InvalidValue();
  return d;
}

// ---- Boolean -------------------------------------------------------------------------

std::string TBooleanField::FormatValue(const Variant& v) const {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  return ToText(v);
}

Variant TBooleanField::ConvertValue(const Variant& v) const {
  if (std::holds_alternative<std::monostate>(v)) return v;
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i != 0;
  if (const double* d = std::get_if<double>(&v)) {
    if (std::isnan(*d)) InvalidValue();
    return *d != 0;
  }
  std::string t = table_text::Trim(std::get<std::string>(v));
  if (t.empty()) return Variant();
  if (SameText(t, "true")) return true;
  if (SameText(t, "false")) return false;
  InvalidValue();
}

// ---- Date and time -----------------------------------------------------------------------

std::string TDateTimeField::FormatValue(const Variant& v) const {
  const int64_t* i = std::get_if<int64_t>(&v);
  if (!i) return ToText(v);
  switch (DataType()) {
    case TFieldType::ftDate: return FormatDate(*i);
    case TFieldType::ftTime: return FormatTime(*i);
    default: {
      int64_t days = FloorDiv(*i, kMsPerDay);
      return FormatDate(days) + " " + FormatTime(*i - days * kMsPerDay);
    }
  }
}

Variant TDateTimeField::ConvertValue(const Variant& v) const {
  if (std::holds_alternative<std::monostate>(v)) return v;
  int64_t out = 0;
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    out = *i;
  } else if (const double* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d) || *d < -9.2e18 || *d > 9.2e18) InvalidValue();
    out = std::llround(*d);
  } else if (std::holds_alternative<bool>(v)) {
    InvalidValue();
  } else {
    std::string t = table_text::Trim(std::get<std::string>(v));
    if (t.empty()) return Variant();
    switch (DataType()) {
      case TFieldType::ftDate:
        if (!ParseDate(t, &out)) InvalidValue();
        break;
      case TFieldType::ftTime:
        if (!ParseTime(t, &out)) InvalidValue();
        break;
      default: {
        int64_t days = 0, ms = 0;
        if (!ParseDate(std::string_view(t).substr(0, 10), &days)) InvalidValue();
        if (t.size() > 10) {
          if ((t[10] != ' ' && t[10] != 'T') || !ParseTime(std::string_view(t).substr(11), &ms))
            InvalidValue();
        }
        out = days * kMsPerDay + ms;
      }
    }
  }
  if (DataType() == TFieldType::ftTime && (out < 0 || out >= kMsPerDay)) InvalidValue();
  return out;
}
