/*
 * Gives the table tests their scratch folder, whole-file reads and writes, errors turned into
 * comparable strings, and work done in forked processes. A child's function returns a string,
 * which travels through a pipe from Spawn to Reap; InChild joins the two, and AsUser changes
 * identity in between. Tests that need several processes at once call Spawn themselves and must
 * Reap each Child, which closes the pipe and collects the process. A child works on its own copy
 * of memory, so only that string and changes to files reach the parent.
 */
#include "TableFixture.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <typeinfo>

namespace tt {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "table-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write permission on anything a test made read-only, then remove.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Adding the owner's bits before the iterator moves on lets it enter a folder left at 0666,
    // say. Links are passed over because fs::permissions follows them and would change a target
    // that may lie outside this folder.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Handlers are tried from top to bottom, so a derived class must stand above its base, or its text
// would carry the base's label.
std::string Caught(const std::function<void()>& f) {
  try {
    f();
  } catch (const EDBClient& e) {
    return std::string("EDBClient|") + e.what();
  } catch (const EDatabaseError& e) {
    return std::string("EDatabaseError|") + e.what();
  } catch (const EListError& e) {
    return std::string("EListError|") + e.what();
  } catch (const EFOpenError& e) {
    return std::string("EFOpenError|") + e.what();
  } catch (const EFCreateError& e) {
    return std::string("EFCreateError|") + e.what();
  } catch (const EVariantArrayCreateError& e) {
    return std::string("EVariantArrayCreateError|") + e.what();
  } catch (const EAbort& e) {
    return std::string("EAbort|") + e.what();
  } catch (const Exception& e) {
    return std::string("Exception|") + e.what();
  } catch (const std::exception& e) {
    return std::string("std::exception|") + e.what();
  }
  return "";
}

const User kRootUser{kRoot, 0, {}};

Child Spawn(const std::function<std::string()>& f) {
  Child child;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    child.error = "pipe failed";
    return child;
  }
  // Text still buffered here would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    child.error = "fork failed";
    return child;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // The child leaves by _exit, so destructors of the objects copied from the parent, such as a
    // TempDir that would delete the parent's folder, do not run.
    const std::string out = f();
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  child.pid = pid;
  child.out = fds[0];
  return child;
}

std::string Reap(Child& child) {
  if (child.pid < 0) return child.error;
  std::string out;
  char buf[512];
  // Reading to the end comes before waitpid: a child whose result overfills the pipe blocks until
  // it is read, and waiting first would hang both.
  for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  child.pid = -1;
  child.out = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (the child did not end normally)";
  return out;
}

std::string InChild(const std::function<std::string()>& f) {
  Child child = Spawn(f);
  return Reap(child);
}

std::string AsUser(const User& user, const std::function<std::string()>& f) {
  return InChild([&] {
    // The user id goes last, since without root the process could no longer set its groups.
    if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0)
      return "cannot become user " + std::to_string(user.uid);
    return f();
  });
}

// Moves the table's current record and does not put it back.
std::vector<std::string> TableTest::Rows() {
  std::vector<std::string> out;
  table.First();
  while (!table.Eof() && !table.IsEmpty()) {
    std::string row;
    for (int i = 0; i < table.Fields().Count(); ++i) {
      if (i) row += "|";
      row += table.Fields()[i]->AsString();
    }
    out.push_back(row);
    table.Next();
  }
  return out;
}

std::vector<std::string> TableTest::ShownNames() {
  std::vector<std::string> out;
  const TField* name = table.FieldByName("Name");
  for (int r = 0; r < table.ShownCount(); ++r) out.push_back(table.DisplayTextAt(r, name));
  return out;
}

}  // namespace tt
