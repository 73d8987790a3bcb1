#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct tiff;

namespace skylay::test {

// Digests of decoded pixels, independent of compression, tile size and file layout:
// "WxHxS:" + a 64-bit FNV-1a hash (hex) of the packed samples of the image area.

// One digest per directory of a TIFF (full resolution first, then each overview);
// empty when the file cannot be read.
std::vector<std::string> tiffDigests(const std::string& path);

// The digest of a JPEG's decoded RGB pixels; empty when it cannot be read.
std::string jpegDigest(const std::string& path);

// The current directory's pixels, packed rows of interleaved samples, tiled or stripped;
// false when a block cannot be decoded.
bool readTiffDirectory(tiff* tif, uint32_t& width, uint32_t& height, uint16_t& samples,
                       uint16_t& bits, std::vector<uint8_t>& out);

}  // namespace skylay::test
