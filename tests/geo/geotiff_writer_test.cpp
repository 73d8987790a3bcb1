/*
 * Writes small GeoTIFFs and checks them with tools that do not share the writer's code: gdalinfo,
 * libtiff, libgeotiff and files made by the test fixture. Images are cut into tiles by cutTile and
 * passed to writeTile, from one thread or from many. Several tests rely on the writer's destructor
 * to finish the file, so they keep the writer in a block of its own and open the file only after
 * it. The last test limits the file size of the process to imitate a full disk.
 */
#include "geo/geotiff_writer.h"

#include <geotiff/geo_normalize.h>
#include <geotiff/geotiffio.h>
#include <geotiff/xtiffio.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <cstring>
#include <random>
#include <thread>

#include "support/test_support.h"
#include "support/tiff_fixture.h"
#include "geo/tiff_file.h"

namespace skylay {
namespace {

using test::TempDir;

// Cuts tile (tx, ty) of size t out of a packed image; outside pixels are `fill`.
template <class T>
std::vector<T> cutTile(const std::vector<T>& image, int32_t width, int32_t height, int32_t spp,
                       int32_t t, int32_t tx, int32_t ty, T fill) {
  // The tile starts out filled and only the part inside the image is copied over it. For a 1000 x
  // 600 image and tiles of 512, tile (1, 1) gets 488 x 88 pixels and keeps `fill` elsewhere.
  std::vector<T> tile(static_cast<size_t>(t) * t * spp, fill);
  for (int32_t r = 0; r < t && ty * t + r < height; ++r)
    for (int32_t c = 0; c < t && tx * t + c < width; ++c)
      for (int32_t s = 0; s < spp; ++s)
        tile[(static_cast<size_t>(r) * t + c) * spp + s] =
            image[((static_cast<size_t>(ty) * t + r) * width + tx * t + c) * spp + s];
  return tile;
}

// Writes a packed RGBA image through the writer, tile by tile.
void writeRgba(const std::string& path, const std::vector<uint8_t>& rgba, int32_t width,
               int32_t height, int32_t t, const Georef& georef, double left, double top,
               double pixel) {
  // No close() here: the file is finished when w goes out of scope at the end of the function.
  GeoTiffWriter w(path, width, height, GeoTiffWriter::Rgba8, t, georef, left, top, pixel, -9999, 0);
  for (int32_t ty = 0; ty * t < height; ++ty)
    for (int32_t tx = 0; tx * t < width; ++tx)
      w.writeTile(tx, ty, cutTile<uint8_t>(rgba, width, height, 4, t, tx, ty, 0).data());
}

std::string gdalJson(const std::string& path) {
  const test::RunResult r = test::shell("gdalinfo -json '" + path + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// -1 stands for a key that the file does not have, which the tests use to check that a key is
// absent.
struct GeoKeys {
  int model = -1, raster = -1, geographic = -1, projected = -1;
};

GeoKeys readKeys(const std::string& path) {
  GeoKeys k;
  // XTIFFOpen makes the GeoTIFF tags known to libtiff. If the file does not open, all keys stay at
  // -1.
  TIFF* tif = XTIFFOpen(path.c_str(), "r");
  if (!tif) return k;
  GTIF* gtif = GTIFNew(tif);
  auto key = [&](geokey_t id, int& out) {
    // These keys are stored as 16-bit values, so they are read into an unsigned short and widened.
    // GTIFKeyGet returns the number of values read, and out keeps its -1 if there is none.
    unsigned short v = 0;
    if (GTIFKeyGet(gtif, id, &v, 0, 1) == 1) out = v;
  };
  key(GTModelTypeGeoKey, k.model);
  key(GTRasterTypeGeoKey, k.raster);
  key(GeographicTypeGeoKey, k.geographic);
  key(ProjectedCSTypeGeoKey, k.projected);
  // The key reader refers to the open TIFF, so it is freed first.
  GTIFFree(gtif);
  XTIFFClose(tif);
  return k;
}

std::vector<double> pixelScale(const std::string& path) {
  TIFF* tif = XTIFFOpen(path.c_str(), "r");
  uint16_t n = 0;
  double* v = nullptr;
  std::vector<double> out;
  // libtiff owns the array behind v, so the values are copied before the file is closed. A file
  // without the tag gives an empty vector.
  if (tif && TIFFGetField(tif, tiff_tags::kModelPixelScale, &n, &v)) out.assign(v, v + n);
  if (tif) XTIFFClose(tif);
  return out;
}

TEST(GeoTiffWriter, LayoutSeenByGdal) {
  SKIP_WITHOUT_TOOL("gdalinfo");
  TempDir dir;
  struct Case {
    GeoTiffWriter::Kind kind;
    int32_t tile;
    int32_t epsg;
    const char* type;
    int bands;
    bool nodata;
  } cases[] = {{GeoTiffWriter::Rgba8, 512, 32633, "Byte", 4, false},
               {GeoTiffWriter::Float32, 256, 4326, "Float32", 1, true},
               {GeoTiffWriter::Float32x4, 256, 25832, "Float32", 4, true}};
  for (const Case& c : cases) {
    const std::string path = dir.file("k" + std::to_string(c.kind) + ".tif");
    {
      // No tile is written: size, tiling, georeferencing and nodata must be complete without any
      // pixels.
      GeoTiffWriter w(path, 1000, 600, c.kind, c.tile, Georef{c.epsg, 400000, 5000000}, 12.5,
                      300, 0.25, -9999, 0);
    }
    const std::string json = gdalJson(path);
    SCOPED_TRACE(path);
    // The expected pieces follow the line breaks and indents of gdalinfo's JSON, so the spaces
    // count.
    EXPECT_NE(json.find("\"size\":[\n    1000,\n    600\n  ]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"COMPRESSION\":\"DEFLATE\""), std::string::npos);
    // GDAL's order is left edge, pixel width, rotation, top edge, rotation, pixel height. The
    // height is negative because rows run south.
    EXPECT_NE(json.find("\"geoTransform\":[\n    400012.5,\n    0.25,\n    0.0,\n    5000300.0,\n    0.0,\n    -0.25\n  ]"),
              std::string::npos);
    EXPECT_NE(json.find("\"block\":[\n        " + std::to_string(c.tile) + ",\n        " +
                        std::to_string(c.tile)),
              std::string::npos);
    // The coordinate system is WKT inside a JSON string, hence the escaped quotes. The closing
    // brackets and quote tie the match to the end of the text, where the code of the whole system
    // stands, not that of a part.
    EXPECT_NE(json.find("ID[\\\"EPSG\\\"," + std::to_string(c.epsg) + "]]\""), std::string::npos);
    EXPECT_NE(json.find("\"type\":\"" + std::string(c.type) + "\""), std::string::npos);
    EXPECT_NE(json.find("\"band\":" + std::to_string(c.bands)), std::string::npos);
    // The last band is present and the next one is not, which fixes the number of bands.
    EXPECT_EQ(json.find("\"band\":" + std::to_string(c.bands + 1)), std::string::npos);
    EXPECT_EQ(json.find("\"noDataValue\":-9999.0") != std::string::npos, c.nodata);
    const GeoKeys keys = readKeys(path);
    // 1 means pixel-is-area, so the tiepoint is the outer corner of the first pixel.
    EXPECT_EQ(keys.raster, 1);
    // A file names its system by one key only: model 2 with the geographic key or model 1 with the
    // projected one. The other key must be absent.
    if (c.epsg == 4326) {
      EXPECT_EQ(keys.model, 2);
      EXPECT_EQ(keys.geographic, 4326);
      EXPECT_EQ(keys.projected, -1);
    } else {
      EXPECT_EQ(keys.model, 1);
      EXPECT_EQ(keys.projected, c.epsg);
      EXPECT_EQ(keys.geographic, -1);
    }
  }
}

TEST(GeoTiffWriter, NodataTextAndPixelScale) {
  TempDir dir;
  const std::string f = dir.file("f.tif");
  { GeoTiffWriter w(f, 10, 10, GeoTiffWriter::Float32, 256, Georef{32633, 0, 0}, 0, 0, 2, -9999, 0); }
  // Has to run before the file is opened, so that libtiff knows GDAL's nodata tag when it reads
  // the directory.
  installGdalTagExtender();
  TIFF* tif = XTIFFOpen(f.c_str(), "r");
  ASSERT_TRUE(tif);
  char* text = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, tiff_tags::kGdalNoData, &text));
  // The text belongs to the open file and is compared before the close.
  EXPECT_STREQ(text, "-9999.000000");
  XTIFFClose(tif);

  // The last writer argument sets a separate pixel height if it is positive. With 0 or -1 the
  // height falls back to the pixel size of 2.
  for (auto [vertical, expected] : {std::pair{0.0, 2.0}, {-1.0, 2.0}, {0.25, 0.25}}) {
    const std::string p = dir.file("s.tif");
    { GeoTiffWriter w(p, 10, 10, GeoTiffWriter::Rgba8, 512, Georef{32633, 0, 0}, 0, 0, 2, -9999, vertical); }
    EXPECT_EQ(pixelScale(p), (std::vector<double>{2, expected, 0})) << vertical;
  }
  const std::string bad = dir.file("no/dir/x.tif");
  try {
    GeoTiffWriter w(bad, 10, 10, GeoTiffWriter::Rgba8, 512, Georef{32633, 0, 0}, 0, 0, 1);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot create " + bad);
  }
}

TEST(GeoTiffWriter, PixelsMatchAnIndependentFile) {
  SKIP_WITHOUT_TOOL("gdalinfo");
  TempDir dir;
  // 1000 x 600 with tiles of 512: 2 x 2 tiles, the last one 488 x 88 inside the image.
  const int32_t w = 1000, h = 600;
  const std::vector<uint8_t> rgba = test::patternRgba(w, h, false);
  writeRgba(dir.file("ours.tif"), rgba, w, h, 512, Georef{32633, 0, 0}, 0, 0, 1);
  test::TestTiff ref;
  ref.width = w;
  ref.height = h;
  test::writeTestTiff(dir.file("ref.tif"), ref, rgba);
  // gdalinfo prints one checksum line for each band. The grep drops the rest, such as the file
  // name, which would differ.
  auto checksums = [](const std::string& path) {
    const test::RunResult r = test::shell("gdalinfo -checksum '" + path + "' | grep Checksum=");
    return r.out;
  };
  const std::string ours = checksums(dir.file("ours.tif"));
  EXPECT_EQ(ours, checksums(dir.file("ref.tif")));
  // Two empty outputs would also be equal, so the four lines show that checksums were really made.
  EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 4);

  // Float pixels come back exactly, through libtiff and through GDAL.
  for (const auto& [kind, spp] : {std::pair{GeoTiffWriter::Float32x4, 4}, {GeoTiffWriter::Float32, 1}}) {
    const std::vector<uint8_t> fbytes = test::patternFloat(300, 270, spp);
    std::vector<float> floats(fbytes.size() / 4);
    // Copies the bytes as they are, so the floats keep their exact bits.
    std::memcpy(floats.data(), fbytes.data(), fbytes.size());
    const std::string path = dir.file("f" + std::to_string(spp) + ".tif");
    {
      GeoTiffWriter fw(path, 300, 270, kind, 256, Georef{32633, 0, 0}, 0, 0, 1);
      // 300 x 270 needs 2 x 2 tiles of 256. The area outside the image is filled with -9999, which
      // must not show up in the pixels read back.
      for (int ty = 0; ty < 2; ++ty)
        for (int tx = 0; tx < 2; ++tx)
          fw.writeTile(tx, ty, cutTile<float>(floats, 300, 270, spp, 256, tx, ty, -9999.f).data());
      fw.close();
      // A second close must do nothing, and the destructor still follows it.
      fw.close();
    }
    int32_t rw, rh, rspp, bits;
    const std::vector<uint8_t> back = test::readTestTiff(path, rw, rh, rspp, bits);
    EXPECT_EQ(rw, 300);
    EXPECT_EQ(rspp, spp);
    EXPECT_EQ(bits, 32);
    EXPECT_EQ(back, fbytes);
    test::TestTiff ref;
    ref.width = 300;
    ref.height = 270;
    ref.samples = spp;
    ref.bits = 32;
    ref.isFloat = true;
    ref.alpha = false;
    test::writeTestTiff(dir.file("fref.tif"), ref, fbytes);
    EXPECT_EQ(checksums(path), checksums(dir.file("fref.tif")));
  }
}

TEST(GeoTiffWriter, ConcurrentTilesInAnyOrder) {
  TempDir dir;
  const int32_t w = 1100, h = 900, t = 128;
  const std::vector<uint8_t> rgba = test::patternRgba(w, h, false);
  writeRgba(dir.file("serial.tif"), rgba, w, h, t, Georef{32633, 0, 0}, 0, 0, 1);

  // Rounded up, this is 9 x 8 = 72 tiles, enough for the 16 threads to overlap.
  const int32_t tilesX = (w + t - 1) / t, tilesY = (h + t - 1) / t;
  std::vector<std::pair<int32_t, int32_t>> order;
  for (int32_t y = 0; y < tilesY; ++y)
    for (int32_t x = 0; x < tilesX; ++x) order.emplace_back(x, y);
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  {
    GeoTiffWriter writer(dir.file("parallel.tif"), w, h, GeoTiffWriter::Rgba8, t, Georef{32633, 0, 0}, 0, 0, 1);
    // Each thread takes the next index in one atomic step, so each tile is written exactly once.
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    // The threads call writeTile without a lock of their own, so the writer itself has to keep
    // concurrent calls apart.
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&] {
        for (size_t k; (k = next++) < order.size();) {
          auto [tx, ty] = order[k];
          writer.writeTile(tx, ty, cutTile<uint8_t>(rgba, w, h, 4, t, tx, ty, 0).data());
        }
      });
    // All threads must be done before the block ends and destroys the writer they use.
    for (auto& th : threads) th.join();
  }
  int32_t a, b, c, d;
  const std::vector<uint8_t> serial = test::readTestTiff(dir.file("serial.tif"), a, b, c, d);
  const std::vector<uint8_t> parallel = test::readTestTiff(dir.file("parallel.tif"), a, b, c, d);
  // Both files are compared with the source image, so an error common to the two cannot hide.
  EXPECT_EQ(serial, rgba);
  EXPECT_EQ(parallel, rgba);
}

TEST(GeoTiffWriter, OverviewDirectoryIsZeroOutside) {
  TempDir dir;
  const std::string path = dir.file("o.tif");
  const std::vector<uint8_t> small = test::patternRgba(300, 200);
  {
    GeoTiffWriter w(path, 600, 400, GeoTiffWriter::Rgba8, 512, Georef{32633, 0, 0}, 0, 0, 1);
    w.writeOverview(300, 200, small.data());
  }
  TIFF* tif = XTIFFOpen(path.c_str(), "r");
  ASSERT_TRUE(tif);
  // Directory 0 is the full image, 1 the overview.
  ASSERT_TRUE(TIFFSetDirectory(tif, 1));
  uint32_t sub = 0, width = 0, tw = 0;
  TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &sub);
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  // 1 marks the directory as a reduced version of another image.
  EXPECT_EQ(sub, 1u);
  EXPECT_EQ(width, 300u);
  EXPECT_EQ(tw, 512u);
  EXPECT_EQ(TIFFNumberOfTiles(tif), 1u);
  uint16_t count = 0;
  double* scale = nullptr;
  // The georeferencing stands in the main directory only.
  EXPECT_FALSE(TIFFGetField(tif, tiff_tags::kModelPixelScale, &count, &scale));
  std::vector<uint8_t> tile(512 * 512 * 4);
  ASSERT_GT(TIFFReadEncodedTile(tif, 0, tile.data(), tile.size()), 0);
  XTIFFClose(tif);
  // The overview has 300 x 200 pixels in a tile of 512 x 512. The first row must hold its pixels
  // and then zeros, and the rows from 200 on must be zero throughout.
  EXPECT_TRUE(std::equal(small.begin(), small.begin() + 300 * 4, tile.begin()));
  EXPECT_TRUE(std::all_of(tile.begin() + 300 * 4, tile.begin() + 512 * 4, [](uint8_t v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(tile.begin() + 200 * 512 * 4, tile.end(), [](uint8_t v) { return v == 0; }));
}

TEST(GeoTiffWriter, AFullDiskIsReported) {
  TempDir dir;
  const int32_t w = 2048, h = 1024, t = 512;
  const std::vector<uint8_t> rgba = test::patternRgba(w, h, false);
  auto write = [&](const std::string& path) {
    GeoTiffWriter writer(path, w, h, GeoTiffWriter::Rgba8, t, Georef{32633, 0, 0}, 0, 0, 1);
    for (int32_t ty = 0; ty * t < h; ++ty)
      for (int32_t tx = 0; tx * t < w; ++tx)
        writer.writeTile(tx, ty, cutTile<uint8_t>(rgba, w, h, 4, t, tx, ty, 0).data());
    writer.close();
  };
  write(dir.file("fits.tif"));
  // The size of a complete file gives the limits below: one cuts off just the last two bytes, the
  // other half of the file.
  const auto size = std::filesystem::file_size(dir.file("fits.tif"));
  // Writes beyond the limit fail (EFBIG instead of the signal), as on a full disk: the file
  // ends with tile data, its directory sits in room kept at the front.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  for (auto [cap, message] : {std::pair{size - 2, "TIFF tile write failed"},
                              {size / 2, "TIFF tile write failed"}}) {
    rlimit limit = old;
    // Only the soft limit is lowered; with the hard limit untouched the process may raise it
    // again.
    limit.rlim_cur = cap;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::string what = "no failure";
    try {
      write(dir.file("full.tif"));
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    // Restored before the check, so that a failure report or a later test is not caught by the
    // limit. The exception was handled above, so this line is reached in either case.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(what, message) << cap;
  }
}

}  // namespace
}  // namespace skylay
