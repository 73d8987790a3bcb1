#pragma once
#include <cstdint>
#include <optional>

namespace skylay {

// What the machine can still give this process (free memory, within the container's own
// limit), or nothing when unknown.
std::optional<double> availableMemory();

// All the memory this process could ever get: the machine's physical memory, or the
// container's limit when that is lower.
uint64_t totalMemory();

}  // namespace skylay
