// Shared by the tests of opening, loading and saving table files: the texts of the
// file messages, a file's permission bits, running in another current directory,
// and the fixture, which puts the real system calls back whatever a test did.
#pragma once

#include <sys/stat.h>

#include <string>

#include "TableFixture.h"
#include "table/SafeFile.h"

namespace tt::fileops {

using S = TDataSetState;

inline constexpr const char* kMissing = "EDatabaseError|ClientDataSet1: Missing data provider or data packet";

inline std::string OpenMsg(const std::string& path, int err) {
  return "EFOpenError|Cannot open file \"" + path + "\". " + safefile::SystemText(err);
}
inline std::string CreateMsg(const std::string& path, int err) {
  return "EFCreateError|Cannot create file \"" + path + "\". " + safefile::SystemText(err);
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs with the current directory set to `dir`, restoring it afterwards.
class InDir {
 public:
  explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Puts the real system calls back whatever a test did to them.
class SysGuard {
 public:
  SysGuard() { safefile::Sys() = safefile::RealSys(); }
  ~SysGuard() { safefile::Sys() = safefile::RealSys(); }
};

class FileOps : public TableTest {
 protected:
  SysGuard sys_guard;
};

}  // namespace tt::fileops
