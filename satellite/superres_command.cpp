/*
 * Takes a four-band 16-bit image to 4 times its resolution: the pixels become padded float planes,
 * overlapping 128-pixel tiles of these go through the network and the frequency blend, and the
 * stitched result is written as a stretched colour image and a reflectance raster. The run checks
 * arguments, output names, memory, band layout, mask and ring before the network starts, so bad
 * input costs little time. One grid record ties the steps together: input planes and validity use
 * the padded size, while results and ring mask use 4 times the unpadded size. Invalid pixels still
 * pass through the network and are dropped only on writing.
 */
#include "satellite/superres_command.h"

#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "core/command_line.h"
#include "core/format.h"
#include "core/memory.h"
#include "geo/geotiff_writer.h"
#include "geo/tiff_file.h"
#include "core/output_files.h"
#include "core/progress.h"
#include "geo/geotiff_writer.h"
#include "satellite/lowpass_blend.h"
#include "satellite/onnx_runtime.h"
#include "satellite/raster_io.h"

namespace skylay {

namespace {

constexpr int kBands = 4;
constexpr int kScale = 4;
// Tile edge of the reflectance GeoTIFF in output pixels, independent of the 128 and 512 pixel
// tiles of the network.
constexpr int kReflTile = 256;
constexpr float kNodata = -9999.0f;
constexpr float kGamma = 0.8333333f;
const int64_t kInputShape[] = {1, kBands, kLowResTile, kLowResTile};
// A vector, unlike the input shape, so that networkOutput can compare it directly with the shape
// the runtime reports.
const std::vector<int64_t> kOutputShape = {1, kBands, kHighResTile, kHighResTile};

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Options {
  std::vector<std::string> positional;
  float offset = 0;
  std::string ring;
};

const char* kFiles =
    "bgrn.tif          Sentinel-2 bands B02, B03, B04, B08 in that order, 16-bit, stripped and\n"
    "                  pixel-interleaved; a pixel is invalid where B02 is 0 or a fifth band is 0\n"
    "model.onnx        input \"lr\": float 1x4x128x128, output \"sr\": float 1x4x512x512; planes red\n"
    "                  (B04), green (B03), blue (B02), near infrared (B08), reflectance 0 to 1 =\n"
    "                  (DN - offset) / 10000\n"
    "lowpass_mask.f32  512 x 512 float32 little-endian weights in [0, 1], row by row, no header\n"
    "                  (1 MiB); the zero frequency at row 256, column 256 (centred); 1 keeps the\n"
    "                  input's own frequency, 0 the network's\n";

const char* kOutputs =
    "<out_prefix>_sr.tif       true colour, RGBA 8-bit at 4x the resolution, with overviews\n"
    "<out_prefix>_sr_refl.tif  the four reflectance bands as float32 (red, green, blue, near\n"
    "                          infrared), nodata -9999\n"
    "prints PROGRESS <done>/<total> after each 128-pixel tile, then\n"
    "superres <w>x<h> -> <4w>x<4h> done";

// Returns the exit status when the command must not run.
std::optional<int> parseArguments(int argc, char** argv, Options& o) {
  // The four slots must exist before cl.arg binds to them by index below; growing the vector after
  // that could move the strings.
  o.positional.resize(4);
  CommandLine cl("superres",
                 "Raises a four-band Sentinel-2 image to 4 times its resolution with an ONNX network "
                 "run on the CPU, restores its low frequencies from the input, and writes a true-colour "
                 "and a reflectance GeoTIFF. Needs ONNX Runtime (lib/libonnxruntime.so.1 beside the "
                 "executable, or on the library path).");
  static const std::string files = std::string(kFiles) + kSatelliteRingFile;
  cl.arg("bgrn.tif", o.positional[0], "the Sentinel-2 image (below)")
      .arg("model.onnx", o.positional[1], "the network (contract below)")
      .arg("lowpass_mask.f32", o.positional[2], "low-pass weights of the frequency blend (below)")
      .arg("out_prefix", o.positional[3], "prefix of the two output files")
      .option("--offset", "DN", o.offset,
              "digital number subtracted before dividing by 10000 (1000 for products of processing "
              "baseline 04.00 and later)")
      .option("--ring", "ring.txt", o.ring, "clip both outputs to this polygon")
      .defaultText("none")
      .section("files", files)
      .section("output", kOutputs)
      .section("example", "skylay superres s2_bgrn.tif sr.onnx lowpass.f32 s2 --offset 1000");
  return cl.parse(argc, argv);
}

// Refuses early, from the header alone, an image whose planes would not fit in memory, so
// the run fails with a message instead of being killed half-way.
void checkMemory(const std::string& path) {
  const GeoTiffFile file = GeoTiffFile::tryOpen(path, "r", GeoTiffFile::PlainTiff);
  TIFF* tif = file.get();
  if (!tif) return;  // the reader reports it
  // TIFFGetField leaves its variable untouched when a tag is absent, so these start values decide
  // what a header without sizes yields.
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  if (bits != 16 || samples < kBands) return;  // rejected after reading
  // Doubles keep the products from overflowing 32 bits. With four samples the sum below is 17
  // bytes of planes and validity plus 8 + 256 + 16 + 64 bytes for each input pixel, 361 in all
  // once the image is at least 128 pixels each way; 1000 x 1000 pixels thus need 361 MB plus the
  // fixed 256 MiB.
  double w = width, h = height;
  double padded = std::max(w, double(kLowResTile)) * std::max(h, double(kLowResTile));
  // Reflectance planes and validity, the raster, result planes, ring mask and RGBA at 4x,
  // plus the runtime and the blend's buffers.
  double needed = padded * (16 + 1) + w * h * (2.0 * samples + 64 * 4 + 16 + 64) +
                  256.0 * 1024 * 1024;
  // Output sizes are held in int32_t as kScale * width, so a side of 536870912 pixels or more
  // would overflow whatever the memory.
  bool tooWide = 4.0 * w > std::numeric_limits<int32_t>::max() ||
                 4.0 * h > std::numeric_limits<int32_t>::max();
  // Where the available memory is unknown, only the size limit can refuse the image.
  auto available = availableMemory();
  if (tooWide || (available && needed > *available)) {
    constexpr double GiB = 1024.0 * 1024 * 1024;
    throw std::runtime_error(
        "image too large: superres of " + std::to_string(width) + "x" + std::to_string(height) +
        " needs about " + formatG(needed / GiB, 3) + " GiB of memory" +
        (available ? ", " + formatG(*available / GiB, 3) + " GiB available" : std::string()));
  }
}

// Geometry shared by all steps. Padding is added on the right and bottom only, so the origin holds
// for the padded planes and the outputs alike; the pixel sizes are the input's and get divided by
// kScale for output.
struct Grid {
  int32_t width = 0, height = 0;
  int32_t padW = 0, padH = 0;
  double originX = 0, originY = 0, pixelSizeX = 0, pixelSizeY = 0;
  int32_t epsg = 0;
};

// Reflectance planes (red, green, blue, near infrared), padH x padW each, mirrored beyond
// the image, and the validity of each padded position.
struct Planes {
  // Both vectors have a row stride of padW, not width. Validity stays 0 in the padding, although
  // the reflectance there holds mirrored values.
  std::vector<float> reflectance;
  std::vector<uint8_t> valid;
};

// Splits the interleaved samples into one plane per band. The caller must have checked for 16-bit
// samples and at least four of them, since rows are addressed as width * samples * 2 bytes without
// gaps.
Planes buildPlanes(const Raster& raster, const Grid& g, float offset) {
  Planes p;
  const size_t planeSize = size_t(g.padW) * size_t(g.padH);
  p.reflectance.resize(planeSize * kBands);
  p.valid.assign(planeSize, 0);
  const int spp = raster.samplesPerPixel;
  const size_t rowBytes = size_t(g.width) * size_t(spp) * 2;
  // Network plane of each input sample: B02 -> 2, B03 -> 1, B04 -> 0, B08 -> 3.
  constexpr int kPlaneOfSample[kBands] = {2, 1, 0, 3};
  // Reflects about the last pixel without repeating it: with n = 100, position 100 reads 98 and
  // 127 reads 71. In an image too small for one reflection the index turns negative and the clamp
  // repeats pixel 0, as for n = 10 and k = 30, where 18 - 30 = -12.
  auto mirror = [](int32_t k, int32_t n) {
    int32_t m = k < n ? k : 2 * n - 2 - k;
    return std::clamp(m, 0, n - 1);
  };
  for (int32_t k = 0; k < g.padH; ++k) {
    const uint8_t* row = raster.data.data() + size_t(mirror(k, g.height)) * rowBytes;
    for (int32_t l = 0; l < g.padW; ++l) {
      // Room for the four bands and an optional fifth validity sample; samples beyond the fifth
      // are ignored. With four samples s[4] stays 0, which is why the validity test below looks at
      // spp first.
      uint16_t s[5] = {};
      std::memcpy(s, row + size_t(mirror(l, g.width)) * size_t(spp) * 2,
                  size_t(std::min(spp, 5)) * 2);
      size_t at = size_t(k) * size_t(g.padW) + size_t(l);
      for (int b = 0; b < kBands; ++b) {
        // With offset 1000 a value of 3000 becomes 0.2, while 500 gives -0.05 and is clamped to 0.
        float v = (static_cast<float>(s[b]) - offset) / 10000.0f;
        p.reflectance[size_t(kPlaneOfSample[b]) * planeSize + at] = std::clamp(v, 0.0f, 1.0f);
      }
      if (k < g.height && l < g.width) p.valid[at] = s[0] != 0 && (spp < 5 || s[4] != 0);
    }
  }
  return p;
}

std::string describeShape(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

// The network's output, checked against the contract before any of it is read.
float* networkOutput(OnnxValue& out) {
  if (!out.isTensor()) throw std::runtime_error("model output sr is not a tensor");
  // The blend reads four planes of 512 x 512 floats from the bare pointer, so a different type or
  // shape would make it read wrong or foreign memory.
  int type = out.elementType();
  auto shape = out.shape();
  if (type != kOnnxFloat || shape != kOutputShape)
    throw std::runtime_error("model output sr is " + onnxTypeName(type) + " " +
                             describeShape(shape) + ", expected float " +
                             describeShape(kOutputShape));
  // The pointer refers to memory held by `out` and must not be used after that value is gone.
  return static_cast<float*>(out.data());
}

// Output range [begin, end) owned by tile index i of `starts` along an axis of n pixels.
std::pair<int32_t, int32_t> ownedRange(const std::vector<int32_t>& starts, size_t i, int32_t n) {
  // Inner tile edges give up 64 output pixels, or 16 input pixels, where the network sees little
  // context. A tile ends exactly where the next begins, so nothing is left out or written twice:
  // starts 0, 96, 172 for n = 300 give [0, 448), [448, 752) and [752, 1200). A single tile ends at
  // 4n, which leaves the padding out.
  int32_t begin = i == 0 ? 0 : kScale * starts[i] + 64;
  int32_t end = kScale * (i + 1 == starts.size() ? n : std::min(starts[i + 1] + 16, n));
  return {begin, end};
}

// Runs every tile through the network and the blend; returns the result planes at 4x.
std::vector<float> superResolve(const Planes& planes, const Grid& g, OnnxSession& session,
                                std::span<const float> mask, SuperResTimings& t) {
  const int32_t outW = kScale * g.width, outH = kScale * g.height;
  const size_t outPlane = size_t(outW) * size_t(outH);
  const size_t padPlane = size_t(g.padW) * size_t(g.padH);
  std::vector<float> result(outPlane * kBands, 0.0f);
  // The unpadded sizes go in, because tileStarts raises them to 128 itself; a tile therefore stays
  // within padW and padH.
  const auto cols = tileStarts(g.width), rows = tileStarts(g.height);
  const int64_t total = int64_t(cols.size()) * int64_t(rows.size());
  // Holds the network input and afterwards supplies the low frequencies for the blend, so it must
  // stay unchanged until all bands of the tile are blended.
  std::vector<float> tile(kLowResBand * kBands);
  BlendBuffers buffers;
  int64_t done = 0;
  for (size_t iy = 0; iy < rows.size(); ++iy) {
    const int32_t Y = rows[iy];
    auto [rowBegin, rowEnd] = ownedRange(rows, iy, g.height);
    for (size_t ix = 0; ix < cols.size(); ++ix) {
      const int32_t X = cols[ix];
      auto [colBegin, colEnd] = ownedRange(cols, ix, g.width);
      for (int b = 0; b < kBands; ++b)
        for (int r = 0; r < kLowResTile; ++r)
          std::memcpy(tile.data() + (size_t(b) * kLowResTile + r) * kLowResTile,
                      planes.reflectance.data() + size_t(b) * padPlane +
                          size_t(Y + r) * size_t(g.padW) + size_t(X),
                      kLowResTile * sizeof(float));
      {
        auto start = Clock::now();
        // The names lr and sr and both shapes are the contract printed in the help text.
        OnnxValue out = session.run("lr", tile, kInputShape, "sr");
        float* sr = networkOutput(out);
        t.inference += secondsSince(start);
        start = Clock::now();
        for (int b = 0; b < kBands; ++b) {
          auto blended = restoreLowFrequencies(
              std::span<float>(sr + size_t(b) * kHighResBand, kHighResBand),
              std::span<const float>(tile.data() + size_t(b) * kLowResBand, kLowResBand), mask,
              buffers);
          float* dst = result.data() + size_t(b) * outPlane;
          // R counts rows of the whole output and R - kScale * Y rows of the tile: for Y = 96 the
          // first owned row 448 is tile row 64. Only the owned part is copied, so tiles need no
          // averaging where they overlap.
          for (int32_t R = rowBegin; R < rowEnd; ++R)
            std::memcpy(dst + size_t(R) * size_t(outW) + size_t(colBegin),
                        blended.data() + size_t(R - kScale * Y) * kHighResTile +
                            size_t(colBegin - kScale * X),
                        size_t(colEnd - colBegin) * sizeof(float));
        }
        t.blend += secondsSince(start);
      }  // the runtime's output is released before the tile counts as done
      printProgress(++done, total);
    }
  }
  t.tiles = total;
  return result;
}

// Every second row and column inside: red, green and blue values, for the stretch limits.
std::vector<float> stretchPool(std::span<const float> result, const Grid& g,
                               std::span<const uint8_t> ring, std::span<const uint8_t> valid) {
  const int32_t outW = kScale * g.width, outH = kScale * g.height;
  const size_t outPlane = size_t(outW) * size_t(outH);
  std::vector<float> pool;
  // An upper bound, a quarter of the output pixels times three bands, so push_back does not
  // reallocate.
  pool.reserve(size_t((outW + 1) / 2) * size_t((outH + 1) / 2) * 3);
  for (int32_t R = 0; R < outH; R += 2)
    for (int32_t C = 0; C < outW; C += 2) {
      size_t at = size_t(R) * size_t(outW) + size_t(C);
      // The ring has one entry per output pixel, but validity one per padded input pixel: output
      // row 10, column 22 looks up input row 2, column 5.
      if (!ring[at] || !valid[size_t(R / kScale) * size_t(g.padW) + size_t(C / kScale)]) continue;
      // Near infrared is left out, since the limits serve the colour image alone.
      for (int b = 0; b < 3; ++b) pool.push_back(result[size_t(b) * outPlane + at]);
    }
  return pool;
}

// The ring mask on the output grid.
std::vector<uint8_t> outputRing(const std::string& ringPath, const Grid& g) {
  // The origin stays and the pixels shrink, so a 10 m input pixel becomes 2.5 m. Ring and result
  // then share the same index.
  return ringMask(ringPath, kScale * g.width, kScale * g.height, g.originX, g.originY,
                  g.pixelSizeX / kScale, g.pixelSizeY / kScale);
}

// Writes both outputs under temporary names and renames them into place together.
void writeOutputs(const std::string& prefix, std::span<const float> result, const Grid& g,
                  std::span<const uint8_t> valid, std::span<const uint8_t> ring) {
  const int32_t outW = kScale * g.width, outH = kScale * g.height;
  const size_t outPlane = size_t(outW) * size_t(outH);
  const double px = g.pixelSizeX / kScale, py = g.pixelSizeY / kScale;
  PendingOutputs outputs;
  const std::string rgbTemp = outputs.add(prefix + "_sr.tif");
  const std::string reflTemp = outputs.add(prefix + "_sr_refl.tif");
  // Both outputs use this one test, so the transparent pixels of the first are the nodata pixels
  // of the second.
  auto inside = [&](int32_t R, int32_t C) {
    return ring[size_t(R) * size_t(outW) + size_t(C)] &&
           valid[size_t(R / kScale) * size_t(g.padW) + size_t(C / kScale)];
  };
  {
    // The block frees the RGBA buffer before the float file is written. One pair of limits serves
    // all three colours, which keeps their balance.
    auto [lo, hi] = stretchLimits(stretchPool(result, g, ring, valid));
    // Pixels that are skipped below keep zeros, including alpha, and come out transparent.
    std::vector<uint8_t> rgba(outPlane * 4, 0);
    for (int32_t R = 0; R < outH; ++R)
      for (int32_t C = 0; C < outW; ++C) {
        if (!inside(R, C)) continue;
        size_t at = size_t(R) * size_t(outW) + size_t(C);
        for (int b = 0; b < 3; ++b) rgba[at * 4 + b] = stretchByte(result[b * outPlane + at], lo, hi);
        rgba[at * 4 + 3] = 255;
      }
    writeRgba(rgbTemp, outW, outH, rgba, g.epsg, g.originX, g.originY, px, py);
  }
  GeoTiffWriter writer(reflTemp, outW, outH, GeoTiffWriter::Float32x4, kReflTile,
                       Georef{g.epsg, 0, 0}, g.originX, g.originY, px, kNodata, py);
  std::vector<float> buffer(size_t(kReflTile) * kReflTile * kBands);
  for (int32_t ty = 0; ty * kReflTile < outH; ++ty)
    for (int32_t tx = 0; tx * kReflTile < outW; ++tx) {
      // The buffer is reused, so without this refill pixels outside the ring, the valid area or
      // the image edge would show the previous tile. For a width of 1200 the fifth tile fills only
      // 176 of its 256 columns.
      std::fill(buffer.begin(), buffer.end(), kNodata);
      for (int32_t r = 0; r < kReflTile && ty * kReflTile + r < outH; ++r)
        for (int32_t c = 0; c < kReflTile && tx * kReflTile + c < outW; ++c) {
          int32_t R = ty * kReflTile + r, C = tx * kReflTile + c;
          if (!inside(R, C)) continue;
          size_t at = size_t(R) * size_t(outW) + size_t(C);
          // The result is stored band after band, the file pixel by pixel, so the four values are
          // gathered here.
          float* px4 = buffer.data() + (size_t(r) * kReflTile + size_t(c)) * kBands;
          for (int b = 0; b < kBands; ++b) px4[b] = result[b * outPlane + at];
        }
      writer.writeTile(tx, ty, buffer.data());
    }
  // Closing finishes the float file before commit gives both files their final names; an exception
  // on the way skips the commit.
  writer.close();
  outputs.commit();
}

}  // namespace

// Returns strictly rising starts no more than 96 apart, so neighbours overlap by at least 32
// pixels, enough for the 16 that ownedRange drops on either side.
std::vector<int32_t> tileStarts(int32_t n) {
  const int32_t p = std::max(n, kLowResTile);
  if (n < kLowResTile + 1) return {p - kLowResTile};
  std::vector<int32_t> starts;
  int32_t v = 0;
  // For n = 300 the loop stops at the first start not below 76, giving 0 and 96, and the edge tile
  // adds 172. For n = 224 it stops after 0 and the edge tile adds 96, without a duplicate.
  do {
    starts.push_back(v);
    v += 96;
  } while (starts.back() < p - 224);
  starts.push_back(p - kLowResTile);
  return starts;
}

// Takes the pool by value because the selection reorders it. For 1000 values the limits are those
// of ranks 20 and 980, so outliers at both ends do not set the contrast.
std::pair<float, float> stretchLimits(std::vector<float> pool) {
  if (pool.size() <= 100) return {0.0f, 0.2f};
  const size_t n = pool.size(), loRank = n / 50, hiRank = 49 * n / 50;
  std::nth_element(pool.begin(), pool.begin() + loRank, pool.end());
  const float lo = pool[loRank];
  // Everything after loRank is already no smaller than lo, so the search for the upper rank can
  // leave out the front part.
  std::nth_element(pool.begin() + loRank + 1, pool.begin() + hiRank, pool.end());
  float hi = pool[hiRank];
  // Keeps the divisor in stretchByte positive for a flat image; the negated test also catches a
  // NaN.
  if (!(lo + 0.01f < hi)) hi = lo + 0.01f;
  return {lo, hi};
}

// Expects hi above lo, as stretchLimits guarantees. With limits 0 and 0.2 the value 0.1 is scaled
// to 0.5, raised by the gamma to about 0.561 and stored as 143.
uint8_t stretchByte(float value, float lo, float hi) {
  const float v = (value - lo) / (hi - lo);
  if (!(v >= 0.0f)) return 0;  // also NaN
  return static_cast<uint8_t>(std::pow(std::min(v, 1.0f), kGamma) * 255.0f + 0.5f);
}

int runSuperRes(int argc, char** argv) { return runSuperRes(argc, argv, nullptr); }

int runSuperRes(int argc, char** argv, SuperResTimings* timings) {
  SuperResTimings local;
  // Lets the phases below record their times without testing for a null pointer.
  SuperResTimings& t = timings ? *timings : local;
  Options options;
  if (const auto status = parseArguments(argc, argv, options)) return *status;
  const auto& pos = options.positional;
  // Both output names are checked against the four input paths before any input is read.
  for (const char* suffix : {"_sr.tif", "_sr_refl.tif"})
    refuseOverwrite(pos[3] + suffix, {pos[0], pos[1], pos[2], options.ring});
  auto start = Clock::now();
  checkMemory(pos[0]);
  Grid g;
  Planes planes;
  std::vector<float> mask;
  {
    // The raster is only needed until the planes are built.
    Raster raster = readRaster(pos[0]);
    // buildPlanes relies on this check; checkMemory returns without complaint for such images.
    if (raster.bitsPerSample != 16 || raster.samplesPerPixel < kBands)
      throw std::runtime_error("expected Sentinel-2 B02, B03, B04, B08 (uint16)");
    mask = readLowpassMask(pos[2]);
    g.width = raster.width;
    g.height = raster.height;
    // Must be set before buildPlanes, which sizes its planes by them. A tile always needs 128
    // pixels each way.
    g.padW = std::max(g.width, kLowResTile);
    g.padH = std::max(g.height, kLowResTile);
    g.originX = raster.originX;
    g.originY = raster.originY;
    g.pixelSizeX = raster.pixelSizeX;
    g.pixelSizeY = raster.pixelSizeY;
    g.epsg = raster.epsg;
    planes = buildPlanes(raster, g, options.offset);
  }
  // Before the network runs: a ring that cannot be used fails the run at once.
  const std::vector<uint8_t> ring = outputRing(options.ring, g);
  OnnxSession session(pos[1], "superres", 0);
  // Covers everything since the memory check, including the ring mask and the loading of the
  // model.
  t.input = secondsSince(start);
  std::vector<float> result = superResolve(planes, g, session, mask, t);
  // Swapping with an empty vector releases the memory, which clear() would not do. The validity
  // stays, as writeOutputs still needs it.
  std::vector<float>().swap(planes.reflectance);
  start = Clock::now();
  writeOutputs(pos[3], result, g, planes.valid, ring);
  t.output = secondsSince(start);
  std::cout << "superres " << g.width << "x" << g.height << " -> " << kScale * g.width << "x"
            << kScale * g.height << " done\n";
  return 0;
}

}  // namespace skylay
