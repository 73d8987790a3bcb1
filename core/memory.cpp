#include "core/memory.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>

namespace skylay {

std::optional<double> availableMemory() {
  std::optional<double> available;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") {
      available = kib * 1024;
      break;
    }
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  // A container's own limit may be far below the machine's.
  std::ifstream maxFile("/sys/fs/cgroup/memory.max"), currentFile("/sys/fs/cgroup/memory.current");
  double limit = 0, current = 0;
  if (maxFile >> limit && currentFile >> current) {
    double left = std::max(0.0, limit - current);
    available = available ? std::min(*available, left) : left;
  }
  return available;
}

uint64_t totalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  uint64_t total = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize)
                                             : std::numeric_limits<uint64_t>::max();
  // "max" (no limit) does not read as a number and leaves the machine's figure.
  std::ifstream maxFile("/sys/fs/cgroup/memory.max");
  uint64_t limit = 0;
  if (maxFile >> limit && limit > 0) total = std::min(total, limit);
  return total;
}

}  // namespace skylay
