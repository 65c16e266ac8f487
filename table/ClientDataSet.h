// The in-memory dataset over the dataset engine: the kept packet, opening and
// closing, loading from and saving to table files.
//
// The engine is reached only when the table opens (never at construction).
// The table owns its engine store while open and its kept packet while closed.
// Thread-safety: none (see DataSet.h).
//
// Opening (Open, SetActive(true), LoadFromFile) reads the kept packet through the
// engine and fails with: the table's "Missing data provider or data packet" when
// none is kept; EDBClient with the engine's text for a packet it cannot read; the
// table's "Index '%s' not found" or "Field '%s' not found" when IndexName() names
// no index of the packet and no usable index definition. A failed open leaves the
// table closed with its packet still kept. Closing writes the rows back into the
// kept packet; EDBClient if the engine cannot write them (the table is closed all
// the same, and keeps no packet).
//
// Per-field packet parameters applied at every open:
//   "ORIGIN"     (text)     -> TField::Origin()
//   "PROVFLAGS"  (integer)  -> TField::ProviderFlags()
//   "FIELDPROPS" (text)     stored properties of the field object, as
//                "Key=Value" entries separated by ";", for example
//                "DisplayLabel=Full name;DisplayWidth=30;Visible=false".
//                Keys (letter case ignored): DisplayLabel, DisplayWidth (whole
//                number >= 0), Visible, ReadOnly, Required (true/false). Blanks
//                around keys and values are removed; "\;" stands for ";" and
//                "\\" for "\" inside a value. Unknown keys and unreadable values
//                are ignored.
// A parameter of another type than the one shown is ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "table/DataSet.h"

namespace engine {
class Store;
struct StoreOptions;
}

// Told how far a long operation of a table has come: `done` of `total` units of the
// step under way (total 0: not known in advance). A new step starts again from 0.
// Called on the thread doing the work, from inside the operation; must not throw,
// and must not change the table that reports (reading it, as a repaint does, is
// allowed).
using TProgressEvent = std::function<void(uint64_t done, uint64_t total)>;

// The steps of a long operation, told as each begins (before its first progress
// report).
enum class TProgressPhase {
  ppReadFile,      // LoadFromFile: the file's bytes read
  ppReadRecords,   // opening: the engine reads the records from the packet
  ppOrderRecords,  // opening: the records put in the index's order
  ppWriteFile,     // SaveToFile
};
using TPhaseEvent = std::function<void(TProgressPhase phase)>;
// Asked often while LoadFromFile works; true abandons the load. Called on the
// thread doing the work, must not throw.
using TCancelQuery = std::function<bool()>;

class TClientDataSet : public TDataSet {
 public:
  explicit TClientDataSet(std::string name);
  ~TClientDataSet() override;

  // Closes the table, reads the whole file as the kept packet, opens the table.
  // An empty name stands for FileName(). An empty file opens the packet kept before.
  // Errors: EFOpenError "Cannot open file "%s". %s" when the file cannot be read;
  // EVariantArrayCreateError when its bytes cannot be held; the errors of opening
  // (above). Each leaves the table closed with the earlier contents kept.
  void LoadFromFile(const std::string& file_name);
  // Writes the whole table to the file as one packet: format 0 binary (XML when the
  // name ends in ".xml"), 1 XML in UTF-8 with characters as they are, 2 XML in pure
  // ASCII with other characters as character references. Does nothing while closed.
  // Finishes a pending record first (CheckBrowseMode, with its errors).
  // Errors: EFCreateError "Cannot create file "%s". %s" when the file cannot be
  // written; EDBClient when the engine cannot write the packet. The target is
  // replaced whole or not at all: on any error it stays as it was.
  void SaveToFile(const std::string& file_name, int format);

  // The observer of long operations (none by default). Reported steps:
  //   LoadFromFile: the file's bytes read of its size, once before the read and
  //                 after each piece of up to 1 MiB;
  //   opening (also from LoadFromFile): 0 of the kept packet's bytes, as the
  //                 engine starts reading the packet;
  //   SaveToFile:   the bytes written so far of an unknown total, after each piece
  //                 the engine hands over.
  void SetOnProgress(TProgressEvent on_progress) { on_progress_ = std::move(on_progress); }
  // The ordering step (opening) reports units of the reorder done of an estimate,
  // moving up to its total as the records are sorted.
  // The observer told as each step begins (none by default).
  void SetOnPhase(TPhaseEvent on_phase) { on_phase_ = std::move(on_phase); }
  // The query asked during LoadFromFile (none by default): between the file's
  // pieces, and while the engine reads the records and orders them, at least every
  // few milliseconds of work. True abandons the load: EAbort "Operation aborted",
  // and the table is left as a refused file leaves it (closed, the earlier contents
  // kept). Not asked by Open alone or by SaveToFile, which go to their end.
  void SetOnCancelQuery(TCancelQuery cancelled) { cancelled_ = std::move(cancelled); }

  // How the engine loads and keeps the table's rows (engine::StoreOptions): the
  // defaults suit the program; for tests and tuning. Taken by the next open.
  void SetStoreOptions(const engine::StoreOptions& options);

  const std::string& FileName() const { return file_name_; }
  void SetFileName(const std::string& name) { file_name_ = name; }

  // Whether a closed table keeps a packet to open from.
  bool HasKeptPacket() const { return kept_.has_value(); }

  bool CanModify() const override;

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  bool HasStorage() const override;
  bool InsertsAllowed() const override { return !disable_inserts_; }
  bool EditsAllowed() const override { return !disable_edits_; }
  bool DeletesAllowed() const override { return !disable_deletes_; }

 private:
  void BuildFieldDefs();
  void ApplyFieldParams();
  void SelectIndex();
  void ReleaseStore();

  void Progress(uint64_t done, uint64_t total) const {
    if (on_progress_) on_progress_(done, total);
  }
  void Phase(TProgressPhase phase) const {
    if (on_phase_) on_phase_(phase);
  }
  bool CancelAsked() const { return loading_ && cancelled_ && cancelled_(); }

  std::string file_name_;
  TProgressEvent on_progress_;
  TPhaseEvent on_phase_;
  TCancelQuery cancelled_;
  bool loading_ = false;  // inside LoadFromFile: a cancel leaves the earlier contents kept
  std::optional<std::string> kept_;
  std::unique_ptr<engine::Store> owned_store_;
  std::unique_ptr<engine::StoreOptions> store_options_;  // null: the defaults
  bool disable_inserts_ = false, disable_edits_ = false, disable_deletes_ = false;
  bool data_read_only_ = false;
};

// Applies a "FIELDPROPS" text (above) to a field object, without notifications.
void ApplyFieldProps(TField* field, const std::string& props);
