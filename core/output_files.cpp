#include "core/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace skylay {

namespace {

namespace fs = std::filesystem;

// Temporary names of this process that an interrupt (Ctrl-C, or a parent application
// cancelling the run) removes before the process ends as the signal says. The handler only
// reads the active slots and unlinks: no allocation, no lock.
constexpr size_t kSlots = 64;
constexpr size_t kNameBytes = 4096;
enum SlotState : int { kFree, kFilling, kActive };
std::atomic<int> gSlotState[kSlots];
char gSlotName[kSlots][kNameBytes];

extern "C" void removeTemporariesAndDie(int sig) {
  for (size_t i = 0; i < kSlots; ++i)
    if (gSlotState[i].load() == kActive) ::unlink(gSlotName[i]);
  // SA_RESETHAND restored the default action: end as the signal asks.
  ::raise(sig);
}

void installInterruptCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old{};
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup
      struct sigaction act{};
      act.sa_handler = removeTemporariesAndDie;
      sigemptyset(&act.sa_mask);
      act.sa_flags = SA_RESETHAND;
      ::sigaction(sig, &act, nullptr);
    }
  });
}

// The slot that now holds name, or -1 when none is free (or the name is too long): that
// file is then cleaned up by the ordinary paths only.
int registerTemporary(const std::string& name) {
  installInterruptCleanup();
  if (name.size() >= kNameBytes) return -1;
  for (size_t i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!gSlotState[i].compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(gSlotName[i], name.c_str(), name.size() + 1);
    gSlotState[i].store(kActive);
    return static_cast<int>(i);
  }
  return -1;
}

void unregisterTemporary(int slot) noexcept {
  if (slot >= 0) gSlotState[slot].store(kFree);
}

// Removes the file and every file named after it plus "." and a suffix; never throws.
void removeWithSidecars(const std::string& temp) noexcept {
  ::unlink(temp.c_str());
  try {
    const fs::path p(temp);
    const std::string prefix = p.filename().string() + ".";
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
        ::unlink(it->path().c_str());
    }
  } catch (...) {
    // Out of memory while cleaning up: what is left is named as temporary.
  }
}

}  // namespace

void refuseOverwrite(const std::string& output, const std::vector<std::string>& inputs) {
  struct stat out{};
  if (::stat(output.c_str(), &out) != 0) return;  // nothing there yet to lose
  for (const std::string& input : inputs) {
    struct stat in{};
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
      throw std::runtime_error("output would overwrite the input: " + output);
  }
}

PendingOutputs::~PendingOutputs() {
  for (const Entry& e : entries_) {
    if (!e.done) removeWithSidecars(e.temp);
    unregisterTemporary(e.slot);
  }
}

std::string PendingOutputs::add(const std::string& path) {
  struct stat st{};
  if (path.empty() || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    throw std::runtime_error("cannot create " + path);
  const std::string base = path + "." + std::to_string(::getpid());
  // O_EXCL: a leftover of a killed run, or anything planted under the name, is never
  // written through; the next free number is taken instead.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = base + (attempt ? "-" + std::to_string(attempt) : "") + ".tmp";
    // The name is known to the interrupt handler before the file exists: a parent that
    // cancels the run the moment the file appears finds it removed.
    const int slot = registerTemporary(temp);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const int error = errno;
    if (fd >= 0) {
      ::close(fd);
      try {
        entries_.push_back({path, temp, false, slot});
      } catch (...) {
        ::unlink(temp.c_str());
        unregisterTemporary(slot);
        throw;
      }
      return temp;
    }
    unregisterTemporary(slot);  // someone else's file
    if (error != EEXIST) break;
  }
  throw std::runtime_error("cannot create " + path);
}

void PendingOutputs::commit() {
  for (Entry& e : entries_) {
    if (e.done) continue;
    if (std::rename(e.temp.c_str(), e.path.c_str()) != 0)
      throw std::runtime_error("cannot replace " + e.path);
    e.done = true;
    unregisterTemporary(e.slot);
    e.slot = -1;
  }
}

}  // namespace skylay
