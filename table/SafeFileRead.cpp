// Reading a whole file: under a read lease, straight into a buffer that asks for
// huge pages, to its end whatever its size said, refused when it changed meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/Engine.h"
#include "table/SafeFile.h"
#include "table/SafeFilePrivate.h"

namespace safefile {

using namespace detail;

namespace {

constexpr size_t kReadChunk = size_t{1} << 20;

// ReadOnce's answer for a file that changed while it was read: kInUse to the
// caller, but not tried again, since its writer may not have finished.
constexpr int kChangedWhileRead = -2;

int ReadOnce(const std::string& path, std::string* out, bool* no_memory, const ReadProgress& progress,
             const std::function<bool()>& stop) {
  out->clear();
  *no_memory = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // EWOULDBLOCK: another process holds a lease on the file (a save of it under way).
  if (fd < 0) return errno == EWOULDBLOCK ? kInUse : errno;
  // Closing the descriptor also releases the lease.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  // Nobody may write to the file while it is read. Without a lease (not the owner,
  // a file system without leases) it is read as before.
  if (TakeLease(fd, F_RDLCK) == kInUse) return kInUse;
  uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // More bytes than the process may hold cannot be read (a reserve inside a memory
  // cgroup would succeed and the kernel would end the process later).
  const uint64_t limit = std::min<uint64_t>(engine::ProcessMemoryLimit(), out->max_size());
  auto failed = [&](int err) {
    out->clear();
    out->shrink_to_fit();
    return err;
  };
  auto too_large = [&] {
    *no_memory = true;
    return failed(0);
  };
  // Nor more than the process may still take: the reserve would succeed and the
  // kernel end the process as the bytes came in.
  const uint64_t room = engine::ProcessMemoryRoom();
  if (size > limit || room < engine::kMemoryReserve || size > room - engine::kMemoryReserve) return too_large();
  // Reserved first: the whole file goes into one buffer of its size, never moved.
  try {
    out->reserve(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return too_large();
  } catch (const std::length_error&) {
    return too_large();
  }
  // Fresh memory is dear: a 60 MB file read into 4 KiB pages takes 15,000 page
  // faults. Where the kernel gives huge pages on request, the buffer asks for them.
  engine::AdviseHugePages(out->data(), out->capacity());
  auto report = [&] {
    if (progress) progress(out->size(), std::max<uint64_t>(size, out->size()));
  };
  report();
  // The size the file gave, straight into the buffer: no second copy through a chunk.
  if (size > 0) {
    // Within the reserve: cannot throw. (It zero-fills the bytes the read then
    // writes over, about 2 % of a cold open; a string offers no way around that
    // before C++23's resize_and_overwrite.)
    out->resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < size) {
      ssize_t n = Sys().read(fd, out->data() + got, std::min<uint64_t>(kReadChunk, size - got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      if (n == 0) break;  // the file shrank
      got += static_cast<size_t>(n);
      if (progress) progress(got, size);
      if (stop && stop()) return failed(ECANCELED);
    }
    out->resize(got);
  }
  // Then to the end, whatever the size said: a file of /proc reports 0 bytes, and
  // any file may grow while it is read.
  std::unique_ptr<char[]> chunk(new char[kReadChunk]);
  for (;;) {
    ssize_t n = Sys().read(fd, chunk.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > limit - out->size()) return too_large();
    // A growth of the buffer (to about twice its size) is asked for first too.
    if (out->size() + static_cast<size_t>(n) > out->capacity() &&
        engine::ProcessMemoryRoom() < 2 * uint64_t{out->capacity()} + static_cast<uint64_t>(n) + engine::kMemoryReserve)
      return too_large();
    try {
      out->append(chunk.get(), static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      return too_large();
    } catch (const std::length_error&) {
      return too_large();
    }
    report();
    if (stop && stop()) return failed(ECANCELED);
  }
  // Written while it was read: the bytes may be neither the old file nor the new.
  struct stat after;
  if (::fstat(fd, &after) != 0 || after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
    return failed(kChangedWhileRead);
  return 0;
}

}  // namespace

int ReadFile(const std::string& path, std::string* out, bool* no_memory, const ReadProgress& progress,
             const std::function<bool()>& stop) {
  InUseRetry retry;
  int err;
  while ((err = ReadOnce(path, out, no_memory, progress, stop)) == kInUse && !(stop && stop()) && retry.Wait()) {
  }
  return err == kChangedWhileRead ? kInUse : err;
}

}  // namespace safefile
