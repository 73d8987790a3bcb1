#pragma once
#include <string>
#include <vector>

namespace skylay::test {

// Digests of decoded pixels, independent of compression, tile size and file layout:
// "WxHxS:" + a 64-bit FNV-1a hash (hex) of the packed samples of the image area.

// One digest per directory of a TIFF (full resolution first, then each overview);
// empty when the file cannot be read.
std::vector<std::string> tiffDigests(const std::string& path);

// The digest of a JPEG's decoded RGB pixels; empty when it cannot be read.
std::string jpegDigest(const std::string& path);

}  // namespace skylay::test
