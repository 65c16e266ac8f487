// TClientDataSet: the kept packet, opening from it through the engine, closing into
// it, and loading and saving table files.
#include "table/ClientDataSet.h"

#include <charconv>
#include <unordered_map>
#include <unordered_set>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "engine/Values.h"
#include "engine/Engine.h"
#include "table/SafeFile.h"
#include "table/Text.h"

using table_text::SameText;

namespace {

// Hands the heap's free pages back to the system. A table's rows and a load's
// buffers are many blocks that, once freed, glibc keeps for the process: reopening
// a large file again and again would hold several tables' worth of resident memory.
void ReturnFreeMemory() noexcept {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

std::optional<bool> BoolParam(const engine::Store& store, std::string_view name) {
  std::optional<engine::Value> v = store.TableParam(name);
  if (v)
    if (const bool* b = std::get_if<bool>(&*v)) return *b;
  return std::nullopt;
}

bool ParseBool(const std::string& s, bool* out) {
  if (SameText(s, "true")) {
    *out = true;
    return true;
  }
  if (SameText(s, "false")) {
    *out = false;
    return true;
  }
  return false;
}

std::string LowerAscii(std::string s) {
  for (char& c : s) c = engine::AsciiLower(c);
  return s;
}

// The extension of the name's last part, from its last full stop ("" when none).
std::string Extension(const std::string& name) {
  size_t slash = name.find_last_of('/');
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return name.substr(dot);
}

// Hands the engine's progress reports of a load or a write on to the table's
// observer.
class ProgressRelay final : public engine::Progress {
 public:
  explicit ProgressRelay(const TProgressEvent& to, std::function<bool()> cancelled = {})
      : to_(to), cancelled_(std::move(cancelled)) {}
  void Step(uint64_t done, uint64_t total) noexcept override {
    if (to_) to_(done, total);
  }
  bool Cancelled() noexcept override { return cancelled_ && cancelled_(); }

 private:
  const TProgressEvent& to_;
  std::function<bool()> cancelled_;
};

[[noreturn]] void OpenError(const std::string& full, int err) {
  throw EFOpenError("Cannot open file \"" + full + "\". " + safefile::SystemText(err));
}

[[noreturn]] void CreateError(const std::string& full, int err) {
  throw EFCreateError("Cannot create file \"" + full + "\". " + safefile::SystemText(err));
}

}  // namespace

void ApplyFieldProps(TField* field, const std::string& props) {
  // Split at unescaped ";", undoing "\;" and "\\".
  std::vector<std::string> entries(1);
  for (size_t i = 0; i < props.size(); ++i) {
    char c = props[i];
    if (c == '\\' && i + 1 < props.size() && (props[i + 1] == ';' || props[i + 1] == '\\')) {
      entries.back() += props[++i];
    } else if (c == ';') {
      entries.emplace_back();
    } else {
      entries.back() += c;
    }
  }
  for (const std::string& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string key = table_text::Trim(std::string_view(e).substr(0, eq));
    std::string value = table_text::Trim(std::string_view(e).substr(eq + 1));
    bool b = false;
    if (SameText(key, "DisplayLabel")) {
      field->display_label_ = value;
    } else if (SameText(key, "DisplayWidth")) {
      int w = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), w);
      if (r.ec == std::errc() && r.ptr == value.data() + value.size() && w >= 0) field->display_width_ = w;
    } else if (SameText(key, "Visible")) {
      if (ParseBool(value, &b)) field->visible_ = b;
    } else if (SameText(key, "ReadOnly")) {
      if (ParseBool(value, &b)) field->read_only_ = b;
    } else if (SameText(key, "Required")) {
      if (ParseBool(value, &b)) field->required_ = b;
    }
  }
}

TClientDataSet::TClientDataSet(std::string name) : TDataSet(std::move(name)) {}

TClientDataSet::~TClientDataSet() {
  // Dropped without writing anything anywhere.
  CloseCursor();
  DestroyFields();
  ReleaseStore();
}

bool TClientDataSet::CanModify() const { return TDataSet::CanModify() && !data_read_only_; }

bool TClientDataSet::HasStorage() const { return owned_store_ != nullptr; }

void TClientDataSet::ReleaseStore() {
  SetStore(nullptr);
  owned_store_.reset();
}

void TClientDataSet::SetStoreOptions(const engine::StoreOptions& options) {
  store_options_ = std::make_unique<engine::StoreOptions>(options);
}

void TClientDataSet::InternalOpen() {
  if (!kept_) Error("Missing data provider or data packet");
  try {
    std::unique_ptr<engine::Store> store;
    // The engine reads the kept bytes where they are: an XML packet it needs whole
    // is parsed in place rather than copied, and its bytes are spent whatever the
    // outcome (only a load from a file hands it such a packet, and a failed load
    // puts the earlier kept packet back). Any other packet it leaves kept.
    Phase(TProgressPhase::ppReadRecords);
    Progress(0, kept_->size());
    ProgressRelay relay(on_progress_, [this] { return CancelAsked(); });
    engine::Status s = engine::Store::Load(std::move(*kept_), &store, &relay,
                                            store_options_ ? *store_options_ : engine::StoreOptions());
    if (kept_->empty()) kept_.reset();
    if (!s.ok()) ThrowEngineError(s);
    // A file's bytes are done with once read: should the open fail from here on, the
    // load puts back the contents they replaced, not them. Given back now, their
    // memory serves the index switch below instead of memory the system must make.
    if (loading_) kept_.reset();
    owned_store_ = std::move(store);
    SetStore(owned_store_.get());
    disable_edits_ = BoolParam(*owned_store_, "DISABLE_EDITS").value_or(false);
    disable_inserts_ = BoolParam(*owned_store_, "DISABLE_INSERTS").value_or(false);
    disable_deletes_ = BoolParam(*owned_store_, "DISABLE_DELETES").value_or(false);
    data_read_only_ = owned_store_->ReadOnly();
    BuildFieldDefs();
    CreateFields();
    ApplyFieldParams();
    // Sorting a large table takes a while of its own: reported, and a cancel is
    // heard in it too.
    Phase(TProgressPhase::ppOrderRecords);
    owned_store_->SetIndexProgress(&relay);
    struct Unset {
      engine::Store* store;
      ~Unset() { store->SetIndexProgress(nullptr); }
    } unset{owned_store_.get()};
    SelectIndex();
  } catch (...) {
    DestroyFields();
    ReleaseStore();
    ReturnFreeMemory();
    throw;
  }
  kept_.reset();
  // What the load needed for a while (the file's bytes, the parser's) goes back.
  ReturnFreeMemory();
}

void TClientDataSet::InternalClose() {
  std::unique_ptr<engine::Store> store = std::move(owned_store_);
  SetStore(nullptr);
  if (!store) return;
  std::string packet;
  engine::Status s = store->Write(engine::PacketForm::kBinary, &packet);
  store.reset();
  ReturnFreeMemory();
  if (!s.ok()) ThrowEngineError(s);
  kept_ = std::move(packet);
}

void TClientDataSet::BuildFieldDefs() {
  TFieldDefs& defs = FieldDefs();
  defs.Clear();
  const std::vector<engine::FieldDesc>& fields = owned_store_->Fields();
  // A name is taken when SameText finds it among the definitions made so far, that
  // is when the two agree after full Unicode case folding; so the taken names are
  // kept folded in a set. For each folded name, the last number given to it: every
  // number up to it is taken, and stays taken (names are only added), so the next
  // free one is looked for above it. Each field costs a few lookups, not a walk
  // over every definition for every number tried.
  std::unordered_set<std::string> taken;
  std::unordered_map<std::string, int> last_number;
  for (size_t i = 0; i < fields.size(); ++i) {
    const engine::FieldDesc& d = fields[i];
    if (d.attrs & engine::kLink) continue;
    TFieldType type;
    switch (d.type) {
      case engine::FieldType::kString: type = TFieldType::ftString; break;
      case engine::FieldType::kInt8:
      case engine::FieldType::kInt16: type = TFieldType::ftSmallint; break;
      case engine::FieldType::kInt32:
        type = (d.attrs & engine::kAutoInc) ? TFieldType::ftAutoInc : TFieldType::ftInteger;
        break;
      case engine::FieldType::kInt64: type = TFieldType::ftLargeint; break;
      case engine::FieldType::kFloat64: type = TFieldType::ftFloat; break;
      case engine::FieldType::kBoolean: type = TFieldType::ftBoolean; break;
      case engine::FieldType::kDate: type = TFieldType::ftDate; break;
      case engine::FieldType::kTime: type = TFieldType::ftTime; break;
      case engine::FieldType::kDateTime: type = TFieldType::ftDateTime; break;
      default: continue;  // no field class (bytes)
    }
    std::string name = d.name;
    std::string key = table_text::FoldName(name);
    if (taken.count(key)) {
      // Folding maps each character alone, so the candidate "%s_%d" folds to the
      // folded name with the same suffix.
      int& n = last_number[key];
      std::string candidate;
      do candidate = key + "_" + std::to_string(++n);
      while (taken.count(candidate));
      name = d.name + "_" + std::to_string(n);
      key = std::move(candidate);
    }
    taken.insert(std::move(key));
    unsigned attrs = 0;
    if (d.attrs & engine::kReadOnly) attrs |= faReadonly;
    if (d.attrs & engine::kRequired) attrs |= faRequired;
    if (d.attrs & engine::kHidden) attrs |= faHiddenCol;
    if ((d.attrs & engine::kFixed) && type == TFieldType::ftString) attrs |= faFixed;
    int size = type == TFieldType::ftString ? static_cast<int>(d.size) : 0;
    TFieldDef& def = defs.Add(std::move(name), type, size, attrs);
    def.FieldNo = static_cast<int>(i) + 1;
  }
}

void TClientDataSet::ApplyFieldParams() {
  for (const engine::Param& p : owned_store_->Params()) {
    if (p.field < 0) continue;
    TField* field = nullptr;
    for (int i = 0; i < Fields().Count() && !field; ++i)
      if (Fields()[i]->FieldNo() == p.field + 1) field = Fields()[i];
    if (!field) continue;
    if (p.name == "ORIGIN") {
      if (const std::string* s = std::get_if<std::string>(&p.value)) field->SetOrigin(*s);
    } else if (p.name == "PROVFLAGS") {
      if (const int64_t* v = std::get_if<int64_t>(&p.value)) field->SetProviderFlags(*v);
    } else if (p.name == "FIELDPROPS") {
      if (const std::string* s = std::get_if<std::string>(&p.value)) ApplyFieldProps(field, *s);
    }
  }
}

void TClientDataSet::SelectIndex() {
  engine::Status s = owned_store_->SwitchIndex(IndexName());
  if (s.ok()) return;
  if (!s.IsNoSuchIndex() || IndexName().empty()) ThrowEngineError(s);
  const TIndexDef* def = IndexDefs().Find(IndexName());
  if (!def) Error("Index '" + IndexName() + "' not found");
  engine::IndexDesc index;
  index.name = table_text::CutText(def->Name, static_cast<int>(engine::kMaxIndexNameChars));
  index.unique = (def->Options & ixUnique) != 0;
  for (const std::string& name : table_text::SplitNames(def->Fields)) {
    if (index.fields.size() == engine::kMaxIndexFields) break;
    const TFieldDef* fd = FieldDefs().Find(name);
    if (!fd) Error("Field '" + name + "' not found");
    engine::IndexField f;
    f.field = fd->FieldNo - 1;
    f.descending = (def->Options & ixDescending) != 0;
    f.case_insensitive = (def->Options & ixCaseInsensitive) != 0;
    index.fields.push_back(f);
  }
  engine::Status c = owned_store_->CreateIndex(index);
  if (!c.ok()) ThrowEngineError(c);
}

void TClientDataSet::LoadFromFile(const std::string& file_name) {
  const std::string name = file_name.empty() ? file_name_ : file_name;
  Close();
  std::string full = safefile::FullPath(name);
  std::string bytes;
  bool no_memory = false;
  struct Loading {
    bool* flag;
    ~Loading() { *flag = false; }
  } loading{&loading_};
  loading_ = true;
  Phase(TProgressPhase::ppReadFile);
  int err = safefile::ReadFile(name.empty() ? full : name, &bytes, &no_memory, on_progress_,
                               [this] { return CancelAsked(); });
  if (err == ECANCELED) throw EAbort("Operation aborted");
  if (err) OpenError(full, err);
  // The earlier contents stay kept when the bytes cannot be held.
  if (no_memory) throw EVariantArrayCreateError("Error creating variant or safe array");
  if (bytes.empty()) {
    loading_ = false;  // the earlier packet is opened: it has no copy to come back to
    Open();
    return;
  }
  // The rest of the load must fit in what the process may still take: the bytes,
  // read, are held already (as is the earlier contents' packet, kept below). Else
  // it is refused here, before the rows take memory the kernel would end the
  // process for; as memory grows during the load, each large block is asked for.
  const uint64_t peak = engine::LoadPeakEstimate(bytes.size());
  const uint64_t rest = peak - std::min<uint64_t>(peak, bytes.size()) + engine::kMemoryReserve;
  if (engine::ProcessMemoryRoom() < rest) {
    bytes.clear();
    bytes.shrink_to_fit();
    ReturnFreeMemory();
    throw EVariantArrayCreateError("Error creating variant or safe array");
  }
  // A file whose packet does not open leaves the earlier contents kept.
  std::optional<std::string> earlier = std::move(kept_);
  kept_ = std::move(bytes);
  try {
    Open();
  } catch (const std::bad_alloc&) {
    // Memory ran short as the rows grew: the out-of-memory refusal of any load.
    kept_ = std::move(earlier);
    ReturnFreeMemory();
    throw EVariantArrayCreateError("Error creating variant or safe array");
  } catch (...) {
    kept_ = std::move(earlier);
    throw;
  }
  // The earlier contents, kept until the new ones opened, go back too.
  earlier.reset();
  ReturnFreeMemory();
}

void TClientDataSet::SaveToFile(const std::string& file_name, int format) {
  if (!Active()) return;
  const std::string name = file_name.empty() ? file_name_ : file_name;
  std::string full = safefile::FullPath(name);
  safefile::Writer writer;
  if (int err = writer.Begin(name.empty() ? full : name)) CreateError(full, err);
  engine::PacketForm form = engine::PacketForm::kBinary;
  if (format == 1 || (format != 2 && LowerAscii(Extension(name)) == ".xml"))
    form = engine::PacketForm::kXml;
  else if (format == 2)
    form = engine::PacketForm::kXmlAscii;
  CheckBrowseMode();  // a failing post leaves the target untouched
  // The packet goes to the temporary file piece by piece as the engine writes it.
  struct Sink final : engine::PacketSink {
    safefile::Writer* writer;
    int err = 0;
    bool Append(std::string_view bytes) override {
      err = writer->Append(bytes);
      return err == 0;
    }
  } sink;
  sink.writer = &writer;
  // The engine tells the rows written of the row count.
  Phase(TProgressPhase::ppWriteFile);
  ProgressRelay relay(on_progress_);
  engine::Status s = EngineStore()->WriteTo(form, &sink, &relay);
  if (!s.ok()) ThrowSaveError(s, full, sink.err);
  if (int err = writer.Commit()) CreateError(full, err);
}
