/*
 * Makes image files for tests and inspects the files that come out. The writers turn plain
 * interleaved pixel buffers, such as those from the pattern functions, into TIFF or JPEG files,
 * while other helpers build or alter raw bytes for inputs that a normal encoder would not give.
 * The readers decode a file back into the same packed layout, so a test can compare buffers
 * directly. A last group passes files to GDAL's tools through shell() and returns their findings
 * as text. TIFF and JPEG failures mostly surface as std::runtime_error.
 */
#include "support/tiff_fixture.h"
#include "geo/tiff_file.h"

#include <geotiff/geo_normalize.h>
#include <geotiff/geotiff.h>
#include <geotiff/geotiffio.h>
#include <geotiff/xtiffio.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/raster_digest.h"
#include "support/test_support.h"

namespace skylay::test {

namespace {

// Closes the TIFF on every way out of a scope, including a throw halfway through writing. It must
// not be copied, as both copies would close the same handle.
struct Closer {
  TIFF* tif;
  ~Closer() {
    if (tif) XTIFFClose(tif);
  }
};

}  // namespace

// Sets all tags first and writes the pixels last, since libtiff fixes the layout when the first
// block is written. Width, height and tileSize are used as given; TIFF wants tile sides that are
// multiples of 16.
void writeTestTiff(const std::string& path, const TestTiff& t, const std::vector<uint8_t>& pixels) {
  const size_t bytesPerPixel = static_cast<size_t>(t.samples) * (t.bits / 8);
  // The defaults (64 x 48, 4 samples of 8 bits) give 4 bytes a pixel, 256 a row and 12288 in all.
  // A longer buffer is accepted and its tail ignored.
  const size_t rowBytes = bytesPerPixel * t.width;
  if (pixels.size() < rowBytes * t.height) throw std::runtime_error("test tiff: too few pixels");
  Closer c{XTIFFOpen(path.c_str(), "w")};
  if (!c.tif) throw std::runtime_error("test tiff: cannot create " + path);
  TIFF* tif = c.tif;
  // TIFFSetField is variadic and converts nothing, so each argument needs the type libtiff reads
  // for that tag.
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(t.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(t.height));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(t.samples));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(t.bits));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, t.isFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, t.compression);
  const bool rgb = t.samples >= 3 && !t.isFloat;
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  // Samples beyond the colour ones must be declared as extra. Four 8-bit samples are RGB plus one
  // extra, two are grey plus one, and three float samples are grey plus two. Only the first extra
  // can be alpha.
  const int32_t colour = rgb ? 3 : 1;
  if (t.samples > colour) {
    std::vector<uint16_t> extra(t.samples - colour, EXTRASAMPLE_UNSPECIFIED);
    if (t.alpha) extra[0] = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
  }
  if (t.withScale) {
    const double scale[3] = {t.pixelSizeX, t.pixelSizeY, 0};
    TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale);
  }
  if (t.withTiepoint) {
    // Ties raster position (I, J, K) to map position (X, Y, Z); the order of the six numbers is
    // fixed by GeoTIFF.
    const double tie[6] = {t.tieI, t.tieJ, 0, t.tieX, t.tieY, 0};
    TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tie);
  }
  if (!t.nodata.empty()) {
    // GDAL's tag is unknown to libtiff unless registered; skip it silently otherwise.
    if (TIFFFieldWithTag(tif, tiff_tags::kGdalNoData)) TIFFSetField(tif, tiff_tags::kGdalNoData, t.nodata.c_str());
  }
  if (t.withGeoKeys) {
    GTIF* gtif = GTIFNew(tif);
    const bool geographic = t.epsg == 4326;
    GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1,
               geographic ? ModelTypeGeographic : ModelTypeProjected);
    GTIFKeySet(gtif, GTRasterTypeGeoKey, TYPE_SHORT, 1,
               t.pixelIsPoint ? RasterPixelIsPoint : RasterPixelIsArea);
    if (geographic)
      GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, 4326);
    else
      GTIFKeySet(gtif, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, t.epsg);
    // The keys live only in gtif until this call turns them into TIFF tags, so it must come before
    // gtif is freed and before the directory is written.
    GTIFWriteKeys(gtif);
    GTIFFree(gtif);
  }

  if (t.tileSize > 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(t.tileSize));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<uint32_t>(t.tileSize));
    const size_t tileRow = bytesPerPixel * t.tileSize;
    std::vector<uint8_t> tile(tileRow * t.tileSize);
    for (int32_t y = 0; y < t.height; y += t.tileSize)
      for (int32_t x = 0; x < t.width; x += t.tileSize) {
        // The buffer is reused, so without this the padding of an edge tile would hold pixels of
        // the tile before it.
        std::fill(tile.begin(), tile.end(), 0);
        // Edge tiles are copied only as far as the image goes. With height 48 and tileSize 32, the
        // second row of tiles takes 16 rows and the other 16 stay zero.
        const int32_t rows = std::min(t.tileSize, t.height - y);
        const size_t bytes = bytesPerPixel * std::min(t.tileSize, t.width - x);
        for (int32_t r = 0; r < rows; ++r)
          std::memcpy(tile.data() + r * tileRow, pixels.data() + (y + r) * rowBytes + x * bytesPerPixel,
                      bytes);
        // Takes the pixel position of the tile's corner, not its column and row among the tiles.
        if (TIFFWriteTile(tif, tile.data(), x, y, 0, 0) < 0)
          throw std::runtime_error("test tiff: tile write failed");
      }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(t.rowsPerStrip));
    std::vector<uint8_t> row(rowBytes);
    for (int32_t y = 0; y < t.height; ++y) {
      // libtiff may change the buffer it is given while encoding, so it gets a copy and not the
      // caller's const pixels.
      std::memcpy(row.data(), pixels.data() + y * rowBytes, rowBytes);
      if (TIFFWriteScanline(tif, row.data(), y, 0) < 0)
        throw std::runtime_error("test tiff: scanline write failed");
    }
  }
  // Flushing here lets a failed write be reported; the close in Closer's destructor returns no
  // result.
  if (!TIFFFlush(tif)) throw std::runtime_error("test tiff: flush failed");
}

// Lays out an 8-byte header, one directory and then the strip. The caller must not pass tags 273
// and 279, which are added here. Each byte pair of the strip is a PackBits run of 128 zero bytes,
// so stripBytes = 96 decodes to 48 x 128 = 6144 bytes.
std::string handMadeTiff(std::vector<std::pair<uint16_t, uint32_t>> tags, size_t stripBytes) {
  auto put = [](std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // Header, entry count, 12 bytes an entry and the 4-byte link to the next directory. The + 2
  // counts the entries pushed just below, so 8 given tags put the strip at 8 + 2 + 120 + 4 = 134.
  const uint32_t stripOffset = static_cast<uint32_t>(8 + 2 + 12 * (tags.size() + 2) + 4);
  tags.push_back({273, stripOffset});
  tags.push_back({279, static_cast<uint32_t>(stripBytes)});
  // TIFF requires directory entries in ascending tag order, so callers may pass them in any order.
  std::sort(tags.begin(), tags.end());
  std::string s = "II";
  put(s, 42, 2);
  put(s, 8, 4);
  put(s, tags.size(), 2);
  for (auto [tag, value] : tags) {
    // A value of 70000 does not fit a SHORT and becomes a LONG. Both types are stored through the
    // same 4-byte write, as a little-endian SHORT sits in the first two bytes of its field.
    const bool isLong = value > 0xffff || tag == 273 || tag == 279;
    put(s, tag, 2);
    put(s, isLong ? 4 : 3, 2);  // LONG or SHORT
    put(s, 1, 4);
    put(s, value, 4);
  }
  // A zero link ends the chain of directories.
  put(s, 0, 4);
  // PackBits runs of 128 equal bytes.
  for (size_t i = 0; i < stripBytes; ++i) s.push_back(i % 2 ? '\0' : '\x81');
  return s;
}

// The colour bytes wrap at 256 (x = 40, y = 0 gives red 280 - 256 = 24), so neighbouring pixels
// differ sharply in places.
std::vector<uint8_t> patternRgba(int32_t width, int32_t height, bool opaque) {
  std::vector<uint8_t> p(static_cast<size_t>(width) * height * 4);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* q = p.data() + (static_cast<size_t>(y) * width + x) * 4;
      q[0] = static_cast<uint8_t>(x * 7 + y);
      q[1] = static_cast<uint8_t>(y * 5 + 3);
      q[2] = static_cast<uint8_t>((x ^ y) * 3);
      // When not opaque, blocks 3 pixels wide and 2 high are transparent where their column plus
      // row is a multiple of 4: x 0 to 2 in the top rows, then x 12 to 14. Their colour bytes stay
      // as computed, not zero.
      q[3] = opaque || ((x / 3 + y / 2) % 4 != 0) ? 255 : 0;
    }
  return p;
}

std::vector<uint8_t> patternRgb(int32_t width, int32_t height) {
  std::vector<uint8_t> p(static_cast<size_t>(width) * height * 3);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* q = p.data() + (static_cast<size_t>(y) * width + x) * 3;
      // Ramps from 0 to 255 across the image without wrapping, which leaves a lossy codec little
      // to distort. The max() avoids dividing by zero for a single column, which gets 0.
      q[0] = static_cast<uint8_t>(x * 255 / std::max(1, width - 1));
      q[1] = static_cast<uint8_t>(y * 255 / std::max(1, height - 1));
      q[2] = static_cast<uint8_t>(128);
    }
  return p;
}

std::vector<uint8_t> patternFloat(int32_t width, int32_t height, int32_t samples) {
  std::vector<uint8_t> p(static_cast<size_t>(width) * height * samples * 4);
  float* f = reinterpret_cast<float*>(p.data());
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      for (int32_t s = 0; s < samples; ++s)
        f[(static_cast<size_t>(y) * width + x) * samples + s] = 100.0f + x * 0.5f - y * 0.25f + s;
  return p;
}

// Expects packed RGB with no row padding, which is what the pitch of 0 tells TurboJPEG. The
// encoder allocates the output itself because out starts null, so it must be released with tjFree
// on both paths.
void writeTestJpeg(const std::string& path, int32_t width, int32_t height,
                   const std::vector<uint8_t>& rgb, int32_t quality, bool subsample) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size,
                             subsample ? TJSAMP_420 : TJSAMP_444, quality, TJFLAG_ACCURATEDCT);
  tjDestroy(tj);
  if (rc != 0) {
    tjFree(out);
    throw std::runtime_error("test jpeg: encode failed");
  }
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out), static_cast<std::streamsize>(size));
  tjFree(out);
  if (!f.good()) throw std::runtime_error("test jpeg: cannot write " + path);
}

// A file that cannot be opened reads as empty and ends in the same "bad header" error. width and
// height are set only after a full decode, so they keep their old values on a throw.
std::vector<uint8_t> readTestJpeg(const std::string& path, int32_t& width, int32_t& height) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  if (data.empty() || tjDecompressHeader3(tj, data.data(), data.size(), &w, &h, &ss, &cs) != 0) {
    tjDestroy(tj);
    throw std::runtime_error("test jpeg: bad header " + path);
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  const int rc = tjDecompress2(tj, data.data(), data.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("test jpeg: decode failed " + path);
  width = w;
  height = h;
  return rgb;
}

// Changes only the claimed size; the compressed data stays as it was and no longer matches it.
std::string withJpegSize(std::string jpeg, uint16_t width, uint16_t height) {
  const size_t sof = jpeg.find("\xff\xc0");
  if (sof == std::string::npos || sof + 8 >= jpeg.size()) throw std::runtime_error("test jpeg: no SOF0 marker");
  // After the 2-byte marker come a 2-byte length and a precision byte, so height starts at offset
  // 5 and width at 7, both high byte first. A size of 65500 is stored as ff dc.
  jpeg[sof + 5] = static_cast<char>(height >> 8), jpeg[sof + 6] = static_cast<char>(height & 0xff);
  jpeg[sof + 7] = static_cast<char>(width >> 8), jpeg[sof + 8] = static_cast<char>(width & 0xff);
  return jpeg;
}

namespace {

// Reads the directory the handle currently stands on, which lets levelDigests() step through a
// file while readTestTiff() takes just the first.
std::vector<uint8_t> readDirectory(TIFF* tif, int32_t& width, int32_t& height, int32_t& samples,
                                   int32_t& bits) {
  uint32_t w = 0, h = 0;
  uint16_t spp = 1, bps = 8;
  std::vector<uint8_t> out;
  if (!readTiffDirectory(tif, w, h, spp, bps, out)) throw std::runtime_error("test tiff: block read failed");
  width = static_cast<int32_t>(w);
  height = static_cast<int32_t>(h);
  samples = spp;
  bits = bps;
  return out;
}

}  // namespace

std::vector<uint8_t> readTestTiff(const std::string& path, int32_t& width, int32_t& height,
                                  int32_t& samples, int32_t& bits) {
  Closer c{XTIFFOpen(path.c_str(), "r")};
  if (!c.tif) throw std::runtime_error("test tiff: cannot open " + path);
  return readDirectory(c.tif, width, height, samples, bits);
}

// Returns an empty list when the file cannot be opened instead of throwing, so two unreadable
// files compare as equal unless the test also checks the count.
std::vector<std::string> levelDigests(const std::string& path) {
  std::vector<std::string> out;
  Closer c{XTIFFOpen(path.c_str(), "r")};
  if (!c.tif) return out;
  // Opening has already loaded the first directory, so it is read before moving on.
  // TIFFReadDirectory returns 0 once there is no next one.
  do {
    int32_t w, h, spp, bits;
    const std::vector<uint8_t> pixels = readDirectory(c.tif, w, h, spp, bits);
    uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (uint8_t b : pixels) hash = (hash ^ b) * 1099511628211ull;
    char line[96];
    std::snprintf(line, sizeof line, "%dx%dx%d %016llx", w, h, spp, static_cast<unsigned long long>(hash));
    out.push_back(line);
  } while (TIFFReadDirectory(c.tif));
  return out;
}

namespace {

// Debian's own Python, which has GDAL's bindings, even when another python3 comes first.
std::string gdalPython() {
  static const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  return python;
}

}  // namespace

// The answer is kept for the rest of the process, so Python is started for this check only once.
bool haveCogValidator() {
  static const bool have =
      shell(gdalPython() + " -c 'import osgeo_utils.samples.validate_cloud_optimized_geotiff' 2>/dev/null").status == 0;
  return have;
}

std::string cogProblems(const std::vector<std::string>& paths) {
  // One interpreter for all the files: starting Python and GDAL is most of the cost.
  std::string command = gdalPython() +
                        " -c 'import sys\n"
                        "from osgeo_utils.samples import validate_cloud_optimized_geotiff as v\n"
                        "for p in sys.argv[1:]:\n"
                        "  try:\n"
                        "    e = v.validate(p, full_check=True)[1]\n"
                        "  except Exception as x:\n"
                        "    e = [str(x)]\n"
                        "  if e: print(p + \": \" + \"; \".join(e))\n'";
  // With -c, argv[0] is "-c" itself, so the paths begin at argv[1], as the script expects.
  for (const std::string& path : paths) command += " '" + path + "'";
  const RunResult r = shell(command + " 2>&1");
  // A failed run always yields some text, so a crash of the interpreter cannot pass for a file
  // without problems.
  return r.status == 0 ? r.out : r.out + r.err + "(validator status " + std::to_string(r.status) + ")";
}

std::string cogProblems(const std::string& path) { return cogProblems(std::vector<std::string>{path}); }

std::vector<std::string> gdalChecksums(const std::string& path) {
  const RunResult r = shell("gdalinfo -checksum '" + path + "' 2>/dev/null");
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // Leaving out the first letter matches both "Checksum=" and "checksum:". Indentation is
    // stripped below, so lines compare by content. If gdalinfo cannot run, the list is empty.
    const auto at = line.find("hecksum");
    if (at != std::string::npos) out.push_back(line.substr(line.find_first_not_of(' ')));
  }
  return out;
}

// Overwrites each tile in place with the same number of bytes, so the directory and all other
// tiles keep their offsets.
void damageTiles(const std::string& path, const std::vector<uint32_t>& tiles) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  {
    TIFF* tif = XTIFFOpen(path.c_str(), "r");
    if (!tif) throw std::runtime_error("cannot open " + path);
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    const bool ok = TIFFGetField(tif, TIFFTAG_TILEOFFSETS, &offsets) &&
                    TIFFGetField(tif, TIFFTAG_TILEBYTECOUNTS, &counts);
    const uint32_t n = ok ? TIFFNumberOfTiles(tif) : 0;
    // The arrays belong to the TIFF handle, so their values are copied before it is closed. A tile
    // number out of range adds no span, and the count check below then throws before anything is
    // written.
    for (uint32_t t : tiles)
      if (t < n) spans.push_back({offsets[t], counts[t]});
    XTIFFClose(tif);
    if (spans.size() != tiles.size()) throw std::runtime_error("no such tile in " + path);
  }
  // Opening for both input and output keeps the existing contents; output alone would truncate the
  // file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  for (auto [offset, count] : spans) {
    file.seekp(static_cast<std::streamoff>(offset));
    const std::string garbage(count, '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  if (!file) throw std::runtime_error("cannot damage " + path);
}

}  // namespace skylay::test
