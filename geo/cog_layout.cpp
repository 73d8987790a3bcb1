#include "geo/cog_layout.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace skylay {

namespace {

// GDAL's ghost area, byte for byte as its COG driver writes it; the space after "NO" leaves
// room for "YES" when a file is edited out of the layout.
constexpr std::string_view kGhostHead = "GDAL_STRUCTURAL_METADATA_SIZE=000140 bytes\n";
constexpr std::string_view kGhostBody =
    "LAYOUT=IFDS_BEFORE_DATA\nBLOCK_ORDER=ROW_MAJOR\nBLOCK_LEADER=SIZE_AS_UINT4\n"
    "BLOCK_TRAILER=LAST_4_BYTES_REPEATED\nKNOWN_INCOMPATIBLE_EDITION=NO\n ";
constexpr std::string_view kIncompatible = "KNOWN_INCOMPATIBLE_EDITION=YES\n";
static_assert(kGhostBody.size() == 140);

uint64_t headerBytes(bool bigTiff) { return bigTiff ? 16 : 8; }

// pread or pwrite until all `size` bytes are moved, resumed after a signal or a short count.
template <typename Byte, typename Io>
bool transferAll(Io io, int fd, Byte* p, size_t size, uint64_t at) {
  while (size > 0) {
    const ssize_t n = io(fd, p, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

bool writeAll(int fd, const void* data, size_t size, uint64_t at) {
  return transferAll(::pwrite, fd, static_cast<const uint8_t*>(data), size, at);
}

bool readAll(int fd, void* data, size_t size, uint64_t at) {
  return transferAll(::pread, fd, static_cast<uint8_t*>(data), size, at);
}

void frameAround(std::span<const uint8_t> data, uint8_t leader[4], uint8_t trailer[4]) {
  const uint32_t size = static_cast<uint32_t>(data.size());
  std::memcpy(leader, &size, 4);
  std::memset(trailer, 0, 4);
  const size_t n = std::min<size_t>(4, data.size());
  std::memcpy(trailer + 4 - n, data.data() + data.size() - n, n);
}

// Moves size bytes from `from` at `in` to `to` at `out` inside the kernel, without passing
// them through a user buffer. Unsupported: false with nothing moved and `unsupported` set.
bool copyRange(int from, uint64_t in, int to, uint64_t out, size_t size, bool& unsupported) {
  bool first = true;
  while (size > 0) {
    loff_t inAt = static_cast<loff_t>(in), outAt = static_cast<loff_t>(out);
    const ssize_t n = ::copy_file_range(from, &inAt, to, &outAt, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && first &&
        (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF)) {
      unsupported = true;
      return false;
    }
    if (n == 0) errno = 0;  // the source ends early: not the output's failure
    if (n <= 0) return false;
    first = false;
    in += static_cast<uint64_t>(n);
    out += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Sequential output through one large buffer; source tiles are read straight into it.
// Large tiles are copied file to file in the kernel where it can: the data is then copied
// once instead of twice, and not through a buffer far larger than the processor's caches.
class OutputFile {
 public:
  OutputFile(int fd, uint64_t at) : fd_(fd), buffer_(8u << 20), written_(at) {}

  // Appends one framed tile read from `source`.
  void appendTile(int source, const StoredTile& tile) {
    if (tile.size > UINT32_MAX) throw std::runtime_error("tile copy failed");
    const size_t size = static_cast<size_t>(tile.size);
    if (size >= kDirectBytes && !noDirect_) {
      flush();
      uint8_t last[4] = {0, 0, 0, 0}, leader[4], trailer[4];
      const size_t n = std::min<size_t>(4, size);
      if (!readAll(source, last, n, tile.offset + size - n)) throw std::runtime_error("tile copy failed");
      const uint32_t count = static_cast<uint32_t>(size);
      std::memcpy(leader, &count, 4);
      std::memset(trailer, 0, 4);
      std::memcpy(trailer + 4 - n, last, n);
      if (copyRange(source, tile.offset, fd_, written_ + 4, size, noDirect_)) {
        if (!writeAll(fd_, leader, 4, written_) || !writeAll(fd_, trailer, 4, written_ + 4 + size))
          throw std::runtime_error("TIFF directory write failed");
        written_ += size + kTileFrameBytes;
        return;
      }
      if (!noDirect_) {
        // A full disk or a file size limit is the output's failure, as for the buffered writes.
        const bool full = errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
        throw std::runtime_error(full ? "TIFF directory write failed" : "tile copy failed");
      }
    }
    if (buffer_.size() - used_ < size + kTileFrameBytes) flush();
    if (buffer_.size() < size + kTileFrameBytes) buffer_.resize(size + kTileFrameBytes);
    uint8_t* at = buffer_.data() + used_;
    if (!readAll(source, at + 4, size, tile.offset)) throw std::runtime_error("tile copy failed");
    frameAround({at + 4, size}, at, at + 4 + size);
    used_ += size + kTileFrameBytes;
  }

  void flush() {
    if (used_ > 0 && !writeAll(fd_, buffer_.data(), used_, written_))
      throw std::runtime_error("TIFF directory write failed");
    written_ += used_;
    used_ = 0;
  }

 private:
  // Below this the system calls per tile cost more than the copy they save.
  static constexpr size_t kDirectBytes = 64 * 1024;
  int fd_;
  std::vector<uint8_t> buffer_;
  uint64_t written_;
  size_t used_ = 0;
  bool noDirect_ = false;  // the file systems cannot copy file to file
};

}  // namespace

bool needsBigTiff(uint64_t rawBytes, uint64_t tiles) {
  // Deflate's stored blocks add well under 1/512; a tile's stream framing, its frame and
  // its two table entries stay under 64 bytes; the header and tags under 1 MiB.
  const uint64_t bound = rawBytes + rawBytes / 512 + tiles * 64 + (1u << 20);
  return bound > UINT32_MAX;
}

uint64_t rawTileBytes(uint64_t width, uint64_t height, uint64_t tileSize, uint64_t bytesPerPixel) {
  const uint64_t across = (width + tileSize - 1) / tileSize, down = (height + tileSize - 1) / tileSize;
  return across * down * tileSize * tileSize * bytesPerPixel;
}

uint64_t firstDirectoryOffset(bool bigTiff) {
  const uint64_t end = headerBytes(bigTiff) + kGhostHead.size() + kGhostBody.size();
  return end + (end & 1);
}

bool writeDirectories(int fd, bool bigTiff, bool cogLayout, std::span<const TiffDirectory> dirs,
                      std::span<const uint64_t> offsets) {
  std::vector<uint8_t> front;
  encodeTiffHeader(bigTiff, offsets.empty() ? 0 : offsets[0], front);
  front.insert(front.end(), kGhostHead.begin(), kGhostHead.end());
  const size_t body = front.size();
  front.insert(front.end(), kGhostBody.begin(), kGhostBody.end());
  if (!cogLayout) {
    const size_t at = body + kGhostBody.find("KNOWN_INCOMPATIBLE_EDITION=");
    std::copy(kIncompatible.begin(), kIncompatible.end(), front.begin() + static_cast<ptrdiff_t>(at));
  }
  front.resize(firstDirectoryOffset(bigTiff), 0);
  // Directories that follow one another go out in one write with the header.
  std::vector<uint8_t> chunk;
  uint64_t chunkAt = 0;
  for (size_t i = 0; i < dirs.size(); ++i) {
    const uint64_t next = i + 1 < dirs.size() ? offsets[i + 1] : 0;
    if (i == 0) {
      chunk.swap(front);
      chunkAt = 0;
    } else if (chunkAt + chunk.size() != offsets[i]) {
      if (!writeAll(fd, chunk.data(), chunk.size(), chunkAt)) return false;
      chunk.clear();
      chunkAt = offsets[i];
    }
    dirs[i].encode(bigTiff, offsets[i], next, chunk);
  }
  if (dirs.empty()) chunk.swap(front);
  return writeAll(fd, chunk.data(), chunk.size(), chunkAt);
}

bool writeFramedTile(int fd, uint64_t at, std::span<const uint8_t> data) {
  if (data.size() > UINT32_MAX) return false;
  uint8_t leader[4], trailer[4];
  frameAround(data, leader, trailer);
  iovec parts[3] = {{leader, 4}, {const_cast<uint8_t*>(data.data()), data.size()}, {trailer, 4}};
  size_t total = data.size() + kTileFrameBytes, done = 0;
  while (done < total) {
    const ssize_t n = pwritev(fd, parts, 3, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
    // A short write: skip what went out and retry the rest.
    size_t skip = static_cast<size_t>(n);
    for (iovec& part : parts) {
      const size_t s = std::min(skip, part.iov_len);
      part.iov_base = static_cast<uint8_t*>(part.iov_base) + s;
      part.iov_len -= s;
      skip -= s;
    }
  }
  return true;
}

void writeCog(const std::string& path, std::span<CogLevel> levels, bool bigTiff) {
  // Offsets of the directories and of every tile, from the stored sizes alone.
  std::vector<uint64_t> dirOffsets(levels.size());
  std::vector<std::vector<uint64_t>> offsets(levels.size()), counts(levels.size());
  for (size_t i = 0; i < levels.size(); ++i) {
    counts[i].resize(levels[i].tiles.size());
    for (size_t k = 0; k < counts[i].size(); ++k) counts[i][k] = levels[i].tiles[k].size;
  }
  auto place = [&](bool big) {
    uint64_t pos = firstDirectoryOffset(big);
    for (size_t i = 0; i < levels.size(); ++i) {
      offsets[i].assign(levels[i].tiles.size(), 0);
      levels[i].tags.setTileTable(tiff_tag::kTileOffsets, offsets[i], big);
      levels[i].tags.setTileTable(tiff_tag::kTileByteCounts, counts[i], big);
      dirOffsets[i] = pos;
      pos += levels[i].tags.encodedSize(big);
    }
    for (size_t i = levels.size(); i-- > 0;)
      for (size_t k = 0; k < levels[i].tiles.size(); ++k) {
        if (levels[i].tiles[k].size == 0) continue;
        offsets[i][k] = pos + 4;
        pos += levels[i].tiles[k].size + kTileFrameBytes;
      }
    return pos;
  };
  if (!bigTiff && place(false) > UINT32_MAX) bigTiff = true;
  place(bigTiff);
  std::vector<TiffDirectory> dirs;
  dirs.reserve(levels.size());
  for (size_t i = 0; i < levels.size(); ++i) {
    levels[i].tags.setTileTable(tiff_tag::kTileOffsets, offsets[i], bigTiff);
    dirs.push_back(levels[i].tags);
  }

  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  try {
    if (!writeDirectories(fd, bigTiff, true, dirs, dirOffsets))
      throw std::runtime_error("TIFF directory write failed");
    uint64_t start = firstDirectoryOffset(bigTiff);
    for (const TiffDirectory& d : dirs) start += d.encodedSize(bigTiff);
    OutputFile tiles(fd, start);
    for (size_t i = levels.size(); i-- > 0;)
      for (const StoredTile& tile : levels[i].tiles)
        if (tile.size > 0) tiles.appendTile(levels[i].source, tile);
    tiles.flush();
  } catch (...) {
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw;
  }
  if (::close(fd) != 0) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw std::runtime_error("TIFF directory write failed");
  }
}

}  // namespace skylay
