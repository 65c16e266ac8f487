// Drives the table layer's saving and loading from the command line, for the
// reliability checks in reliability/run.sh (kills and injected errors at every
// system call of a save, random kills during saves, a saver beside a loader).
//
//   table_tool save FILE VARIANT ROWS
//       Builds table VARIANT (A or B) of ROWS contacts in memory and saves it to
//       FILE. The save sits between two getppid() calls, which mark it in a trace.
//       Prints "saved", or "failed: <message>" and whether the table in memory is
//       unchanged. Exit: 0 saved, 1 failed with the table unchanged, 2 otherwise.
//   table_tool save-loop FILE ROWS SECONDS
//       Saves tables A and B in turn for SECONDS. A save may be refused only because
//       another program has the file open (a load of it); prints "saves N refused R".
//   table_tool load-loop FILE ROWS SECONDS
//       Loads FILE for SECONDS; every load must give table A or table B whole, or be
//       refused because another program has the file (a save of it) in hand.
//       Prints "loads N refused R failed F" (N counts every try); exit 0 when F is 0.
//   table_tool kill-loop DIR ROWS KILLS SEED
//       KILLS times: forks a process saving B, A, B, ... to DIR/test.xml (which holds
//       A), kills it with SIGKILL at a random moment within its first three saves,
//       and checks that the file is, byte for byte, the table of the last finished
//       save or of the interrupted one, and that at most one temporary file is left
//       (the next save removes it). Exit 0 when all hold.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "table/ContactTable.h"
#include "table/Exceptions.h"
#include "table/SafeFile.h"
#include "tests/support/Packets.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Contacts of table A or B: the same count, different names and phones, with
// Cyrillic letters so the file holds character references.
std::string PacketOf(char variant, int rows) {
  std::vector<std::pair<std::string, std::string>> contacts;
  contacts.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    char name[64], phone[32];
    std::snprintf(name, sizeof name, "Контакт %c %06d", variant, (i * 7919 + (variant == 'A' ? 0 : 13)) % 1000000);
    std::snprintf(phone, sizeof phone, "+7 9%02d %03d-%02d-%02d", variant == 'A' ? 0 : 50, i / 10000 % 1000,
                  i / 100 % 100, i % 100);
    contacts.emplace_back(name, phone);
  }
  return testpackets::ContactPacket(contacts);
}

// The table as the program sets it up, loaded from packet text (kept in a memory
// file, so no file of the folder under test is touched).
std::unique_ptr<TClientDataSet> TableOf(char variant, int rows) {
  std::string packet = PacketOf(variant, rows);
  int fd = ::memfd_create("packet", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  if (safefile::RealSys().write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()))
    throw std::runtime_error("cannot write the packet");
  // A file open for writing cannot be loaded (not even by the process that holds
  // it): load through a read-only descriptor alone.
  int ro = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  ::close(fd);
  if (ro < 0) throw std::runtime_error("cannot reopen the packet");
  auto table = std::make_unique<TClientDataSet>("ClientDataSet1");
  DefineContactTable(*table);
  table->LoadFromFile("/proc/self/fd/" + std::to_string(ro));
  ::close(ro);
  return table;
}

// Every value of every record in the current order, with the state and position.
uint64_t Digest(TClientDataSet& table) {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    h = (h ^ 0x1f) * 1099511628211ULL;
  };
  const int recno = table.RecNo();
  mix(std::to_string(static_cast<int>(table.State())) + "/" + std::to_string(recno) + "/" +
      std::to_string(table.RecordCount()));
  table.First();
  while (!table.Eof()) {
    for (int i = 0; i < table.Fields().Count(); ++i) mix(table.Fields()[i]->AsString());
    table.Next();
  }
  table.SetRecNo(recno);
  return h;
}

char VariantOf(const char* arg) {
  if (std::strcmp(arg, "A") != 0 && std::strcmp(arg, "B") != 0) throw std::runtime_error("VARIANT is A or B");
  return arg[0];
}

int Rows(const char* arg) {
  int rows = std::atoi(arg);
  if (rows < 1) throw std::runtime_error("ROWS must be at least 1");
  return rows;
}

void Mark() { ::syscall(SYS_getppid); }

// The report of a save goes out with writev, so that errors injected into write
// calls (those of the save) do not silence it.
void Report(const std::string& text) {
  struct iovec v = {const_cast<char*>(text.data()), text.size()};
  if (::writev(STDOUT_FILENO, &v, 1) < 0) std::exit(4);
}

int Save(const std::string& file, char variant, int rows) {
  auto table = TableOf(variant, rows);
  const uint64_t before = Digest(*table);
  std::string failure;
  Mark();
  try {
    table->SaveToFile(file, 0);
  } catch (const Exception& e) {
    failure = e.Message();
  }
  Mark();
  if (failure.empty()) {
    Report("saved\n");
    return 0;
  }
  const bool unchanged = Digest(*table) == before;
  Report("failed: " + failure + "\n" + (unchanged ? "table unchanged\n" : "table CHANGED\n"));
  return unchanged ? 1 : 2;
}

std::string ReadAll(const std::string& path) {
  std::string bytes;
  bool no_memory = false;
  if (safefile::ReadFile(path, &bytes, &no_memory) != 0 || no_memory) return "(unreadable)";
  return bytes;
}

int SaveLoop(const std::string& file, int rows, double seconds) {
  auto a = TableOf('A', rows), b = TableOf('B', rows);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const std::string in_use = "Cannot create file \"" + file + "\". " + safefile::SystemText(safefile::kInUse);
  long saves = 0, refused = 0;
  while (Clock::now() < end) {
    try {
      (saves % 2 ? b : a)->SaveToFile(file, 0);
      ++saves;
    } catch (const Exception& e) {
      if (e.Message() != in_use) throw;
      ++refused;
    }
  }
  std::printf("saves %ld refused %ld\n", saves, refused);
  return 0;
}

int LoadLoop(const std::string& file, int rows, double seconds) {
  const uint64_t want_a = Digest(*TableOf('A', rows)), want_b = Digest(*TableOf('B', rows));
  TClientDataSet table("ClientDataSet1");
  DefineContactTable(table);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const std::string in_use = "Cannot open file \"" + file + "\". " + safefile::SystemText(safefile::kInUse);
  long loads = 0, refused = 0, failed = 0;
  while (Clock::now() < end) {
    ++loads;
    try {
      table.LoadFromFile(file);
      const uint64_t got = Digest(table);
      if (got != want_a && got != want_b) {
        ++failed;
        std::fprintf(stderr, "load %ld: neither table\n", loads);
      }
    } catch (const Exception& e) {
      if (e.Message() == in_use) {
        ++refused;
        continue;
      }
      ++failed;
      std::fprintf(stderr, "load %ld: %s\n", loads, e.Message().c_str());
    }
  }
  std::printf("loads %ld refused %ld failed %ld\n", loads, refused, failed);
  return failed == 0 ? 0 : 1;
}

int Temporaries(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (safefile::IsTemporaryOf(e.path().filename().string(), "test.xml")) ++n;
  return n;
}

// A child saving B, A, B, ... to `file`, telling `done_fd` a byte after each save.
pid_t StartSaver(TClientDataSet& a, TClientDataSet& b, const std::string& file, int* read_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    for (long n = 0;; ++n) {
      (n % 2 ? a : b).SaveToFile(file, 0);
      if (::write(fds[1], "s", 1) != 1) ::_exit(1);
    }
  }
  ::close(fds[1]);
  *read_fd = fds[0];
  return pid;
}

// Kills `pid`; returns how many saves it had finished.
int KillSaver(pid_t pid, int read_fd, bool* by_kill) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  *by_kill = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  int done = 0;
  char buf[256];
  for (ssize_t n; (n = ::read(read_fd, buf, sizeof buf)) > 0;) done += static_cast<int>(n);
  ::close(read_fd);
  return done;
}

int KillLoop(const fs::path& dir, int rows, int kills, unsigned seed) {
  const std::string file = (dir / "test.xml").string();
  auto a = TableOf('A', rows), b = TableOf('B', rows);
  b->SaveToFile(file, 0);
  const std::string bytes_b = ReadAll(file);
  a->SaveToFile(file, 0);
  const std::string bytes_a = ReadAll(file);
  // How long a forked saver takes for its first three saves (the first is the slowest).
  int fd = -1;
  const auto t0 = Clock::now();
  pid_t pid = StartSaver(*a, *b, file, &fd);
  char c;
  for (int i = 0; i < 3; ++i)
    if (::read(fd, &c, 1) != 1) throw std::runtime_error("the saver stopped");
  const double three_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  bool by_kill = false;
  KillSaver(pid, fd, &by_kill);
  a->SaveToFile(file, 0);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, static_cast<int>(three_us) + 1);
  int bad = 0, max_temps = 0, kept_last = 0, took_next = 0;
  int in_save[4] = {0, 0, 0, 0};  // the save a kill interrupted: 1st, 2nd, 3rd, later
  for (int k = 0; k < kills; ++k) {
    pid = StartSaver(*a, *b, file, &fd);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    const int done = KillSaver(pid, fd, &by_kill);
    ++in_save[std::min(done, 3)];
    // The file starts as A; save n (from 1) writes B when n is odd.
    const std::string& last = done % 2 ? bytes_b : bytes_a;
    const std::string& next = done % 2 ? bytes_a : bytes_b;
    const std::string now = ReadAll(file);
    if (now == last) {
      ++kept_last;
    } else if (now == next) {
      ++took_next;
    } else {
      ++bad;
      std::fprintf(stderr, "kill %d: the file is neither table (%zu bytes)\n", k + 1, now.size());
    }
    if (!by_kill) {
      ++bad;
      std::fprintf(stderr, "kill %d: the saver ended on its own\n", k + 1);
    }
    max_temps = std::max(max_temps, Temporaries(dir));
    // The next saver starts from A.
    if (now != bytes_a) a->SaveToFile(file, 0);
  }
  a->SaveToFile(file, 0);
  const int left = Temporaries(dir);
  std::printf("%d kills (within %.1f ms of a start, three saves' time): %d bad; the file held the last saved table %d times and the "
              "interrupted save's table %d times; kills in the 1st/2nd/3rd/later save %d/%d/%d/%d; at most %d "
              "temporary file(s) after a kill, %d after the next save\n",
              kills, three_us / 1000, bad, kept_last, took_next, in_save[0], in_save[1], in_save[2], in_save[3],
              max_temps, left);
  return bad == 0 && max_temps <= 1 && left == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "save" && argc == 5) return Save(argv[2], VariantOf(argv[3]), Rows(argv[4]));
    if (cmd == "save-loop" && argc == 5) return SaveLoop(argv[2], Rows(argv[3]), std::atof(argv[4]));
    if (cmd == "load-loop" && argc == 5) return LoadLoop(argv[2], Rows(argv[3]), std::atof(argv[4]));
    if (cmd == "kill-loop" && argc == 6)
      return KillLoop(argv[2], Rows(argv[3]), std::atoi(argv[4]), static_cast<unsigned>(std::atoi(argv[5])));
  } catch (const Exception& e) {
    std::fprintf(stderr, "table_tool: %s\n", e.Message().c_str());
    return 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "table_tool: %s\n", e.what());
    return 3;
  }
  std::fprintf(stderr, "usage: see the top of reliability/table_tool.cpp\n");
  return 3;
}
