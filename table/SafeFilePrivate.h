// What the parts of the safe file functions share. SafeFile.cpp holds the system
// call table, the writer and the error texts; SafeFilePaths.cpp the handling of
// paths and symbolic links; SafeFileLeases.cpp the file leases and the waits for a
// file another process has open; SafeFileTemporaries.cpp the temporary files'
// names and the removal of those left behind; SafeFileRead.cpp the reading of a
// whole file. Only these files include this header.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "table/SafeFile.h"

namespace safefile::detail {

// ---- Paths and links (SafeFilePaths.cpp) ----

std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

// Follows symbolic links from `path` to the file they finally name (which need not
// exist yet), each only where MayFollow allows. Returns 0 or an errno value.
int ResolveLinks(const std::string& path, std::string* out);

inline bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ---- Leases (SafeFileLeases.cpp) ----

// Takes a lease of `type` (F_RDLCK, F_WRLCK) on `fd`. Returns 0 (held), kInUse
// (another process has the file open in a way the lease excludes) or an errno value
// (no lease can be taken here: not the file's owner, a file system without leases).
int TakeLease(int fd, int type);

// The waits between tries of a file another process has open: short at first, for
// a program that only passes over the file (an indexer, a backup), growing, about a
// second in all; a program that keeps the file open is still refused after that.
class InUseRetry {
 public:
  // Waits before the next try; false when the time is up.
  bool Wait();

 private:
  size_t tries_ = 0;
};

// ---- Temporary files (SafeFileTemporaries.cpp) ----

std::string TempBase(const std::string& target);

// A temporary file's name is "." + base + ".<pid>.<counter>.<8 hex digits>.tmp".
std::string UniqueSuffix();

}  // namespace safefile::detail
