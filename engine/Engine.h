// The dataset engine: an in-memory table of typed rows, kept in the order of one
// active index, filled from and written to data packets (binary and two XML forms).
//
// Nothing here knows of Qt or of the table component above it. Text is UTF-8;
// a string field's size counts characters (code points), never bytes.
// Every failure is a Status with a text of its own; nothing here throws except
// std::bad_alloc.
//
// Threads: a Store, and everything it hands out, is used by one thread at a time
// (the caller's); it is not safe to call it from two threads at once. Some of its
// work (a large load, a large index switch, a large write to a sink) runs partly
// on a second thread of its own while the call lasts; that thread is joined
// before the call returns, and it never calls a Progress or a PacketSink: they are
// called on the calling thread only. Different stores may be used on different
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace engine {

// ---- Status -------------------------------------------------------------------

class Status {
 public:
  enum class Code : uint8_t {
    kOk,
    kBadPacket,    // the bytes are not a packet we can read (the text says why)
    kNoSuchIndex,  // SwitchIndex: no index of that name
    kRefused,      // a value, record or deletion the engine will not take
    kInvalidArgument,
    kTooLarge,     // Load: the rows would not fit in memory (RowMemoryLimit below)
    kCancelled,    // the Progress asked for the work to stop (Progress::Cancelled)
    kWriteFailed,  // WriteTo: the sink stopped the write (its own error says why)
  };
  Status() = default;
  static Status OK() { return Status(); }
  static Status BadPacket(std::string msg) { return Status(Code::kBadPacket, std::move(msg)); }
  static Status NoSuchIndex(std::string msg) { return Status(Code::kNoSuchIndex, std::move(msg)); }
  static Status Refused(std::string msg) { return Status(Code::kRefused, std::move(msg)); }
  static Status InvalidArgument(std::string msg) {
    return Status(Code::kInvalidArgument, std::move(msg));
  }
  static Status TooLarge(std::string msg) { return Status(Code::kTooLarge, std::move(msg)); }
  static Status Cancelled() { return Status(Code::kCancelled, "cancelled"); }
  static Status WriteFailed(std::string msg) { return Status(Code::kWriteFailed, std::move(msg)); }
  bool ok() const { return code_ == Code::kOk; }
  bool IsBadPacket() const { return code_ == Code::kBadPacket; }
  bool IsNoSuchIndex() const { return code_ == Code::kNoSuchIndex; }
  bool IsRefused() const { return code_ == Code::kRefused; }
  bool IsInvalidArgument() const { return code_ == Code::kInvalidArgument; }
  bool IsTooLarge() const { return code_ == Code::kTooLarge; }
  bool IsCancelled() const { return code_ == Code::kCancelled; }
  bool IsWriteFailed() const { return code_ == Code::kWriteFailed; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(Code c, std::string m) : code_(c), message_(std::move(m)) {}
  Code code_ = Code::kOk;
  std::string message_;
};

// ---- Limits ------------------------------------------------------------------------

// What a packet or a caller may describe; the readers, the store and the table
// all check against these.
inline constexpr size_t kMaxFields = 1024;
inline constexpr size_t kMaxNameBytes = 255;      // field and parameter names
inline constexpr size_t kMaxIndexNameChars = 31;
inline constexpr size_t kMaxIndexes = 64;
inline constexpr size_t kMaxIndexFields = 16;
inline constexpr size_t kMaxParams = 4096;
inline constexpr size_t kMaxParamTextBytes = 65536;
inline constexpr uint32_t kMaxStringSize = 8192;  // characters
inline constexpr size_t kMaxBytesValue = 1u << 20;

// ---- Field descriptions ---------------------------------------------------------

enum class FieldType : uint8_t {
  kString,    // UTF-8 text of at most `size` characters
  kInt8,
  kInt16,
  kInt32,     // with kAutoInc: the engine assigns the values
  kInt64,
  kFloat64,
  kBoolean,
  kDate,      // days since 1970-01-01 (int64 in Value)
  kTime,      // milliseconds since midnight (int64 in Value)
  kDateTime,  // milliseconds since 1970-01-01T00:00:00 (int64 in Value)
  kBytes,     // opaque bytes (std::string in Value); the table has no field class for it
};

// Attribute bits of a field description.
enum FieldAttr : uint32_t {
  kReadOnly = 1u << 0,
  kRequired = 1u << 1,
  kHidden = 1u << 2,   // hidden column: the table makes no field object for it
  kLink = 1u << 3,     // link to nested data: the table makes no field definition for it
  kFixed = 1u << 4,    // subtype of kString: fixed-length text
  kAutoInc = 1u << 5,  // subtype of kInt32: values assigned by the engine
};

struct FieldDesc {
  std::string name;
  FieldType type = FieldType::kString;
  uint32_t size = 0;  // characters for kString, 0 for every other type
  uint32_t attrs = 0;
  bool operator==(const FieldDesc&) const = default;
};

// A value: null (monostate), integer (all integer, date and time types), float,
// boolean, or text/bytes.
using Value = std::variant<std::monostate, int64_t, double, bool, std::string>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// A named parameter of the packet: for the whole table (field == -1) or one field.
struct Param {
  std::string name;
  int field = -1;
  Value value;  // boolean, integer or text
  bool operator==(const Param&) const = default;
};

struct IndexField {
  int field = 0;  // position in the store's field descriptions
  bool descending = false;
  bool case_insensitive = false;
  bool operator==(const IndexField&) const = default;
};

struct IndexDesc {
  std::string name;  // at most 31 characters
  std::vector<IndexField> fields;  // 1 to 16
  bool unique = false;
  bool operator==(const IndexDesc&) const = default;
};

enum class PacketForm : uint8_t {
  kBinary = 0,
  kXml = 1,      // UTF-8, characters as they are (the form the program writes)
  kXmlAscii = 2, // pure ASCII (so UTF-8 too): other characters as character references
};

// One condition term of Find: field equals key (null key: field has no value).
struct FindTerm {
  int field = 0;
  Value key;
  bool case_insensitive = false;
  bool partial = false;  // text fields only: the field begins with key
};

// Receives a packet in pieces, in order. Append returns false to stop the write.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual bool Append(std::string_view bytes) = 0;
};

// ---- Store and cursor -------------------------------------------------------------

// How a store does its work: where it takes a cheaper path, and how it uses threads
// (as leveldb's Options and Env). Given to Store::Load and kept by the store for
// every later index switch. The defaults suit the program; tests give others to
// force a path (two threads on any machine, no thread at all, hashes that collide).
struct StoreOptions {
  // An index switch of at least this many rows works on two threads where two
  // cores may be used (`cores`).
  size_t parallel_order_from = size_t{1} << 16;
  // An index switch of at least this many rows in arrival order, on one string
  // field, groups the rows by their distinct texts instead of sorting them, where
  // those are few.
  size_t order_by_texts_from = size_t{1} << 15;
  // A load whose rows take at least this many bytes of XML reads them in two parts
  // side by side where two cores may be used.
  size_t parallel_scan_from = size_t{8} << 20;
  // A write to a sink (Store::WriteTo) of at least this many rows makes the
  // packet's pieces on a second thread while the calling thread hands them to the
  // sink, where two cores may be used.
  size_t parallel_write_from = size_t{1} << 14;
  // The cores a job may use: 0 asks the system (the process's affinity); 1 keeps
  // every job on one thread; 2 or more put the second part of a job on a thread of
  // its own however many the system gives.
  unsigned cores = 0;
  // Whether a second thread starts when asked. false: every start fails, as at the
  // process's limit of threads or of address space, and a job does all of its work
  // on the calling thread.
  bool threads_start = true;
  // The bits of the hash of texts kept (1 to 64). Fewer make distinct texts share
  // a hash, which must cost no more than the bytes compared; 64 for real work.
  int text_hash_bits = 64;
  // The most memory the rows of one packet may be estimated to take (see
  // RowMemoryLimit); 0: the default, half of ProcessMemoryLimit().
  uint64_t row_memory_limit = 0;
  // A binary packet handed over to Store::Load gives its bytes back to the system
  // in steps of this many bytes as its rows are read, once it is at least four
  // steps long; 0 never gives them back.
  size_t release_step = size_t{8} << 20;
};

// Told how far a load or a save has come. Step(done, total): `done` of `total`
// units so far (bytes of the packet for a load, rows for a save); total may be 0
// when unknown. Called on the loading or saving thread, at most about every
// 64 KiB of input or 4,096 rows, and once at the end with done == total.
// Must not throw.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void Step(uint64_t done, uint64_t total) noexcept = 0;
  // Asked as the work goes on, at every step and between steps at least every few
  // milliseconds of work: true stops a load or an index switch, which then returns
  // kCancelled and leaves nothing changed (no store; the index that was active).
  // A save is not stopped.
  virtual bool Cancelled() noexcept { return false; }
};

// The rows of one table, their descriptions and parameters, and one active index.
// Positions are 0-based places in the order of the active index; every operation
// that changes rows returns where the changed row (or its successor) now stands.
class Store {
 public:
  virtual ~Store() = default;

  // Reads a packet in any form, recognised from its bytes (never from a name).
  // Before the rows are stored, what they will take in memory is estimated from
  // the packet (rows x the least a row costs); more than RowMemoryLimit(options) is
  // refused with kTooLarge before it is allocated.
  // `progress`, when given, is told the bytes read (the final step only when the
  // load succeeds). The store comes back in packet order with no active index,
  // unless the packet names the index its rows are in (the binary form's version
  // 2) and the rows keep that order: then that index is active.
  static Status Load(std::string_view packet, std::unique_ptr<Store>* out, Progress* progress = nullptr,
                     const StoreOptions& options = StoreOptions());
  // The same, with the packet's own bytes as the XML parser's working buffer where
  // it needs the document whole, so that no second copy of a large file is made;
  // a large binary packet's bytes go back to the system as its rows are read.
  // `packet` keeps its bytes as given, unless they served either way: then,
  // whatever the outcome, it is left empty.
  static Status Load(std::string&& packet, std::unique_ptr<Store>* out, Progress* progress = nullptr,
                     const StoreOptions& options = StoreOptions());

  // Description.
  virtual const std::vector<FieldDesc>& Fields() const = 0;
  virtual const std::vector<Param>& Params() const = 0;
  virtual std::optional<Value> TableParam(std::string_view name) const = 0;
  virtual std::optional<Value> FieldParam(int field, std::string_view name) const = 0;
  virtual bool ReadOnly() const = 0;  // the data's own read-only flag
  virtual const std::vector<IndexDesc>& Indexes() const = 0;  // kept in the packet

  // Names of indexes and parameters are matched with letter case ignored, by the
  // one rule the table uses too (SameName in Collation.h: full Unicode case
  // folding), and a packet may not describe two indexes of the same name.
  // Indexes. SwitchIndex fails with kNoSuchIndex when none has that name.
  // CreateIndex adds the description and switches to it.
  // The empty name switches to the packet's row order.
  virtual Status SwitchIndex(std::string_view name) = 0;
  // The Progress told while SwitchIndex and CreateIndex put the rows in order
  // (none by default; not owned; nullptr for none): units of the work done of an
  // estimate, rising to it; asked whether to stop, and then kCancelled with the
  // earlier index still active and nothing changed.
  virtual void SetIndexProgress(Progress* progress) { (void)progress; }
  virtual Status CreateIndex(const IndexDesc& index) = 0;
  virtual const std::string& ActiveIndex() const = 0;

  // Rows in the active index order.
  virtual size_t RecordCount() const = 0;
  // The value of one field of the row at pos, by value: rows are kept packed, so
  // there is no Value object to refer to. Texts of up to 15 bytes cost no allocation.
  // REQUIRES: pos < RecordCount(), 0 <= field < Fields().size().
  virtual Value Get(size_t pos, int field) const = 0;

  // Checks a value for one field and brings it to the stored form: text cut to
  // the field's size in characters and at its first zero character; integers
  // checked against the type's range. A refusal stores nothing.
  virtual Status CheckValue(int field, Value* value) const = 0;

  // A new record: one value per field (null where unset). The engine assigns
  // every kAutoInc field (above every value the table has held) and files the
  // row by the active index. *pos receives its position.
  virtual Status Insert(std::vector<Value> values, size_t* pos) = 0;
  // Replaces the row at pos and refiles it. *new_pos receives its new position.
  virtual Status Replace(size_t pos, std::vector<Value> values, size_t* new_pos) = 0;
  // Deletes the row at pos (refused when the data is flagged read-only).
  virtual Status Delete(size_t pos) = 0;

  // First position, in index order, whose row meets every term.
  virtual std::optional<size_t> FindFirst(const std::vector<FindTerm>& terms) const = 0;

  // The whole store as one packet. `progress`, when not null, is told the rows
  // written (the final step once every row is written).
  virtual Status Write(PacketForm form, std::string* out, Progress* progress) const = 0;
  Status Write(PacketForm form, std::string* out) const { return Write(form, out, nullptr); }
  // The same bytes handed to `sink`, in every form in pieces of at most about
  // 1 MiB, so a large table is never held twice in memory.
  // Fails with kWriteFailed when the sink stops the write.
  virtual Status WriteTo(PacketForm form, PacketSink* sink, Progress* progress) const = 0;
  Status WriteTo(PacketForm form, PacketSink* sink) const { return WriteTo(form, sink, nullptr); }
};

// The size of a transparent huge page on the machines the program runs on (x86-64
// and arm64 with 4 KiB pages).
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Offers the whole huge pages inside [p, p + bytes) to the kernel for transparent
// huge pages, where it gives them on request (a hint: nothing changes otherwise).
void AdviseHugePages(void* p, size_t bytes) noexcept;

// The most memory this process may really use: the smallest of the machine's
// physical memory, the limit of its memory cgroup (v2 "memory.max", v1
// "memory.limit_in_bytes", of the cgroup /proc/self/cgroup names and of every
// cgroup above it, found where /proc/self/mountinfo says the hierarchy is mounted),
// and the resource limits RLIMIT_AS and RLIMIT_DATA. UINT64_MAX when none is known.
// Physical memory and the cgroup's files are read at most once a second, the
// resource limits afresh at every call.
uint64_t ProcessMemoryLimit();
// The cgroup part alone, its files read under `root` ("" for the system's own
// files; tests give a folder laid out like them). UINT64_MAX for no limit.
uint64_t CgroupMemoryLimit(const std::string& root);

// The memory this process may still take before a limit refuses it or the kernel
// ends it: the least of the room left under each memory cgroup it is in (the
// limit less the usage, of its own cgroup and of every one above it; page cache
// the kernel can take back, that is file pages no process has mapped, counts as
// free), the memory the system has available (MemAvailable), and RLIMIT_AS and
// RLIMIT_DATA less the address space and data the process has. UINT64_MAX when
// none is known. Every file is read afresh at each call (about 0.2 ms of CPU).
uint64_t ProcessMemoryRoom();
// The cgroup part alone, its files read under `root` as for CgroupMemoryLimit.
uint64_t CgroupMemoryRoom(const std::string& root);
// What a load of a packet of `bytes` bytes may take at its peak, its bytes held
// included: an estimate from the bytes per row of contact tables in either form,
// with room to spare. Rows of unusual shape may take more, and a binary packet's
// rows that must be sorted need the index switch's entries on top: the checks as
// memory grows catch those (see kMemoryReserve).
uint64_t LoadPeakEstimate(uint64_t bytes);
// What is kept free besides any large block or load: the memory the program takes
// between two checks (the small blocks of a load, the window), and the kernel's own.
// A block of kHugePageBytes or more (a chunk of rows, an index switch's entries) is
// refused with std::bad_alloc when ProcessMemoryRoom() is less than its size and
// this reserve: the check as memory grows.
inline constexpr uint64_t kMemoryReserve = uint64_t{16} << 20;

// The most memory the rows of one packet loaded with `options` may be estimated to
// take: options.row_memory_limit where given (tests give a small one), otherwise
// half of ProcessMemoryLimit(): the file's own bytes are held while the rows are
// made, and the rest of the program needs room too.
uint64_t RowMemoryLimit(const StoreOptions& options = StoreOptions());

}  // namespace engine
