// Reading and writing whole table files with the system calls directly.
//
// Writer replaces a file whole or not at all: it writes a temporary file in the
// target's folder, flushes it to disk, renames it over the target and flushes the
// folder. On any failure the target is as it was and the temporary file is gone; a
// target that did not exist is not left behind (empty or otherwise). Since a reader
// only ever sees the old or the new file, no sharing lock is needed.
//
// A process killed while saving leaves its temporary file behind. A writer holds an
// exclusive lock (flock) on its temporary file until the file is renamed or removed,
// so the next save of the same target removes every temporary file of that target
// that nobody holds: they never pile up.
//
// Files other users and programs can reach:
// - A symbolic link is followed only where Linux's protected_symlinks rule would
//   follow it: in a sticky folder anybody may write to (/tmp), only a link of this
//   user or of the folder's owner (others: EACCES), at every link of a chain.
// - A file another process holds open is neither replaced nor read (kInUse). This is
//   seen through a file lease, which only the file's owner (or a process with
//   CAP_LEASE) can take, on file systems that have leases; without one, the file is
//   saved and read as before. A refused lease is tried again after short waits that
//   grow, for about a second in all, so that a program that only passes over the
//   file (an indexer, a backup reading it) does not make a save or a load fail;
//   one that keeps the file open for longer is refused.
//
// Every function reports a failure as an errno value (0 = success) or kInUse, so
// callers can turn it into their own messages with SystemText.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace safefile {

// Not an errno value: another process has the file open (see Writer::Begin, ReadFile).
constexpr int kInUse = -1;

// The system calls the writer makes, and the reads of ReadFile. Tests replace
// entries to inject failures (a full disk, an I/O error) or to act between two
// reads; Sys() is the table in use, RealSys() the real one.
// The writer names its files relative to its target's folder, opened once
// (`dirfd`), so that a folder moved or renamed during a save still has its
// temporary file removed, and the rename lands in that same folder.
struct SysCalls {
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*renameat)(int from_dirfd, const char* from, int to_dirfd, const char* to);
  int (*unlinkat)(int dirfd, const char* path, int flags);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*flock)(int fd, int operation);
  ssize_t (*read)(int fd, void* buf, size_t count);
};
SysCalls& Sys();
const SysCalls& RealSys();

class Writer {
 public:
  Writer() = default;
  ~Writer() { Abort(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Prepares replacing `path`. Follows symbolic links to the file they name (the
  // link itself stays), but refuses a link that another user planted in a sticky
  // folder anybody may write to (EACCES, see above). Refuses a directory (EISDIR),
  // anything else that is not a regular file (EINVAL), and an existing file without
  // any write permission bit or not writable by this process (EACCES, also for
  // root). Takes a write lease on an existing file, held until the rename: kInUse
  // when another process has the file open. Creates the temporary file (O_EXCL, a
  // unique name) with the existing file's permission bits (this user's alone until
  // it has them), or 0666 & ~umask for a new file, and locks it. Removes temporary
  // files of the same target left by writers that died. A missing folder fails
  // with ENOENT. The existing file's owner is kept where the process may set it
  // (root), so a save by root does not take another user's file away from that
  // user; its group is kept also where this user belongs to it, so a file shared
  // within a group stays shared.
  int Begin(const std::string& path);

  // REQUIRES: Begin succeeded. Writes bytes to the temporary file (over partial
  // writes and EINTR); the target is untouched until Commit. On a failure the
  // temporary file is removed and later calls fail with EBADF.
  int Append(std::string_view bytes);

  // REQUIRES: Begin succeeded. Appends the last bytes (none by default), then
  // fsyncs and closes the temporary file, renames it over the target and fsyncs
  // the folder. The folder is the one Begin found, wherever it has been moved
  // since: the temporary file and the target are named relative to it. Fails with kInUse, before the rename, when another process tried to
  // open the target since Begin took its lease. On a failure before the rename the
  // target is untouched and the temporary file removed. A failing fsync of the folder is reported although the
  // target already holds the new bytes.
  int Commit(std::string_view bytes = {});

  // Drops the temporary file, if any. The target is untouched.
  void Abort();

  // The file that will be replaced (symbolic links followed) and the temporary one.
  const std::string& Target() const { return target_; }
  const std::string& TempPath() const { return temp_; }

 private:
  void ReleaseLock();
  void CloseFolder();
  int TakeWriteLease(const struct stat& target);
  void ReleaseLease();

  std::string target_;
  std::string temp_;
  std::string target_name_;  // in the folder dir_fd_, without it
  std::string temp_name_;
  int dir_fd_ = -1;  // the target's folder, from Begin to the end of the save
  int fd_ = -1;
  int lock_fd_ = -1;   // holds the temporary file's lock after fd_ is closed
  int lease_fd_ = -1;  // holds the write lease on the target until the rename
};

// Removes the temporary files of `target` (a path with links resolved) that no
// writer holds. Returns how many were removed.
int RemoveStaleTemporaries(const std::string& target);

// Whether `name` (no folder) has the form of a temporary file of a target called `base`.
bool IsTemporaryOf(const std::string& name, const std::string& base);

// Begin + Commit.
int WriteFile(const std::string& path, std::string_view bytes);

// Reads a whole regular file: opens it read-only (never blocking on a FIFO), checks
// that it is a regular file (EISDIR for a directory, EINVAL for anything else),
// takes a read lease for the time of the read (kInUse when another process has the
// file open for writing, or holds a lease on it), and reads to its end: the size
// it reports is only a first guess, which files of /proc (size 0) do not meet.
// When the bytes cannot be held in memory (larger than the machine's memory, also
// by growing while read, or the allocation fails) returns 0 with *no_memory set and
// *out empty.
// `progress`, when given, is told the bytes read so far and the size the file
// reported (never less than the bytes read): once before the first read, then after
// each piece of up to 1 MiB. It must not throw.
// A file whose size or time of last change differs after the read from before it
// was written meanwhile (a writer the lease could not keep out: another user's
// file, a file system without leases), and may have given old bytes and new ones
// mixed: it is refused with kInUse, as a writer seen by the lease is.
using ReadProgress = std::function<void(uint64_t done, uint64_t total)>;
// `stop`, when given, is asked before the read and after each piece: true ends the
// read with ECANCELED (*out empty), and no further try is made.
int ReadFile(const std::string& path, std::string* out, bool* no_memory,
             const ReadProgress& progress = {}, const std::function<bool()>& stop = {});

// The system's text for an errno value with trailing blanks, control characters and
// full stops removed; for kInUse, "The file is in use by another program".
std::string SystemText(int err);

// `name` resolved against the current directory, "." removed, and a ".." removed
// with the part before it unless that part is a symbolic link: "lnk/../x" names a
// file beside the folder the link points to, not beside the link.
std::string FullPath(const std::string& name);

}  // namespace safefile
