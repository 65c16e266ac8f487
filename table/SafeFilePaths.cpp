// Paths and symbolic links: a path's folder and name, the links followed to the
// file they name (only where the protected_symlinks rule would follow them), and a
// name resolved against the current directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "table/SafeFile.h"
#include "table/SafeFilePrivate.h"

namespace safefile {
namespace detail {

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// Whether the link `link` (its lstat) in folder `dir` may be followed, by the rule
// Linux applies when fs.protected_symlinks is set: in a sticky folder that anybody
// may write to (/tmp), only a link of this user or of the folder's owner. Anybody
// else's link there may have been planted to make this process write to a file of
// its choice. Returns 0 or an errno value (EACCES when the link may not be followed).
int MayFollow(const struct stat& link, const std::string& dir) {
  if (link.st_uid == ::geteuid()) return 0;
  struct stat folder;
  if (::stat(dir.c_str(), &folder) != 0) return errno;
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return 0;
  return link.st_uid == folder.st_uid ? 0 : EACCES;
}

}  // namespace

int ResolveLinks(const std::string& path, std::string* out) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        *out = p;
        return 0;
      }
      return errno;
    }
    if (!S_ISLNK(st.st_mode)) {
      *out = p;
      return 0;
    }
    if (int err = MayFollow(st, DirName(p))) return err;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= link.size()) return ENAMETOOLONG;
    link.resize(static_cast<size_t>(n));
    if (link.empty()) return ENOENT;
    p = link[0] == '/' ? link : DirName(p) + "/" + link;
  }
  return ELOOP;
}

}  // namespace detail

std::string FullPath(const std::string& name) {
  std::string full = name;
  if (full.empty() || full[0] != '/') {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (!ec) full = cwd + "/" + full;
  }
  const bool absolute = !full.empty() && full[0] == '/';
  // Component by component: "" and "." go; ".." takes the part before it away only
  // when that part is no link, since the kernel goes up from where a link leads.
  std::vector<std::string> parts;
  auto join = [&parts, absolute] {
    std::string s;
    for (const std::string& p : parts) s += (s.empty() && !absolute ? "" : "/") + p;
    return s.empty() ? std::string(absolute ? "/" : ".") : s;
  };
  size_t pos = 0;
  while (pos <= full.size()) {
    size_t slash = full.find('/', pos);
    if (slash == std::string::npos) slash = full.size();
    std::string part = full.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty() && absolute) continue;  // "/.." is "/"
      struct stat st;
      if (!parts.empty() && parts.back() != ".." && !(::lstat(join().c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
        parts.pop_back();
        continue;
      }
    }
    parts.push_back(std::move(part));
  }
  return join();
}

}  // namespace safefile
