#include "geo/overviews.h"

#include <geotiff/xtiffio.h>
#include <omp.h>
#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "geo/geotiff_writer.h"
#include "geo/parallel.h"
#include "geo/tile_codec.h"

namespace skylay {

namespace {

constexpr ttag_t kGeoTags[] = {33550, 33922, 34735, 34736, 34737};

// Owns an open TIFF handle; closes it with the opener's matching close.
class TiffHandle {
 public:
  TiffHandle() = default;
  TiffHandle(TIFF* tif, bool geo) : tif_(tif), geo_(geo) {}
  ~TiffHandle() { reset(); }
  TiffHandle(const TiffHandle&) = delete;
  TiffHandle(TiffHandle&& other) noexcept : tif_(other.tif_), geo_(other.geo_) { other.tif_ = nullptr; }
  TiffHandle& operator=(const TiffHandle&) = delete;
  TiffHandle& operator=(TiffHandle&& other) noexcept {
    if (this != &other) {
      reset();
      tif_ = other.tif_;
      geo_ = other.geo_;
      other.tif_ = nullptr;
    }
    return *this;
  }
  TIFF* get() const { return tif_; }
  void reset() {
    if (!tif_) return;
    TIFF* tif = tif_;
    tif_ = nullptr;
    if (geo_)
      XTIFFClose(tif);
    else
      TIFFClose(tif);
  }

 private:
  TIFF* tif_ = nullptr;
  bool geo_ = false;
};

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
    out[0] = static_cast<uint8_t>(r / n);
    out[1] = static_cast<uint8_t>(g / n);
    out[2] = static_cast<uint8_t>(b / n);
    out[3] = 255;
  }
};

void copyRawTiles(TIFF* from, TIFF* to) {
  const uint32_t count = TIFFNumberOfTiles(from);
  uint64_t* byteCounts = nullptr;
  if (count > 0 && !TIFFGetField(from, TIFFTAG_TILEBYTECOUNTS, &byteCounts))
    throw std::runtime_error("tile copy failed");
  std::vector<uint8_t> buffer;
  for (uint32_t i = 0; i < count; ++i) {
    buffer.resize(std::max<uint64_t>(byteCounts[i], 1));
    const tmsize_t got =
        TIFFReadRawTile(from, i, buffer.data(), static_cast<tmsize_t>(buffer.size()));
    if (got < 0 || TIFFWriteRawTile(to, i, buffer.data(), got) < 0)
      throw std::runtime_error("tile copy failed");
  }
}

struct Level {
  std::string name;
  uint32_t width;
  uint32_t height;
};

// No more threads than tiles: idle members would only lengthen each join.
int teamFor(uint32_t tiles) {
  return static_cast<int>(std::clamp<int64_t>(tiles, 1, omp_get_max_threads()));
}

bool isOwnRgbaLayout(TIFF* tif, uint32_t t) {
  uint16_t compression = 0, predictor = 0, samples = 0, bits = 0, planar = 0, format = 0;
  uint32_t tw = 0, th = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
  return (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE) &&
         predictor == PREDICTOR_HORIZONTAL && samples == 4 && bits == 8 &&
         planar == PLANARCONFIG_CONTIG && format == SAMPLEFORMAT_UINT && tw == t && th == t;
}

// Writes the half-size level of src (w x h, tiles of t) into the open level file dst.
void reduceLevel(TIFF* src, uint32_t w, uint32_t h, uint32_t t, TIFF* dst, uint32_t w2,
                 uint32_t h2) {
  const size_t stripRow = static_cast<size_t>(w) * 4;
  std::vector<uint8_t> strip(stripRow * 2 * t);
  const size_t tileBytes = static_cast<size_t>(t) * t * 4;
  const uint32_t tilesAcross = (w + t - 1) / t;
  const uint32_t tilesOut = (w2 + t - 1) / t;
  std::vector<std::vector<uint8_t>> encoded(tilesOut);
  uint64_t* byteCounts = nullptr;
  if (!TIFFGetField(src, TIFFTAG_TILEBYTECOUNTS, &byteCounts) || !byteCounts)
    throw std::runtime_error("pyramid write failed");
  std::vector<std::vector<uint8_t>> stored(tilesAcross);

  for (uint32_t r = 0; static_cast<uint64_t>(r) * t < h2; ++r) {
    std::fill(strip.begin(), strip.end(), 0);
    for (uint32_t half = 0; half < 2; ++half) {
      const uint64_t tileRow = 2 * static_cast<uint64_t>(r) + half;
      const uint64_t y0 = tileRow * t;
      if (y0 >= h) continue;
      const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(t, h - y0));
      auto place = [&](const uint8_t* tile, uint32_t c) {
        const size_t bytes = static_cast<size_t>(std::min(t, w - c * t)) * 4;
        for (uint32_t i = 0; i < rows; ++i)
          std::copy_n(tile + static_cast<size_t>(i) * t * 4, bytes,
                      strip.data() + (static_cast<size_t>(half) * t + i) * stripRow +
                          static_cast<size_t>(c) * t * 4);
      };
      // The file is read in order on this thread; the tiles inflate side by side.
      for (uint32_t c = 0; c < tilesAcross; ++c) {
        const uint32_t tile = TIFFComputeTile(src, c * t, static_cast<uint32_t>(y0), 0, 0);
        stored[c].resize(static_cast<size_t>(std::max<uint64_t>(byteCounts[tile], 1)));
        const tmsize_t got = byteCounts[tile] == 0 ? -1
                                 : TIFFReadRawTile(src, tile, stored[c].data(),
                                                   static_cast<tmsize_t>(stored[c].size()));
        stored[c].resize(got > 0 ? static_cast<size_t>(got) : 0);
      }
      ExceptionCarrier carrier;
#pragma omp parallel num_threads(teamFor(tilesAcross))
      {
        std::vector<uint8_t> tileBuffer;
#pragma omp for schedule(dynamic)
        for (int64_t c = 0; c < static_cast<int64_t>(tilesAcross); ++c) {
          if (carrier.stopped() || stored[c].empty()) continue;
          carrier.run([&] {
            tileBuffer.resize(tileBytes);
            // An undecodable tile leaves its area transparent.
            if (threadTileDecoder().decode(stored[c], tileBuffer.data(), tileBytes,
                                           static_cast<size_t>(t) * 4, 4, TilePredictor::Horizontal8))
              place(tileBuffer.data(), static_cast<uint32_t>(c));
          });
        }
      }
      carrier.rethrow();
    }
    // Output tiles of this row are reduced and compressed side by side, then written in order.
    const uint64_t stripTop = 2 * static_cast<uint64_t>(r) * t;
    ExceptionCarrier carrier;
#pragma omp parallel num_threads(teamFor(tilesOut))
    {
      std::vector<uint8_t> outTile;
#pragma omp for schedule(dynamic)
      for (int64_t k = 0; k < static_cast<int64_t>(tilesOut); ++k) {
        if (carrier.stopped()) continue;
        carrier.run([&] {
          const uint32_t x0 = static_cast<uint32_t>(k) * t;
          outTile.assign(tileBytes, 0);
          for (uint32_t i = 0; i < t && static_cast<uint64_t>(r) * t + i < h2; ++i) {
            const uint64_t s = 2 * (static_cast<uint64_t>(r) * t + i);
            const uint8_t* row0 = strip.data() + (s - stripTop) * stripRow;
            const uint8_t* row1 = row0 + stripRow;
            const bool have0 = s < h;
            const bool have1 = s + 1 < h;
            uint8_t* out = outTile.data() + static_cast<size_t>(i) * t * 4;
            for (uint32_t j = 0; j < t && x0 + j < w2; ++j) {
              const size_t a = std::min<size_t>(2 * static_cast<size_t>(x0 + j), w - 1) * 4;
              const size_t b = std::min<size_t>(2 * static_cast<size_t>(x0 + j) + 1, w - 1) * 4;
              Reduction red;
              if (have0) {
                red.add(row0 + a);
                red.add(row0 + b);
              }
              if (have1) {
                red.add(row1 + a);
                red.add(row1 + b);
              }
              red.store(out + static_cast<size_t>(j) * 4);
            }
          }
          const std::span<const uint8_t> bytes = threadTileEncoder().encode(
              outTile.data(), tileBytes, static_cast<size_t>(t) * 4, 4, TilePredictor::Horizontal8);
          encoded[k].assign(bytes.begin(), bytes.end());
        });
      }
    }
    carrier.rethrow();
    for (uint32_t k = 0; k < tilesOut; ++k) {
      const uint32_t tile = TIFFComputeTile(dst, k * t, r * t, 0, 0);
      if (TIFFWriteRawTile(dst, tile, encoded[k].data(), static_cast<tmsize_t>(encoded[k].size())) < 0)
        throw std::runtime_error("pyramid write failed");
    }
  }
}

TiffHandle openLevel(const std::string& name) {
  TiffHandle handle(TIFFOpen(name.c_str(), "r"), false);
  if (!handle.get()) throw std::runtime_error("cannot open " + name);
  return handle;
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

void buildPyramid(const std::string& path) {
  TiffHandle input(XTIFFOpen(path.c_str(), "r"), true);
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

  std::vector<Level> levels;
  if (std::max(width, height) > 512) {
    TiffHandle source;  // empty while the source is the input
    uint32_t w = width, h = height;
    while (true) {
      Level level{path + ".level" + std::to_string(levels.size() + 1), (w + 1) / 2, (h + 1) / 2};
      {
        TiffHandle out(TIFFOpen(level.name.c_str(), "w8"), false);
        if (!out.get()) throw std::runtime_error("cannot create " + level.name);
        setRgbaTileFields(out.get(), level.width, level.height, t, false);
        reduceLevel(source.get() ? source.get() : input.get(), w, h, t, out.get(), level.width,
                    level.height);
        if (!TIFFFlush(out.get())) throw std::runtime_error("pyramid write failed");
        out.reset();
      }
      source = openLevel(level.name);
      w = level.width;
      h = level.height;
      levels.push_back(level);
      if (std::max(w, h) <= 512) break;
    }
  }

  const std::string pyramid = path + ".pyramid";
  {
    TiffHandle out(XTIFFOpen(pyramid.c_str(), "w8"), true);
    if (!out.get()) throw std::runtime_error("cannot create " + pyramid);
    setRgbaTileFields(out.get(), width, height, t, false);
    for (ttag_t tag : kGeoTags) {
      const TIFFField* field = TIFFFieldWithTag(input.get(), tag);
      if (!field) continue;
      if (TIFFFieldDataType(field) == TIFF_ASCII) {
        char* text = nullptr;
        if (TIFFGetField(input.get(), tag, &text) && text) TIFFSetField(out.get(), tag, text);
        continue;
      }
      uint16_t count = 0;
      void* values = nullptr;
      if (TIFFGetField(input.get(), tag, &count, &values) && values)
        TIFFSetField(out.get(), tag, count, values);
    }
    copyRawTiles(input.get(), out.get());
    input.reset();
    for (const Level& level : levels) {
      if (!TIFFWriteDirectory(out.get())) throw std::runtime_error("TIFF directory write failed");
      setRgbaTileFields(out.get(), level.width, level.height, t, true);
      TiffHandle from = openLevel(level.name);
      copyRawTiles(from.get(), out.get());
      from.reset();
      std::error_code ignored;
      std::filesystem::remove(level.name, ignored);
    }
    if (!TIFFFlush(out.get())) throw std::runtime_error("TIFF directory write failed");
    out.reset();
  }
  // rename() replaces the target atomically: the finished file is never absent.
  std::error_code error;
  std::filesystem::rename(pyramid, path, error);
  if (error) throw std::runtime_error("cannot replace " + path);
}

}  // namespace skylay
