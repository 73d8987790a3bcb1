/*
 * Builds a tiled Deflate GeoTIFF in two stages. The constructor fixes the tags and leaves room for
 * the full-resolution directory; tiles are then appended in the order they arrive, overviews after
 * them, and closing writes the directories. When the staged order is not already the COG order,
 * close() copies everything into a second file and renames it over the first. writeMutex_ guards
 * the end of the file, the tile order flag and the tile tables while workers write, and a negative
 * fd_ means the writer is closed.
 */
#include "geo/geotiff_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "geo/tiff_file.h"
#include "geo/tile_codec.h"

namespace skylay {

namespace {

// The extender that was registered before ours, null if there was none. gdalTagExtender calls it,
// so tags registered elsewhere stay known.
TIFFExtendProc previousExtender = nullptr;
std::once_flag extenderOnce;

// Serves handles opened through libtiff; the writer encodes its own directories with TiffDirectory
// and does not need it.
void gdalTagExtender(TIFF* tif) {
  static const TIFFFieldInfo fields[] = {
      {tiff_tags::kGdalNoData, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
       const_cast<char*>("GDALNoDataValue")},
  };
  TIFFMergeFieldInfo(tif, fields, sizeof(fields) / sizeof(fields[0]));
  if (previousExtender) previousExtender(tif);
}

// The fields every kind shares: size, square tiles, contiguous samples, Deflate.
TiffDirectory commonFields(uint32_t width, uint32_t height, uint32_t tileSize) {
  TiffDirectory d;
  d.setShortOrLong(tiff_tag::kImageWidth, width);
  d.setShortOrLong(tiff_tag::kImageLength, height);
  d.setShortOrLong(tiff_tag::kTileWidth, tileSize);
  d.setShortOrLong(tiff_tag::kTileLength, tileSize);
  d.setShort(tiff_tag::kPlanarConfig, PLANARCONFIG_CONTIG);
  d.setShort(tiff_tag::kCompression, COMPRESSION_ADOBE_DEFLATE);
  return d;
}

// BitsPerSample and SampleFormat need one value per sample, so four 8-bit samples give 8, 8, 8, 8.
// `extra` describes the samples beyond the photometric ones: one for RGB with alpha, three for
// four floats under MINISBLACK. The predictor must match the one the tiles are encoded with, or
// readers decode wrong pixels.
void setSamples(TiffDirectory& d, uint16_t samples, uint16_t bits, uint16_t format, uint16_t photometric,
                std::span<const uint16_t> extra, uint16_t predictor) {
  const std::vector<uint16_t> bitsEach(samples, bits), formatEach(samples, format);
  d.setShort(tiff_tag::kSamplesPerPixel, samples);
  d.setShorts(tiff_tag::kBitsPerSample, bitsEach);
  d.setShorts(tiff_tag::kSampleFormat, formatEach);
  d.setShort(tiff_tag::kPhotometric, photometric);
  if (!extra.empty()) d.setShorts(tiff_tag::kExtraSamples, extra);
  d.setShort(tiff_tag::kPredictor, predictor);
}

// The GeoKey directory libgeotiff writes for these keys: version 1.1.0, then the keys in
// order, each a short held in the directory itself.
std::vector<uint16_t> geoKeys(int32_t epsg) {
  const bool geographic = epsg == 4326;
  const uint16_t code = static_cast<uint16_t>(epsg);
  // After the header, whose last number counts the keys, each row is key, location 0, count 1,
  // value. EPSG 32633 ends in 3072, 0, 1, 32633, while 4326 ends in 2048, 0, 1, 4326.
  return {1, 1, 0, 3,
          1024, 0, 1, static_cast<uint16_t>(geographic ? 2 : 1),
          1025, 0, 1, 1,
          static_cast<uint16_t>(geographic ? 2048 : 3072), 0, 1, geographic ? uint16_t{4326} : code};
}

// Both divisions round up, so a partly covered edge tile counts: 1000 x 600 in tiles of 256 gives
// 4 * 3 = 12.
uint64_t tileCount(uint64_t width, uint64_t height, uint64_t t) {
  return ((width + t - 1) / t) * ((height + t - 1) / t);
}

}  // namespace

void installGdalTagExtender() {
  // Once per process: a second registration would get gdalTagExtender back as the previous
  // extender, and it would then call itself without end.
  std::call_once(extenderOnce, [] { previousExtender = TIFFSetTagExtender(gdalTagExtender); });
}

TiffDirectory rgbaTileFields(uint32_t width, uint32_t height, uint32_t tileSize, bool reduced) {
  TiffDirectory d = commonFields(width, height, tileSize);
  if (reduced) d.setLong(tiff_tag::kNewSubfileType, FILETYPE_REDUCEDIMAGE);
  const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  setSamples(d, 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, extra, PREDICTOR_HORIZONTAL);
  return d;
}

GeoTiffWriter::GeoTiffWriter(const std::string& path, int32_t width, int32_t height, Kind kind,
                             int32_t tileSize, const Georef& georef, double left, double top,
                             double pixelSize, double nodata, double pixelSizeY, int deflateLevel)
    : path_(path),
      kind_(kind == Rgba8 || kind == Float32x4 ? kind : Float32),
      pixelSizeY_(pixelSizeY),
      tileSize_(tileSize),
      deflateLevel_(deflateLevel) {
  installGdalTagExtender();
  // Arguments are checked before the file is opened, so a bad call leaves an existing file
  // untouched.
  if (deflateLevel < kMinDeflateLevel || deflateLevel > kMaxDeflateLevel)
    throw std::invalid_argument("Deflate level must be 1 to 12");
  if (width <= 0 || height <= 0 || tileSize <= 0)
    throw std::runtime_error("cannot create " + path);
  const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height),
                 t = static_cast<uint32_t>(tileSize);
  // Unsigned arithmetic keeps w + t - 1 from overflowing even when both are the largest int32_t.
  tilesAcross_ = static_cast<int32_t>((w + t - 1) / t);
  tilesDown_ = static_cast<int32_t>((h + t - 1) / t);

  Level full;
  int64_t bytesPerPixel = 4;
  if (kind_ == Rgba8) {
    full.tags = rgbaTileFields(w, h, t, false);
  } else {
    full.tags = commonFields(w, h, t);
    const bool four = kind_ == Float32x4;
    const uint16_t extra[] = {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED};
    setSamples(full.tags, four ? 4 : 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK,
               four ? std::span<const uint16_t>(extra) : std::span<const uint16_t>(),
               PREDICTOR_FLOATINGPOINT);
    if (four) bytesPerPixel = 16;
    char text[64];
    std::snprintf(text, sizeof text, "%f", nodata);
    full.tags.setAscii(tiff_tags::kGdalNoData, text);
  }
  // Edge tiles are stored whole too, so this is the size of every uncompressed tile and what
  // writeTile reads from its caller.
  tileBytes_ = static_cast<int64_t>(tileSize) * tileSize * bytesPerPixel;

  // A pixelSizeY of zero or less means square pixels.
  const double scale[3] = {pixelSize, pixelSizeY > 0 ? pixelSizeY : pixelSize, 0};
  // Ties raster corner (0, 0) to projected coordinates by adding the local origin back: left 12.5
  // with ox 500000 gives 500012.5.
  const double tiepoint[6] = {0, 0, 0, left + georef.ox, top + georef.oy, 0};
  full.tags.setDoubles(tiff_tags::kModelPixelScale, scale);
  full.tags.setDoubles(tiff_tags::kModelTiepoint, tiepoint);
  full.tags.setShorts(tiff_tags::kGeoKeyDirectory, geoKeys(georef.epsg));

  // Classic TIFF unless the image, with every overview it may get, may pass 4 GiB.
  full.rawBytes = rawTileBytes(w, h, t, static_cast<uint64_t>(bytesPerPixel));
  full.tiles.resize(static_cast<size_t>(tilesAcross_) * static_cast<size_t>(tilesDown_));
  uint64_t raw = full.rawBytes, tiles = full.tiles.size();
  if (kind_ == Rgba8)
    for (uint64_t lw = w, lh = h; std::max(lw, lh) > 256;) {
      // Halves, rounding up, until the longer side is at most 256: 1000 x 600 adds 500 x 300 and
      // 250 x 150.
      lw = (lw + 1) / 2;
      lh = (lh + 1) / 2;
      raw += rawTileBytes(lw, lh, t, 4);
      tiles += tileCount(lw, lh, t);
    }
  bigTiff_ = needsBigTiff(raw, tiles);

  // Placeholder tables of full length, so that encodedSize counts them and the first tile lands
  // behind the finished directory.
  const std::vector<uint64_t> zeros(full.tiles.size(), 0);
  full.tags.setTileTable(tiff_tag::kTileOffsets, zeros, bigTiff_);
  full.tags.setTileTable(tiff_tag::kTileByteCounts, zeros, bigTiff_);
  end_ = firstDirectoryOffset(bigTiff_) + full.tags.encodedSize(bigTiff_);
  levels_.push_back(std::move(full));

  // Truncated only when it holds something: ext4 flushes a file truncated on opening when
  // it is closed (its guard for files rewritten in place), which would write out the whole
  // staged image just before the layout pass reads it back. A file reserved empty by the
  // caller skips that.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  struct stat st {};
  // The destructor does not run when a constructor throws, so the descriptor is closed here; the
  // negative fd_ then raises the error below.
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd_, 0) != 0))) release();
  if (fd_ < 0) throw std::runtime_error("cannot create " + path);
}

GeoTiffWriter::~GeoTiffWriter() {
  // A writer destroyed while a failure unwinds leaves a readable partial file.
  if (fd_ < 0) return;
  // A destructor must not throw, and nobody is left to tell, so a failure here is dropped. No lock
  // is taken: the workers must have finished.
  try {
    writeStagedDirectories(rowMajor_ && levels_.size() == 1);
  } catch (...) {
  }
  release();
}

void GeoTiffWriter::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void GeoTiffWriter::writeTile(int32_t tx, int32_t ty, const void* data) {
  if (tx < 0 || ty < 0 || tx >= tilesAcross_ || ty >= tilesDown_)
    throw std::runtime_error("TIFF tile write failed");
  // Compressing and writing here, outside the lock, lets the workers do both side by side.
  const int samples = kind_ == Float32 ? 1 : 4;
  const std::span<const uint8_t> encoded = threadTileEncoder(deflateLevel_).encode(
      data, static_cast<size_t>(tileBytes_), static_cast<size_t>(tileBytes_ / tileSize_), samples,
      kind_ == Rgba8 ? TilePredictor::Horizontal8 : TilePredictor::Float32);
  const int64_t index = int64_t{ty} * tilesAcross_ + tx;
  uint64_t at = 0;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (fd_ < 0 || levels_.size() > 1) throw std::runtime_error("TIFF tile write failed");
    // Claims a range of the file under the lock, so that writes running side by side cannot
    // overlap.
    at = end_;
    end_ += encoded.size() + kTileFrameBytes;
    // Order means strictly rising indices: 0, 2, 5 keeps the flag, while 0, 2, 1 or a repeated
    // tile clears it and makes close() lay the file out again.
    if (index <= lastTile_) rowMajor_ = false;
    lastTile_ = index;
  }
  if (!writeFramedTile(fd_, at, encoded)) throw std::runtime_error("TIFF tile write failed");
  // Recorded after the bytes are out, so a failed tile keeps size 0 in the table. The lock is
  // needed again because writeOverview may move the elements of levels_.
  std::lock_guard<std::mutex> lock(writeMutex_);
  levels_[0].tiles[static_cast<size_t>(index)] = {at + 4, encoded.size()};
}

// Expects tightly packed rows of width * 4 bytes. Call it after the last full-resolution tile,
// which writeTile refuses from then on, and from larger to smaller levels, since writeCog stores
// the last level first.
void GeoTiffWriter::writeOverview(int32_t width, int32_t height, const uint8_t* rgba) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (fd_ < 0 || kind_ != Rgba8 || width <= 0 || height <= 0)
    throw std::runtime_error("TIFF directory write failed");
  const uint32_t t = static_cast<uint32_t>(tileSize_);
  Level level;
  level.tags = rgbaTileFields(static_cast<uint32_t>(width), static_cast<uint32_t>(height), t, true);
  level.rawBytes = rawTileBytes(static_cast<uint64_t>(width), static_cast<uint64_t>(height), t, 4);
  level.tiles.resize(tileCount(static_cast<uint64_t>(width), static_cast<uint64_t>(height), t));
  const std::vector<uint64_t> zeros(level.tiles.size(), 0);
  level.tags.setTileTable(tiff_tag::kTileOffsets, zeros, bigTiff_);
  level.tags.setTileTable(tiff_tag::kTileByteCounts, zeros, bigTiff_);

  const size_t rowBytes = static_cast<size_t>(tileSize_) * 4;
  std::vector<uint8_t> buffer(rowBytes * static_cast<size_t>(tileSize_));
  size_t index = 0;
  for (int32_t y = 0; y < height; y += tileSize_) {
    for (int32_t x = 0; x < width; x += tileSize_, ++index) {
      // Cleared for each tile, so the part of an edge tile outside the image is transparent and
      // not left over from the previous tile.
      std::fill(buffer.begin(), buffer.end(), 0);
      const int32_t rows = std::min(tileSize_, height - y);
      // With width 300 and tiles of 256, the second tile takes 44 pixels, 176 bytes a row.
      const size_t bytes = static_cast<size_t>(std::min(tileSize_, width - x)) * 4;
      for (int32_t r = 0; r < rows; ++r)
        std::copy_n(rgba + ((static_cast<size_t>(y) + static_cast<size_t>(r)) * static_cast<size_t>(width) +
                            static_cast<size_t>(x)) * 4,
                    bytes, buffer.data() + static_cast<size_t>(r) * rowBytes);
      const std::span<const uint8_t> encoded =
          threadTileEncoder(deflateLevel_).encode(buffer.data(), buffer.size(), rowBytes, 4, TilePredictor::Horizontal8);
      if (!writeFramedTile(fd_, end_, encoded)) throw std::runtime_error("TIFF overview write failed");
      level.tiles[index] = {end_ + 4, encoded.size()};
      end_ += encoded.size() + kTileFrameBytes;
    }
  }
  // Added when complete: after a failure the tiles already written are unused bytes that no
  // directory points to.
  levels_.push_back(std::move(level));
}

bool GeoTiffWriter::writeStagedDirectories(bool cogLayout) {
  // The full-resolution directory fills the room left for it; overview directories follow
  // the last tile.
  std::vector<TiffDirectory> dirs;
  std::vector<uint64_t> offsets;
  // TIFF directories start at even offsets: an end of 1001 becomes 1002.
  uint64_t at = end_ + (end_ & 1);
  try {
    for (size_t i = 0; i < levels_.size(); ++i) {
      Level& level = levels_[i];
      std::vector<uint64_t> offs(level.tiles.size()), counts(level.tiles.size());
      for (size_t k = 0; k < level.tiles.size(); ++k) {
        offs[k] = level.tiles[k].offset;
        counts[k] = level.tiles[k].size;
      }
      level.tags.setTileTable(tiff_tag::kTileOffsets, offs, bigTiff_);
      level.tags.setTileTable(tiff_tag::kTileByteCounts, counts, bigTiff_);
      dirs.push_back(level.tags);
      if (i == 0) {
        offsets.push_back(firstDirectoryOffset(bigTiff_));
      } else {
        offsets.push_back(at);
        at += level.tags.encodedSize(bigTiff_);
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  return writeDirectories(fd_, bigTiff_, cogLayout, dirs, offsets);
}

void GeoTiffWriter::closeForPyramid() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (fd_ < 0) return;
  const bool ok = writeStagedDirectories(rowMajor_ && levels_.size() == 1);
  const int fd = fd_;
  fd_ = -1;
  // close() is evaluated first, so the descriptor is closed even when the directories failed.
  if (::close(fd) != 0 || !ok) throw std::runtime_error("TIFF directory write failed");
}

void GeoTiffWriter::close() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (fd_ < 0) return;
  uint64_t raw = 0, tiles = 0;
  for (const Level& level : levels_) {
    raw += level.rawBytes;
    tiles += level.tiles.size();
  }
  // The format is judged again from the levels really written. The constructor allowed for
  // overviews, so an Rgba8 image that got none may be staged as BigTIFF and still fit classic
  // TIFF; it is then laid out again.
  const bool inPlace = rowMajor_ && levels_.size() == 1 && bigTiff_ == needsBigTiff(raw, tiles);
  // The staged file is made readable first, so that a failed layout pass leaves a whole file.
  if (!writeStagedDirectories(inPlace)) {
    release();
    throw std::runtime_error("TIFF directory write failed");
  }
  if (!inPlace) {
    std::vector<CogLevel> cog;
    for (const Level& level : levels_) cog.push_back({level.tags, level.tiles, fd_});
    // Next to the target, so the rename stays within one file system and replaces the staged file
    // in one step.
    const std::string temporary = path_ + ".layout";
    try {
      writeCog(temporary, cog, needsBigTiff(raw, tiles));
    } catch (...) {
      // writeCog has removed its own partial file; the staged one stays at path_ and is readable.
      release();
      throw;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path_, error);
    if (error) {
      std::filesystem::remove(temporary, error);
      release();
      throw std::runtime_error("cannot replace " + path_);
    }
  }
  const int fd = fd_;
  fd_ = -1;
  // Checked because a delayed write error may show up only here. fd_ is already cleared, so the
  // destructor does not write or close again.
  if (::close(fd) != 0) throw std::runtime_error("TIFF directory write failed");
}

}  // namespace skylay
