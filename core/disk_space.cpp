/*
 * Asks the file system for free space, and scales byte counts by 1024 for display.
 */
#include "core/disk_space.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace skylay {

std::optional<uint64_t> freeBytesFor(const std::string& path) {
  if (const char* fake = std::getenv("SKYLAY_TEST_FREE_BYTES")) {
    uint64_t v = 0;
    const char* end = fake + std::strlen(fake);
    const auto [p, ec] = std::from_chars(fake, end, v);
    if (ec == std::errc() && p == end) return v;
  }
  namespace fs = std::filesystem;
  fs::path dir = fs::path(path).parent_path();
  // A bare file name has an empty parent path, so the current folder is asked instead.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  const fs::space_info info = fs::space(dir, ec);
  if (ec) return std::nullopt;
  return info.available;
}

std::string formatBytes(double bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int u = 0;
  // Stopping at 5 keeps u inside units, so huge counts stay in PiB; 1536 takes one step and prints
  // as "1.5 KiB".
  while (bytes >= 1024 && u < 5) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 || bytes >= 100 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return buf;
}

}  // namespace skylay
