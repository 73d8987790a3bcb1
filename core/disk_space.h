#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace skylay {

// Bytes free for an unprivileged writer in the folder that a new file at path would go to;
// nothing when the folder cannot be asked. For tests only, the environment variable
// SKYLAY_TEST_FREE_BYTES replaces the figure.
std::optional<uint64_t> freeBytesFor(const std::string& path);

// A byte count for people: "980 KiB", "12.5 MiB", "3.1 GiB".
std::string formatBytes(double bytes);

}  // namespace skylay
