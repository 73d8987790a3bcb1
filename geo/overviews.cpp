#include "geo/overviews.h"

#include <fcntl.h>
#include <geotiff/xtiffio.h>
#include <omp.h>
#include <tiffio.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "geo/cog_layout.h"
#include "geo/geotiff_writer.h"
#include "geo/tiff_file.h"
#include "geo/tiff_layout.h"
#include "core/parallel.h"
#include "geo/tile_codec.h"

namespace skylay {

namespace {

// Sums the opaque samples of up to four pixels into a reduced pixel: opaque when at
// least two samples are.
struct Reduction {
  uint32_t r = 0, g = 0, b = 0, n = 0;
  void add(const uint8_t* p) {
    if (p[3] == 0) return;
    r += p[0];
    g += p[1];
    b += p[2];
    ++n;
  }
  void store(uint8_t* out) const {
    if (n < 2) {
      out[0] = out[1] = out[2] = out[3] = 0;
      return;
    }
    // n is 2, 3 or 4: shifts, and for 3 a multiplication that divides every sum of three
    // bytes exactly, instead of a division per channel.
    const auto mean = [this](uint32_t sum) {
      return static_cast<uint8_t>(n == 4 ? sum >> 2 : n == 2 ? sum >> 1 : sum * 43691u >> 17);
    };
    out[0] = mean(r);
    out[1] = mean(g);
    out[2] = mean(b);
    out[3] = 255;
  }
};

// One pixel of the reduced level from columns a and b of the two source rows that exist.
void reducePixel(const uint8_t* row0, const uint8_t* row1, size_t a, size_t b, bool have0, bool have1,
                 uint8_t* out) {
  Reduction red;
  if (have0) {
    red.add(row0 + a);
    red.add(row0 + b);
  }
  if (have1) {
    red.add(row1 + a);
    red.add(row1 + b);
  }
  red.store(out);
}

// reducePixel for n neighbouring pairs of columns: source columns 2j and 2j + 1 of row0
// and row1 give output pixel j. Two output pixels at a time in 16-bit lanes, with the
// same integer steps: a transparent sample adds nothing, the count rides in the alpha
// lane, and each mean is chosen by its count.
void reducePairs(const uint8_t* row0, const uint8_t* row1, bool have0, bool have1, size_t n, uint8_t* out) {
  size_t j = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  const __m128i rgb = _mm_set1_epi32(0x00ffffff), one = _mm_set1_epi32(0x01000000);
  const __m128i alphaLanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
  const __m128i three = _mm_set1_epi16(static_cast<short>(43691));  // an unsigned 16-bit lane
  // Opaque samples with their alpha byte set to 1, transparent ones all zero.
  const auto samples = [&](const uint8_t* p, bool have) {
    if (!have) return zero;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i opaque = _mm_xor_si128(_mm_cmpeq_epi32(_mm_srli_epi32(v, 24), zero), _mm_set1_epi32(-1));
    return _mm_and_si128(_mm_or_si128(_mm_and_si128(v, rgb), one), opaque);
  };
  for (; j + 2 <= n; j += 2) {
    const __m128i a = samples(row0 + 8 * j, have0), b = samples(row1 + 8 * j, have1);
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    // Output pixel 0 in lanes 0 to 3, pixel 1 in lanes 4 to 7; the count in lanes 3 and 7.
    const __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
    const __m128i count = _mm_shufflehi_epi16(_mm_shufflelo_epi16(sum, 0xff), 0xff);
    const __m128i four = _mm_cmpeq_epi16(count, _mm_set1_epi16(4));
    const __m128i two = _mm_cmpeq_epi16(count, _mm_set1_epi16(2));
    const __m128i threes = _mm_cmpeq_epi16(count, _mm_set1_epi16(3));
    __m128i mean = _mm_and_si128(_mm_srli_epi16(sum, 2), four);
    mean = _mm_or_si128(mean, _mm_and_si128(_mm_srli_epi16(sum, 1), two));
    mean = _mm_or_si128(mean, _mm_and_si128(_mm_srli_epi16(_mm_mulhi_epu16(sum, three), 1), threes));
    const __m128i opaque = _mm_or_si128(_mm_or_si128(four, two), threes);
    const __m128i alpha = _mm_and_si128(_mm_and_si128(opaque, alphaLanes), _mm_set1_epi16(255));
    const __m128i px = _mm_or_si128(_mm_andnot_si128(alphaLanes, mean), alpha);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * j), _mm_packus_epi16(px, px));
  }
#endif
  for (; j < n; ++j) reducePixel(row0, row1, 8 * j, 8 * j + 4, have0, have1, out + 4 * j);
}

// Compressed tiles of one level in an open file, row-major.
struct TileSource {
  int fd = -1;
  std::vector<StoredTile> tiles;
};

// A level file being written: framed tiles appended in row-major order.
struct LevelFile {
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  TileSource tiles;
  uint64_t end = 0;
};

bool isOwnRgbaLayout(TIFF* tif, uint32_t t) {
  const TiffLayout l = readTiffLayout(tif);
  return l.deflateWithPredictor() && l.contiguousRgba8() && l.tileWidth == t && l.tileLength == t;
}

// Builds one half-size level as a pipeline of jobs that a team of threads takes as they
// become ready: reading a source tile row (in file order), inflating its tiles, reducing
// and deflating the output tiles of a row, writing an output row (in order). Two strips,
// with their raw and encoded tiles, let the next row be read and inflated while the
// current one is still compressing, so no thread waits for the last tile of a row.
class LevelReducer {
 public:
  LevelReducer(const TileSource& src, uint32_t w, uint32_t h, uint32_t t, LevelFile& dst, uint32_t w2,
               uint32_t h2, int deflateLevel)
      : src_(src), dst_(dst), w_(w), h_(h), t_(t), w2_(w2), h2_(h2), deflateLevel_(deflateLevel),
        stripRow_(static_cast<size_t>(w) * 4),
        tileBytes_(static_cast<size_t>(t) * t * 4),
        tilesAcross_((w + t - 1) / t),
        tilesOut_((w2 + t - 1) / t),
        rows_(static_cast<uint32_t>((static_cast<uint64_t>(h2) + t - 1) / t)),
        sourceRows_(static_cast<uint32_t>(std::min<uint64_t>((static_cast<uint64_t>(h) + t - 1) / t,
                                                             2 * static_cast<uint64_t>(rows_)))),
        decoded_(rows_, 0),
        encoded_(rows_, 0) {
    dst_.tiles.tiles.assign(static_cast<size_t>(tilesOut_) * rows_, StoredTile{});
    for (Slot& slot : slots_) {
      slot.strip.resize(stripRow_ * 2 * t);
      slot.stored.resize(2 * static_cast<size_t>(tilesAcross_));
      slot.encoded.resize(tilesOut_);
    }
  }

  void run() {
    ExceptionCarrier carrier;
    const int64_t jobsPerRow = 2 * static_cast<int64_t>(tilesAcross_) + tilesOut_ + 2;
    const int team = static_cast<int>(std::clamp<int64_t>(jobsPerRow, 1, omp_get_max_threads()));
#pragma omp parallel num_threads(team)
    {
      carrier.run([&] { work(); });
      if (carrier.stopped()) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          failed_ = true;
        }
        ready_.notify_all();
      }
    }
    carrier.rethrow();
  }

 private:
  enum class Kind { Read, Decode, Encode, Write };
  struct Job {
    Kind kind;
    uint32_t row;    // source tile row for Read, output tile row otherwise
    uint32_t index;  // tile of the row for Decode and Encode
  };
  // Buffers of one output tile row; row r uses slot r % 2.
  struct Slot {
    std::vector<uint8_t> strip;                 // two source tile rows, w pixels wide
    std::vector<std::vector<uint8_t>> stored;   // their compressed tiles
    std::vector<std::vector<uint8_t>> encoded;  // the compressed output tiles
  };

  uint32_t decodeJobs(uint32_t r) const {
    return (2 * r + 1 < sourceRows_ ? 2 : 1) * tilesAcross_;
  }

  void work() {
    std::vector<uint8_t> tile(tileBytes_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!failed_ && written_ < rows_) {
      Job job;
      if (!take(job)) {
        ready_.wait(lock);
        continue;
      }
      lock.unlock();
      perform(job, tile);
      lock.lock();
      finish(job);
      ready_.notify_all();
    }
  }

  // Picks the next ready job under the lock: the in-order file work first, then
  // inflating (it unlocks compression), then compression, oldest row first.
  bool take(Job& job) {
    if (!writeBusy_ && written_ < rows_ && encoded_[written_] == tilesOut_) {
      writeBusy_ = true;
      job = {Kind::Write, written_, 0};
      return true;
    }
    // A slot's raw tiles are free once the row two back is inflated.
    if (!readBusy_ && read_ < sourceRows_ &&
        (read_ / 2 < 2 || decoded_[read_ / 2 - 2] == decodeJobs(read_ / 2 - 2))) {
      readBusy_ = true;
      job = {Kind::Read, read_, 0};
      return true;
    }
    // A slot's strip is free once the row two back is compressed.
    if (decodeRow_ < rows_ && 2 * decodeRow_ + decodeIndex_ / tilesAcross_ < read_ &&
        (decodeRow_ < 2 || encoded_[decodeRow_ - 2] == tilesOut_)) {
      job = {Kind::Decode, decodeRow_, decodeIndex_};
      if (++decodeIndex_ == decodeJobs(decodeRow_)) {
        ++decodeRow_;
        decodeIndex_ = 0;
      }
      return true;
    }
    // A slot's encoded tiles are free once the row two back is written.
    if (encodeRow_ < rows_ && decoded_[encodeRow_] == decodeJobs(encodeRow_) &&
        (encodeRow_ < 2 || written_ + 2 > encodeRow_)) {
      job = {Kind::Encode, encodeRow_, encodeIndex_};
      if (++encodeIndex_ == tilesOut_) {
        ++encodeRow_;
        encodeIndex_ = 0;
      }
      return true;
    }
    return false;
  }

  void finish(const Job& job) {
    switch (job.kind) {
      case Kind::Read:
        readBusy_ = false;
        ++read_;
        break;
      case Kind::Decode:
        ++decoded_[job.row];
        break;
      case Kind::Encode:
        ++encoded_[job.row];
        break;
      case Kind::Write:
        writeBusy_ = false;
        ++written_;
        break;
    }
  }

  void perform(const Job& job, std::vector<uint8_t>& tile) {
    switch (job.kind) {
      case Kind::Read: readRow(job.row); break;
      case Kind::Decode: decode(job.row, job.index, tile); break;
      case Kind::Encode: encode(job.row, job.index, tile); break;
      case Kind::Write: writeRow(job.row); break;
    }
  }

  // Reads the compressed tiles of source tile row q; an unreadable tile is left empty.
  void readRow(uint32_t q) {
    Slot& slot = slots_[(q / 2) % 2];
    for (uint32_t c = 0; c < tilesAcross_; ++c) {
      std::vector<uint8_t>& stored = slot.stored[(q % 2) * tilesAcross_ + c];
      const size_t index = static_cast<size_t>(q) * tilesAcross_ + c;
      const StoredTile tile = index < src_.tiles.size() ? src_.tiles[index] : StoredTile{};
      // A byte count beyond what Deflate can make of a tile is damage, not data.
      if (tile.size == 0 || tile.size > 2 * tileBytes_ + 4096) {
        stored.clear();
        continue;
      }
      stored.resize(static_cast<size_t>(tile.size));
      const ssize_t got = pread(src_.fd, stored.data(), stored.size(), static_cast<off_t>(tile.offset));
      if (got != static_cast<ssize_t>(stored.size())) stored.clear();
    }
  }

  // Inflates one source tile into the strip; an undecodable tile leaves its area transparent.
  void decode(uint32_t r, uint32_t index, std::vector<uint8_t>& tile) {
    Slot& slot = slots_[r % 2];
    const uint32_t half = index / tilesAcross_, c = index % tilesAcross_;
    const uint64_t y0 = (2 * static_cast<uint64_t>(r) + half) * t_;
    const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(t_, h_ - y0));
    const size_t bytes = static_cast<size_t>(std::min(t_, w_ - c * t_)) * 4;
    uint8_t* to = slot.strip.data() + static_cast<size_t>(half) * t_ * stripRow_ + static_cast<size_t>(c) * t_ * 4;
    const std::vector<uint8_t>& stored = slot.stored[index];
    const bool ok = !stored.empty() &&
                    threadTileDecoder().decode(stored, tile.data(), tileBytes_, static_cast<size_t>(t_) * 4, 4,
                                               TilePredictor::Horizontal8);
    for (uint32_t i = 0; i < rows; ++i) {
      uint8_t* line = to + static_cast<size_t>(i) * stripRow_;
      if (ok)
        std::copy_n(tile.data() + static_cast<size_t>(i) * t_ * 4, bytes, line);
      else
        std::fill_n(line, bytes, 0);
    }
  }

  // Reduces and compresses output tile k of row r. Rows past the source are left out;
  // columns past it repeat the last one.
  void encode(uint32_t r, uint32_t k, std::vector<uint8_t>& tile) {
    Slot& slot = slots_[r % 2];
    const uint32_t x0 = k * t_;
    const uint64_t y0 = static_cast<uint64_t>(r) * t_;
    const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(t_, h2_ - y0));
    const uint32_t cols = std::min(t_, w2_ - x0);
    // Only an edge tile has padding that the loop below does not overwrite.
    if (rows < t_ || cols < t_) std::fill(tile.begin(), tile.end(), 0);
    for (uint32_t i = 0; i < rows; ++i) {
      const uint64_t s = 2 * (y0 + i);
      const uint8_t* row0 = slot.strip.data() + (s - 2 * y0) * stripRow_;
      const uint8_t* row1 = row0 + stripRow_;
      const bool have0 = s < h_;
      const bool have1 = s + 1 < h_;
      uint8_t* out = tile.data() + static_cast<size_t>(i) * t_ * 4;
      // Columns whose pair lies inside the source, then the last ones, which repeat its edge.
      const uint32_t paired = static_cast<uint32_t>(
          std::min<uint64_t>(cols, w_ > 2 * static_cast<uint64_t>(x0) ? (w_ - 2 * static_cast<uint64_t>(x0)) / 2 : 0));
      reducePairs(row0 + 8 * static_cast<size_t>(x0), row1 + 8 * static_cast<size_t>(x0), have0, have1, paired, out);
      for (uint32_t j = paired; j < cols; ++j) {
        const size_t a = std::min<size_t>(2 * static_cast<size_t>(x0 + j), w_ - 1) * 4;
        const size_t b = std::min<size_t>(2 * static_cast<size_t>(x0 + j) + 1, w_ - 1) * 4;
        reducePixel(row0, row1, a, b, have0, have1, out + static_cast<size_t>(j) * 4);
      }
    }
    const std::span<const uint8_t> bytes = threadTileEncoder(deflateLevel_).encode(
        tile.data(), tileBytes_, static_cast<size_t>(t_) * 4, 4, TilePredictor::Horizontal8);
    slot.encoded[k].assign(bytes.begin(), bytes.end());
  }

  void writeRow(uint32_t r) {
    Slot& slot = slots_[r % 2];
    for (uint32_t k = 0; k < tilesOut_; ++k) {
      const std::vector<uint8_t>& bytes = slot.encoded[k];
      if (!writeFramedTile(dst_.tiles.fd, dst_.end, bytes)) throw std::runtime_error("pyramid write failed");
      dst_.tiles.tiles[static_cast<size_t>(r) * tilesOut_ + k] = {dst_.end + 4, bytes.size()};
      dst_.end += bytes.size() + kTileFrameBytes;
    }
  }

  const TileSource& src_;
  LevelFile& dst_;
  const uint32_t w_, h_, t_, w2_, h2_;
  const int deflateLevel_;
  const size_t stripRow_, tileBytes_;
  const uint32_t tilesAcross_, tilesOut_;
  const uint32_t rows_;        // output tile rows
  const uint32_t sourceRows_;  // source tile rows that are read
  Slot slots_[2];

  std::mutex mutex_;
  std::condition_variable ready_;
  bool failed_ = false;
  uint32_t read_ = 0;  // source tile rows read
  bool readBusy_ = false;
  uint32_t decodeRow_ = 0, decodeIndex_ = 0;  // next inflate job
  uint32_t encodeRow_ = 0, encodeIndex_ = 0;  // next compression job
  uint32_t written_ = 0;                      // output tile rows written
  bool writeBusy_ = false;
  std::vector<uint32_t> decoded_;  // inflated tiles per output row
  std::vector<uint32_t> encoded_;  // compressed tiles per output row
};

// Level files live beside the output only while buildPyramid runs, on success or failure.
class LevelFiles {
 public:
  LevelFiles() = default;
  LevelFiles(const LevelFiles&) = delete;
  LevelFiles& operator=(const LevelFiles&) = delete;
  ~LevelFiles() {
    for (LevelFile& level : levels) {
      if (level.tiles.fd >= 0) ::close(level.tiles.fd);
      std::error_code ignored;
      std::filesystem::remove(level.name, ignored);
    }
  }
  std::vector<LevelFile> levels;
};

// Closes a file descriptor on every path.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies the georeferencing tags of the open input into the new full-resolution directory.
void copyGeoTags(TIFF* from, TiffDirectory& to) {
  for (uint32_t tag : {tiff_tags::kModelPixelScale, tiff_tags::kModelTiepoint, tiff_tags::kGeoDoubleParams}) {
    uint16_t count = 0;
    double* values = nullptr;
    if (TIFFFieldWithTag(from, tag) && TIFFGetField(from, tag, &count, &values) && values)
      to.setDoubles(static_cast<uint16_t>(tag), std::span<const double>(values, count));
  }
  uint16_t count = 0;
  uint16_t* keys = nullptr;
  if (TIFFFieldWithTag(from, tiff_tags::kGeoKeyDirectory) &&
      TIFFGetField(from, tiff_tags::kGeoKeyDirectory, &count, &keys) && keys)
    to.setShorts(tiff_tags::kGeoKeyDirectory, std::span<const uint16_t>(keys, count));
  char* text = nullptr;
  if (TIFFFieldWithTag(from, tiff_tags::kGeoAsciiParams) &&
      TIFFGetField(from, tiff_tags::kGeoAsciiParams, &text) && text)
    to.setAscii(tiff_tags::kGeoAsciiParams, text);
}

}  // namespace

OverviewAccumulator::OverviewAccumulator(int32_t fullWidth, int32_t fullHeight, int32_t tileSize) {
  const int32_t m = std::max(fullWidth, fullHeight);
  while (factor < tileSize && m / factor > 2048) factor *= 2;
  width = (fullWidth + factor - 1) / factor;
  height = (fullHeight + factor - 1) / factor;
  sums.assign(static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0)) * 4, 0);
}

std::vector<uint8_t> OverviewAccumulator::image() const {
  const size_t cells = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<uint8_t> out(cells * 4, 0);
  const uint64_t full = static_cast<uint64_t>(factor) * static_cast<uint64_t>(factor);
  for (size_t i = 0; i < cells; ++i) {
    const uint32_t* s = sums.data() + 4 * i;
    const uint32_t n = s[3];
    if (n == 0 || 2 * static_cast<uint64_t>(n) < full) continue;
    out[4 * i] = static_cast<uint8_t>(s[0] / n);
    out[4 * i + 1] = static_cast<uint8_t>(s[1] / n);
    out[4 * i + 2] = static_cast<uint8_t>(s[2] / n);
    out[4 * i + 3] = 255;
  }
  return out;
}

std::vector<uint8_t> halveRgba(std::span<const uint8_t> rgba, int32_t width, int32_t height,
                               int32_t& outWidth, int32_t& outHeight) {
  outWidth = (width + 1) / 2;
  outHeight = (height + 1) / 2;
  std::vector<uint8_t> out(static_cast<size_t>(outWidth) * static_cast<size_t>(outHeight) * 4, 0);
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  for (int32_t y = 0; y < outHeight; ++y) {
    const uint8_t* row0 = rgba.data() + static_cast<size_t>(std::min(2 * y, height - 1)) * rowBytes;
    const uint8_t* row1 = rgba.data() + static_cast<size_t>(std::min(2 * y + 1, height - 1)) * rowBytes;
    uint8_t* dst = out.data() + static_cast<size_t>(y) * outWidth * 4;
    for (int32_t x = 0; x < outWidth; ++x) {
      const size_t a = static_cast<size_t>(std::min(2 * x, width - 1)) * 4;
      const size_t b = static_cast<size_t>(std::min(2 * x + 1, width - 1)) * 4;
      Reduction red;
      red.add(row0 + a);
      red.add(row0 + b);
      red.add(row1 + a);
      red.add(row1 + b);
      red.store(dst + static_cast<size_t>(x) * 4);
    }
  }
  return out;
}

void GeoTiffWriter::writeOverviews(const OverviewAccumulator& accumulator) {
  std::vector<uint8_t> level = accumulator.image();
  int32_t w = accumulator.width;
  int32_t h = accumulator.height;
  while (true) {
    writeOverview(w, h, level.data());
    if (std::max(w, h) <= 256) break;
    int32_t w2 = 0, h2 = 0;
    level = halveRgba(level, w, h, w2, h2);
    w = w2;
    h = h2;
  }
}

PyramidBuilder::PyramidBuilder(const std::string& path, uint32_t width, uint32_t height, uint32_t tileSize,
                               int deflateLevel)
    : width_(width), height_(height), t_(tileSize), deflateLevel_(deflateLevel) {
  if (t_ == 0 || t_ % 2 != 0) throw std::invalid_argument("bad pyramid tile size");
  uint32_t w = width, h = height;
  levels_.reserve(64);
  while (std::max(w, h) > 512) {
    Level level;
    level.width = (w + 1) / 2;
    level.height = (h + 1) / 2;
    level.across = (level.width + t_ - 1) / t_;
    level.down = (level.height + t_ - 1) / t_;
    level.tiles.assign(static_cast<size_t>(level.across) * level.down, StoredTile{});
    // Unnamed at once: nothing is left behind however the run ends.
    const std::string name = path + ".level" + std::to_string(levels_.size() + 1);
    level.fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (level.fd < 0) throw std::runtime_error("cannot create " + name);
    ::unlink(name.c_str());
    levels_.push_back(std::move(level));
    w = levels_.back().width;
    h = levels_.back().height;
  }
  partial_.resize(levels_.size());
}

PyramidBuilder::~PyramidBuilder() {
  for (Level& level : levels_)
    if (level.fd >= 0) ::close(level.fd);
}

std::unique_ptr<uint8_t[]> PyramidBuilder::takeBufferLocked() {
  const size_t bytes = static_cast<size_t>(t_) * t_ * 4;
  if (spare_.empty()) return std::make_unique<uint8_t[]>(bytes);  // zeroed
  std::unique_ptr<uint8_t[]> b = std::move(spare_.back());
  spare_.pop_back();
  std::fill_n(b.get(), bytes, 0);
  return b;
}

void PyramidBuilder::addTile(uint32_t tx, uint32_t ty, const uint8_t* rgba) { add(0, tx, ty, rgba); }

bool PyramidBuilder::complete() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Level& level : levels_)
    if (level.made != level.tiles.size()) return false;
  return true;
}

void PyramidBuilder::add(size_t from, uint32_t x, uint32_t y, const uint8_t* rgba) {
  if (from >= levels_.size()) return;
  const uint32_t t = t_;
  const uint32_t w = from == 0 ? width_ : levels_[from - 1].width;
  const uint32_t h = from == 0 ? height_ : levels_[from - 1].height;
  const uint32_t across = (w + t - 1) / t, down = (h + t - 1) / t;
  if (x >= across || y >= down) throw std::runtime_error("pyramid write failed");
  Level& up = levels_[from];
  const uint32_t X = x / 2, Y = y / 2;
  const uint32_t need = (2 * X + 1 < across ? 2 : 1) * (2 * Y + 1 < down ? 2 : 1);
  const uint64_t key = static_cast<uint64_t>(Y) * up.across + X;
  uint8_t* out = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Partial& p = partial_[from][key];
    if (!p.rgba) p.rgba = takeBufferLocked();
    out = p.rgba.get();
  }

  // This tile's quarter of the tile above, as LevelReducer halves: a column past the
  // source repeats the last one, a row past it is left out.
  const uint32_t half = t / 2;
  const uint32_t ox0 = x * half, oy0 = y * half;
  const uint32_t cols = std::min(half, up.width - ox0), rows = std::min(half, up.height - oy0);
  const size_t stride = static_cast<size_t>(t) * 4;
  const uint64_t left = static_cast<uint64_t>(x) * t;
  for (uint32_t i = 0; i < rows; ++i) {
    const uint64_t s = 2 * static_cast<uint64_t>(oy0 + i);
    const uint8_t* row0 = rgba + (s - static_cast<uint64_t>(y) * t) * stride;
    const uint8_t* row1 = row0 + stride;
    const bool have0 = s < h, have1 = s + 1 < h;
    uint8_t* dst = out + (static_cast<size_t>(oy0 + i - Y * t) * t + (ox0 - X * t)) * 4;
    // Columns whose pair lies inside the source (2 (ox0 + j) + 1 < w, at 2 j in the tile),
    // then the last ones, which repeat its edge.
    const uint32_t paired = static_cast<uint32_t>(
        std::min<uint64_t>(cols, w > 2 * static_cast<uint64_t>(ox0) ? (w - 2 * static_cast<uint64_t>(ox0)) / 2 : 0));
    reducePairs(row0, row1, have0, have1, paired, dst);
    for (uint32_t j = paired; j < cols; ++j) {
      const uint64_t gx = 2 * static_cast<uint64_t>(ox0 + j);
      const size_t a = static_cast<size_t>(std::min<uint64_t>(gx, w - 1) - left) * 4;
      const size_t b = static_cast<size_t>(std::min<uint64_t>(gx + 1, w - 1) - left) * 4;
      reducePixel(row0, row1, a, b, have0, have1, dst + static_cast<size_t>(j) * 4);
    }
  }

  std::unique_ptr<uint8_t[]> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = partial_[from].find(key);
    if (++it->second.got < need) return;
    done = std::move(it->second.rgba);
    partial_[from].erase(it);
  }
  const std::span<const uint8_t> bytes = threadTileEncoder(deflateLevel_).encode(
      done.get(), static_cast<size_t>(t) * t * 4, stride, 4, TilePredictor::Horizontal8);
  uint64_t at = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    at = up.end;
    up.end += bytes.size() + kTileFrameBytes;
  }
  if (!writeFramedTile(up.fd, at, bytes)) throw std::runtime_error("pyramid write failed");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    up.tiles[key] = {at + 4, bytes.size()};
    ++up.made;
  }
  add(from + 1, X, Y, done.get());
  std::lock_guard<std::mutex> lock(mutex_);
  spare_.push_back(std::move(done));
}

namespace {

void layOut(const std::string& path, int deflateLevel, const PyramidBuilder* made) {

  GeoTiffFile input = GeoTiffFile::tryOpen(path);
  if (!input.get()) throw std::runtime_error("cannot open " + path);
  uint32_t width = 0, height = 0, t = 0;
  TIFFGetField(input.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(input.get(), TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(input.get(), TIFFTAG_TILEWIDTH, &t);
  // Tiles are moved unchanged under the writer's RGBA fields: any other layout would
  // come out corrupted.
  if (!TIFFIsTiled(input.get()) || t == 0 || width == 0 || height == 0 ||
      !isOwnRgbaLayout(input.get(), t))
    throw std::runtime_error("cannot build overviews for " + path + ": not a tiled RGBA GeoTIFF");

  CogLevel full{rgbaTileFields(width, height, t, false), {}, -1};
  copyGeoTags(input.get(), full.tags);
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  const uint32_t tiles = TIFFNumberOfTiles(input.get());
  if (!TIFFGetField(input.get(), TIFFTAG_TILEOFFSETS, &offsets) ||
      !TIFFGetField(input.get(), TIFFTAG_TILEBYTECOUNTS, &counts) || !offsets || !counts)
    throw std::runtime_error("tile copy failed");
  TileSource source;
  source.tiles.resize(tiles);
  for (uint32_t i = 0; i < tiles; ++i) source.tiles[i] = {offsets[i], offsets[i] == 0 ? 0 : counts[i]};
  input.close();
  FileDescriptor in{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw std::runtime_error("cannot open " + path);
  source.fd = in.fd;

  LevelFiles files;
  files.levels.reserve(64);  // halving a 32-bit size ends long before: the sources stay put
  uint64_t raw = rawTileBytes(width, height, t, 4), tileTotal = tiles;
  std::vector<CogLevel> reduced;
  if (made && made->width() == width && made->height() == height && made->tileSize() == t &&
      made->complete()) {
    for (const PyramidBuilder::Level& level : made->levels()) {
      reduced.push_back({rgbaTileFields(level.width, level.height, t, true), level.tiles, level.fd});
      raw += rawTileBytes(level.width, level.height, t, 4);
      tileTotal += level.tiles.size();
    }
  } else if (std::max(width, height) > 512) {
    const TileSource* from = &source;
    uint32_t w = width, h = height;
    while (true) {
      files.levels.push_back({});
      LevelFile& level = files.levels.back();
      level.name = path + ".level" + std::to_string(files.levels.size());
      level.width = (w + 1) / 2;
      level.height = (h + 1) / 2;
      level.tiles.fd = open(level.name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (level.tiles.fd < 0) throw std::runtime_error("cannot create " + level.name);
      LevelReducer(*from, w, h, t, level, level.width, level.height, deflateLevel).run();
      raw += rawTileBytes(level.width, level.height, t, 4);
      tileTotal += level.tiles.tiles.size();
      from = &level.tiles;
      w = level.width;
      h = level.height;
      if (std::max(w, h) <= 512) break;
    }
  }

  std::vector<CogLevel> cog;
  cog.push_back(std::move(full));
  cog.back().tiles = std::move(source.tiles);
  cog.back().source = in.fd;
  for (LevelFile& level : files.levels)
    cog.push_back({rgbaTileFields(level.width, level.height, t, true), std::move(level.tiles.tiles),
                   level.tiles.fd});
  for (CogLevel& level : reduced) cog.push_back(std::move(level));
  const std::string pyramid = path + ".pyramid";
  writeCog(pyramid, cog, needsBigTiff(raw, tileTotal));
  // rename() replaces the target atomically: the finished file is never absent. A staged
  // file whose levels were made alongside it is the caller's temporary: it goes first, as
  // ext4 writes out a file renamed over another at once (its guard for files replaced by
  // rename), which would cost the whole file's writeback here.
  std::error_code error;
  if (made) ::unlink(path.c_str());
  std::filesystem::rename(pyramid, path, error);
  if (error) {
    std::filesystem::remove(pyramid, error);
    throw std::runtime_error("cannot replace " + path);
  }
}

}  // namespace

void buildPyramid(const std::string& path, int deflateLevel) { layOut(path, deflateLevel, nullptr); }

void buildPyramid(const std::string& path, const PyramidBuilder& levels) {
  layOut(path, levels.deflateLevel(), &levels);
}

}  // namespace skylay
