// Makes the reading of one file slow, so that an end-to-end test can have a long
// open of a small table whatever the machine's speed. Preloaded into the program
// under test (LD_PRELOAD); the program itself knows nothing of it.
//
// Every read() or pread() of the paced file (told by its device and inode, however
// it was opened) first waits, then gives at most a few bytes:
//   PACE_READS_FILE   the paced file (no pacing without it)
//   PACE_READS_MS     the wait before each read of it, in milliseconds (default 10)
//   PACE_READS_BYTES  the most bytes one read gives (default 65536)
//   PACE_READS_HOLD   a path: while something exists there, each read gives
//                     PACE_READS_HOLD_BYTES at most (default 1), so the open goes
//                     on until the test removes it
// Reads of every other file, socket or pipe go straight through.
//
// Under AddressSanitizer built into the program (clang's default), the program's
// own read() is the sanitizer's, which hands on to the next one in the lookup
// order: this one, then the C library's. A program linked with the sanitizer's
// shared runtime wants that runtime first in LD_PRELOAD, or
// ASAN_OPTIONS=verify_asan_link_order=0.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int g_paced;      // a file is paced
static dev_t g_dev;
static ino_t g_ino;
static long g_wait_ms = 10;
static size_t g_bytes = 65536;
static const char* g_hold;
static size_t g_hold_bytes = 1;

// Read once as the program loads, before its threads start (reads before it go
// straight through).
__attribute__((constructor)) static void Setup(void) {
  const char* file = getenv("PACE_READS_FILE");
  struct stat st;
  if (file && *file && stat(file, &st) == 0) {
    g_paced = 1;
    g_dev = st.st_dev;
    g_ino = st.st_ino;
  }
  const char* ms = getenv("PACE_READS_MS");
  if (ms && *ms) g_wait_ms = atol(ms);
  const char* bytes = getenv("PACE_READS_BYTES");
  if (bytes && atol(bytes) > 0) g_bytes = (size_t)atol(bytes);
  const char* hold_bytes = getenv("PACE_READS_HOLD_BYTES");
  if (hold_bytes && atol(hold_bytes) > 0) g_hold_bytes = (size_t)atol(hold_bytes);
  g_hold = getenv("PACE_READS_HOLD");
  if (g_hold && !*g_hold) g_hold = NULL;
}

// The count a read of `fd` may give: `count`, or less after a wait when fd is the
// paced file.
static size_t Pace(int fd, size_t count) {
  if (!g_paced || count == 0) return count;
  const int saved = errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != g_dev || st.st_ino != g_ino) {
    errno = saved;
    return count;
  }
  if (g_wait_ms > 0) {
    struct timespec wait = {g_wait_ms / 1000, (g_wait_ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
  size_t most = g_bytes;
  struct stat held;
  if (g_hold && stat(g_hold, &held) == 0 && g_hold_bytes < most) most = g_hold_bytes;
  errno = saved;
  return count < most ? count : most;
}

ssize_t read(int fd, void* buf, size_t count) {
  static ssize_t (*next)(int, void*, size_t);
  if (!next) next = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  return next(fd, buf, Pace(fd, count));
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  static ssize_t (*next)(int, void*, size_t, off_t);
  if (!next) next = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  return next(fd, buf, Pace(fd, count), offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  static ssize_t (*next)(int, void*, size_t, off_t);
  if (!next) next = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
  return next(fd, buf, Pace(fd, count), offset);
}
