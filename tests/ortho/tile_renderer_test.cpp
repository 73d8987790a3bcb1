#include "ortho/tile_renderer.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <sstream>

#include "geo/jpeg_codec.h"
#include "ortho/surface_model.h"
#include "support/raster_digest.h"
#include "support/test_support.h"

namespace skylay {
namespace {

Grid flatGrid(double x0, double y0, double cell, int w, int h, float value) {
  Grid g;
  g.x0 = x0;
  g.y0 = y0;
  g.cell = cell;
  g.w = w;
  g.h = h;
  g.data.assign(static_cast<size_t>(w) * h, value);
  return g;
}

// Down-looking 400 x 300 photos of flat colours over a flat ground at height 0, and an
// orthophoto grid with its first pixel centred on the origin.
struct World {
  test::TempDir dir;
  Model model;
  std::vector<Footprint> footprints;
  Grid coverage = flatGrid(-100, 100, 0.5, 400, 400, -1.0f);
  double margin = 0;
  Grid dsm = flatGrid(-100, 100, 0.5, 400, 400, 0.0f);
  Grid dsmMax = flatGrid(-100, 100, 0.5, 400, 400, 0.0f);
  Radiometry rad = makeColorTables();
  double seam = 0.03;
  bool occlusion = true;
  int32_t width = 1, height = 1, tileSize = 64;

  World() { model.cameras[1] = Camera{400, 300, 100, 100, 200, 150, 0, 0, 0, 0}; }

  Image& add(double cx, double cy, double cz, uint8_t value, bool writeFile = true) {
    Image img;
    img.id = static_cast<int32_t>(model.images.size()) + 1;
    img.cameraId = 1;
    img.name = "p" + std::to_string(img.id) + ".jpg";
    img.R = Mat3{{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
    img.C = Vec3{cx, cy, cz};
    img.t = Vec3{-cx, cy, cz};
    const double hx = cz * 2, hy = cz * 1.5;
    footprints.push_back(Footprint{cx - hx, cy - hy, cx + hx, cy + hy});
    if (writeFile) {
      std::vector<uint8_t> rgb(400 * 300 * 3, value);
      writeJpeg(dir.file(img.name), 400, 300, rgb.data(), 95);
    }
    model.images.push_back(img);
    return model.images.back();
  }

  RenderScene scene() const {
    const int32_t tilesX = (width + tileSize - 1) / tileSize;
    const int32_t tilesY = (height + tileSize - 1) / tileSize;
    return RenderScene{model, footprints, coverage, margin, dsm, dsmMax, rad,
                       -0.5,  0.5,        1.0,      seam,   occlusion, width, height,
                       tileSize, tilesX, tilesX * tilesY, 1};
  }

  std::vector<uint8_t> tile(int64_t k = 0) {
    ImageCache c(dir.path().string(), 1 << 30);
    return tile(k, c);
  }

  std::vector<uint8_t> tile(int64_t k, ImageCache& c) const {
    std::vector<uint8_t> rgba(static_cast<size_t>(tileSize) * tileSize * 4, 0);
    renderTile(scene(), k, c, nullptr, rgba);
    return rgba;
  }

  // The digest of the orthophoto's pixels from the tile loop on `threads` threads.
  std::string loopDigest(ImageCache& cache, int threads) const {
    test::TempDir out;
    GeoTiffWriter writer(out.file("o.tif"), width, height, GeoTiffWriter::Rgba8, tileSize, Georef{}, -0.5, 0.5, 1.0);
    OverviewAccumulator overview(width, height, tileSize);
    std::atomic<int64_t> finished{0};
    const int all = omp_get_max_threads();
    omp_set_num_threads(threads);
    testing::internal::CaptureStdout();
    renderTiles(scene(), cache, overview, writer, finished);
    testing::internal::GetCapturedStdout();
    omp_set_num_threads(all);
    writer.close();
    return test::tiffDigests(out.file("o.tif")).at(0);
  }

  // The same from renderTile, tile after tile.
  std::string tileByTileDigest(ImageCache& cache) const {
    test::TempDir out;
    GeoTiffWriter writer(out.file("o.tif"), width, height, GeoTiffWriter::Rgba8, tileSize, Georef{}, -0.5, 0.5, 1.0);
    const int32_t across = (width + tileSize - 1) / tileSize, down = (height + tileSize - 1) / tileSize;
    for (int64_t k = 0; k < int64_t{across} * down; ++k)
      writer.writeTile(static_cast<int32_t>(k % across), static_cast<int32_t>(k / across), tile(k, cache).data());
    writer.close();
    return test::tiffDigests(out.file("o.tif")).at(0);
  }
};

TEST(TileRenderer, SeamWindowWeightsAndEndsTheWalk) {
  struct Case {
    double seam;
    bool firstFromGps;
    int red;
  };
  // Keys 0.10, 0.115 and 0.14: with seam 0.03 the second gets weight 0.5 and the third
  // lies beyond the window; (100 + 0.5 * 130) / 1.5 = 110. Placed from GPS, the first
  // falls to 1.1, behind the others: (130 + 250 / 6) / (7 / 6) = 147.
  for (const Case c : {Case{0.03, false, 110}, Case{0, false, 100}, Case{-1, false, 100},
                       Case{0.03, true, 147}}) {
    World w;
    w.seam = c.seam;
    w.add(10, 0, 100, 100).gpsPlaced = c.firstFromGps;
    w.add(11.5, 0, 100, 130);
    w.add(14, 0, 100, 250);
    const auto px = w.tile();
    EXPECT_NEAR(px[0], c.red, 1) << c.seam << " " << c.firstFromGps;
    EXPECT_EQ(px[3], 255);
  }
}

TEST(TileRenderer, ACameraBarelyAboveTheSurfaceIsTriedLast) {
  // Straight above the pixel but only 0.5 m up: key 1e9 instead of 0, so the photo 30 m
  // off to the side (key 0.3) wins and the low one lies beyond the seam window.
  for (const bool low : {true, false}) {
    World w;
    w.add(0, 0, low ? 0.5 : 2, 40);
    w.add(30, 0, 100, 220);
    const auto px = w.tile();
    EXPECT_NEAR(px[0], low ? 220 : 40, 1) << low;
    EXPECT_EQ(px[3], 255);
  }
}

TEST(TileRenderer, OcclusionSkipsABlockedPhotoAndTheSecondWalkFillsWhatAllSeeBlocked) {
  struct Case {
    bool occlusion;
    bool withSecondPhoto;
    int red;
  };
  for (const Case c : {Case{true, true, 200}, Case{false, true, 100}, Case{true, false, 100}}) {
    World w;
    w.occlusion = c.occlusion;
    // A 5 m block 2 to 6 m east of the pixel, between it and the first camera.
    for (int r = 0; r < w.dsm.h; ++r)
      for (int col = 204; col < 212; ++col) w.dsm.at(r, col) = 5;
    w.dsmMax.data.assign(w.dsmMax.data.size(), 5.0f);
    w.add(50, 0, 50, 100);  // key 1.0, blocked
    if (c.withSecondPhoto) w.add(-60, 0, 50, 200);  // key 1.2, clear
    const auto px = w.tile();
    EXPECT_NEAR(px[0], c.red, 1) << c.occlusion << c.withSecondPhoto;
    EXPECT_EQ(px[3], 255);
  }
}

TEST(TileRenderer, OcclusionMarchOnlyWhereTheMaxFilterShowsSomethingNearby) {
  struct Case {
    float block;
    double cameraX;
    bool occluded;
  };
  for (const Case c : {Case{5, 50, true}, Case{16, 50, false}, Case{0.2f, 50, false},
                       Case{5, 0.01, false}}) {
    Grid dsm = flatGrid(-10, 10, 0.5, 140, 40, 0.0f);
    for (int r = 0; r < dsm.h; ++r)
      for (int col = 24; col < 32; ++col) dsm.at(r, col) = c.block;  // x from 2 to 6
    const Grid dsmMax = flatGrid(-10, 10, 0.5, 140, 40, c.block);
    EXPECT_EQ(occluded(0, 0, 0, Vec3{c.cameraX, 0, 50}, dsm, dsmMax), c.occluded) << c.block;
  }
}

TEST(TileRenderer, LeavesUncoveredUnseenAndOutsidePixelsTransparent) {
  World w;
  w.width = 3;
  w.height = 2;
  w.add(0, 0, 100, 90);
  auto px = w.tile();
  auto at = [&](int r, int c) { return px[4 * (r * 64 + c) + 3]; };
  EXPECT_EQ(at(0, 0), 255);
  EXPECT_EQ(at(1, 2), 255);
  EXPECT_EQ(at(0, 3), 0);  // beyond W
  EXPECT_EQ(at(2, 0), 0);  // beyond H
  w.coverage.data.assign(w.coverage.data.size(), 1.0f);
  px = w.tile();
  EXPECT_TRUE(std::all_of(px.begin(), px.end(), [](uint8_t b) { return b == 0; }));
  World far;  // the only photo looks at ground 1 km away
  far.add(1000, 0, 100, 90);
  px = far.tile();
  EXPECT_TRUE(std::all_of(px.begin(), px.end(), [](uint8_t b) { return b == 0; }));
}

TEST(TileRenderer, APhotoFileSmallerThanItsCameraIsSampledInsideItsPixels) {
  for (const int size : {1, 2}) {
    World w;
    w.add(0, 0, 100, 0, false);
    std::vector<uint8_t> rgb(size * size * 3, 77);
    writeJpeg(w.dir.file("p1.jpg"), size, size, rgb.data(), 95);
    const auto px = w.tile();
    EXPECT_NEAR(px[0], 77, 2) << size;
    EXPECT_EQ(px[3], 255);
  }
}

TEST(TileRenderer, BalancedBlendAppliesGainsInLinearLight) {
  World w;
  w.add(0, 0, 100, 128);
  w.rad.enabled = true;
  w.rad.gains = {{1.0f, 0.5f, 2.0f}};
  const auto px = w.tile();
  const float lin = w.rad.toLinear[linearIndex(128)];
  auto enc = [&](float v) { return w.rad.toSrgb[std::clamp(int(v * 4095 + 0.5f), 0, 4095)]; };
  EXPECT_NEAR(px[0], 128, 1);
  EXPECT_NEAR(px[1], enc(lin * 0.5f), 1);
  EXPECT_NEAR(px[2], enc(lin * 2.0f), 1);
}

TEST(TileRenderer, WritesEveryTileAndReportsEveryFiftiethAndTheLast) {
  World w;
  w.width = 64 * 12;
  w.height = 64 * 10;  // 120 tiles, none touched by a photo
  w.add(5000, 0, 100, 90, false);
  test::TempDir out;
  GeoTiffWriter writer(out.file("o.tif"), w.width, w.height, GeoTiffWriter::Rgba8, 64, Georef{},
                       -0.5, 0.5, 1.0);
  OverviewAccumulator overview(w.width, w.height, 64);
  ImageCache cache(w.dir.path().string(), 0);
  std::atomic<int64_t> finished{0};
  testing::internal::CaptureStdout();
  renderTiles(w.scene(), cache, overview, writer, finished);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(finished.load(), 120);
  std::multiset<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(lines, (std::multiset<std::string>{"PROGRESS 50/120", "PROGRESS 100/120",
                                               "PROGRESS 120/120"}));
  EXPECT_EQ(text.back(), '\n');
}

// Four rows of 16 photos, each seeing one row of tiles: a budget of six photos holds the
// photos of a row's few tiles in flight but not those of the Hilbert curve's squares, so
// the loop goes along the rows, decodes every photo once and lets each go after its last
// tile. Any number of threads gives the same pixels.
TEST(TileRenderer, DecodesEachPhotoOnceWithinATightBudgetAndReleasesItAfterItsLastTile) {
  World w;
  w.width = 64 * 8;
  w.height = 64 * 4;
  for (int row = 0; row < 4; ++row)
    for (int i = 0; i < 16; ++i) w.add(16 + 32 * i, -32 - 64 * row, 10, static_cast<uint8_t>(20 + 16 * row + i));
  const int all = omp_get_max_threads();
  std::vector<std::string> digests;
  for (const int threads : {1, all}) {
    SCOPED_TRACE(threads);
    test::TempDir out;
    GeoTiffWriter writer(out.file("o.tif"), w.width, w.height, GeoTiffWriter::Rgba8, 64, Georef{}, -0.5, 0.5, 1.0);
    OverviewAccumulator overview(w.width, w.height, 64);
    ImageCache cache(w.dir.path().string(), 6 * 400 * 300 * 3);
    std::atomic<int64_t> finished{0};
    omp_set_num_threads(threads);
    testing::internal::CaptureStdout();
    renderTiles(w.scene(), cache, overview, writer, finished);
    testing::internal::GetCapturedStdout();
    omp_set_num_threads(all);
    if (threads == 1) {
      EXPECT_EQ(cache.decodeCount(), 64u);
    }
    EXPECT_EQ(cache.entryCount(), 0u);
    EXPECT_EQ(cache.used(), 0u);
    writer.close();
    digests.push_back(test::tiffDigests(out.file("o.tif")).at(0));
  }
  EXPECT_EQ(digests[0], digests[1]);
}

TEST(TileRenderer, AMissingPhotoStopsTheLoopWithTheDecoderMessage) {
  World w;
  w.width = 64 * 4;
  w.height = 64 * 4;
  w.add(0, 0, 100, 90, false);
  test::TempDir out;
  GeoTiffWriter writer(out.file("o.tif"), w.width, w.height, GeoTiffWriter::Rgba8, 64, Georef{},
                       -0.5, 0.5, 1.0);
  OverviewAccumulator overview(w.width, w.height, 64);
  ImageCache cache(w.dir.path().string(), 1 << 20);
  std::atomic<int64_t> finished{0};
  try {
    renderTiles(w.scene(), cache, overview, writer, finished);
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + w.dir.file("p1.jpg"));
  }
  EXPECT_LT(finished.load(), 16);
}

// The tile loop decides most occlusion marches from a max filter of the surface instead of
// walking them; tile by tile, where every march is walked, the pixels are the same. A rough
// surface of walls, towers, noise and holes under nine photos, so that many views are blocked.
TEST(TileRenderer, TheLoopsShortcutForOcclusionMarchesKeepsEveryPixel) {
  World w;
  w.width = w.height = 64 * 3;
  w.coverage = flatGrid(-10, 10, 0.5, 440, 440, -1.0f);
  w.dsm = flatGrid(-10, 10, 0.5, 440, 440, 0.0f);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(0, 0.4f), low(0.3f, 4), tall(4, 14);
  std::uniform_int_distribution<int> cell(0, 439), size(1, 12);
  for (float& v : w.dsm.data) v = noise(rng);
  // Mostly low walls and bumps: their marches are short enough for the shortcut to decide.
  for (int k = 0; k < 600; ++k) {
    const int r0 = cell(rng), c0 = cell(rng), hr = size(rng), hc = size(rng);
    const float top = k % 8 == 0 ? tall(rng) : low(rng);
    for (int r = r0; r < std::min(r0 + hr, 440); ++r)
      for (int c = c0; c < std::min(c0 + hc, 440); ++c) w.dsm.at(r, c) = top;
  }
  for (int k = 0; k < 200; ++k) w.dsm.at(cell(rng), cell(rng)) = std::nanf("");
  w.dsmMax = maxFilter(w.dsm, 10.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) w.add(32 + 64 * i, -32 - 64 * j, 40, static_cast<uint8_t>(30 + 20 * (3 * j + i)));
  const auto loop = [&] {
    ImageCache cache(w.dir.path().string(), 1 << 30);
    return w.loopDigest(cache, omp_get_max_threads());
  };
  const auto tileByTile = [&] {
    ImageCache cache(w.dir.path().string(), 1 << 30);
    return w.tileByTileDigest(cache);
  };
  const std::string withOcclusion = loop();
  EXPECT_EQ(withOcclusion, tileByTile());
  w.occlusion = false;
  EXPECT_NE(withOcclusion, loop()) << "the surface blocks no view: the test shows nothing";
}

// Each photo is decoded only where the ranking can use it, and whole where a pixel's sample
// falls outside that (occlusion sends pixels to far photos here): the pixels are those of
// whole photos, from the loop's own windows on any number of threads and from windows that
// hold almost nothing. Textured photos, so that a sample read at a wrong place shows.
TEST(TileRenderer, PhotosDecodedInPartGiveTheWholePhotosPixels) {
  World w;
  w.width = w.height = 64 * 4;
  w.coverage = flatGrid(-10, 10, 0.5, 560, 560, -1.0f);
  w.dsm = flatGrid(-10, 10, 0.5, 560, 560, 0.0f);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> cell(0, 559), size(2, 10);
  std::uniform_real_distribution<float> top(1, 12);
  for (int k = 0; k < 300; ++k) {
    const int r0 = cell(rng), c0 = cell(rng), hr = size(rng), hc = size(rng);
    const float t = top(rng);
    for (int r = r0; r < std::min(r0 + hr, 560); ++r)
      for (int c = c0; c < std::min(c0 + hc, 560); ++c) w.dsm.at(r, c) = t;
  }
  w.dsmMax = maxFilter(w.dsm, 10.0);
  int photos = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j, ++photos) {
      const Image& img = w.add(32 + 64 * i, -32 - 64 * j, 100, 0, false);
      std::vector<uint8_t> rgb(400 * 300 * 3);
      for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x)
          for (int c = 0; c < 3; ++c)
            rgb[(size_t(y) * 400 + x) * 3 + c] = static_cast<uint8_t>((x * (3 + c) + y * (5 - c) + 40 * photos) % 256);
      writeJpeg(w.dir.file(img.name), 400, 300, rgb.data(), 95);
    }
  const uint64_t wholeBytes = 400 * 300 * 3;
  // Both colour paths: one sample at a time, and (with the colour balance) eight at a time.
  for (const bool balanced : {false, true}) {
    SCOPED_TRACE(balanced);
    w.rad.enabled = balanced;
    w.rad.gains.assign(w.model.images.size(), {0.9f, 1.0f, 1.1f});
    ImageCache plain(w.dir.path().string(), 1 << 30);
    const std::string whole = w.tileByTileDigest(plain);
    EXPECT_EQ(plain.decodedBytes(), photos * wholeBytes);
    for (const int threads : {1, omp_get_max_threads()}) {
      SCOPED_TRACE(threads);
      ImageCache cache(w.dir.path().string(), 1 << 30);
      EXPECT_EQ(w.loopDigest(cache, threads), whole);
      EXPECT_LT(cache.decodedBytes(), cache.decodeCount() * wholeBytes) << "every photo was decoded whole";
      EXPECT_GT(cache.decodeCount(), static_cast<uint64_t>(photos)) << "no sample fell outside a window";
    }
    ImageCache tiny(w.dir.path().string(), 1 << 30);
    std::unordered_map<int32_t, PixelWindow> windows;
    for (const Image& img : w.model.images) windows[img.id] = PixelWindow{196, 146, 204, 154};
    tiny.setWindows(windows);
    EXPECT_EQ(w.tileByTileDigest(tiny), whole);
    EXPECT_EQ(tiny.decodeCount(), 2u * photos);
  }
}

// Pixels projected and ranked a block at a time come out as one projectPoint and one
// bilinear sample per pixel give them: with radial and tangential distortion, with the
// rational terms, from a tilted camera, and where the photo's frame ends inside the tile.
TEST(TileRenderer, BlockProjectionMatchesProjectPointPixelForPixel) {
  struct Case {
    Camera camera;
    double tilt;  // radians about the x axis
  };
  const Case cases[] = {
      {Camera{400, 300, 100, 100, 200, 150, -0.1, 0.05, 0.001, -0.002}, 0},
      {Camera{400, 300, 100, 100, 200, 150, -0.1, 0.05, 0.001, -0.002, 0.01, 0.02, -0.01, 0.005}, 0},
      {Camera{400, 300, 90, 95, 190.5, 160.25, 0.02, -0.01, 0, 0.001}, 0.3},
  };
  for (const Case& c : cases) {
    World w;
    w.seam = 0;
    w.width = w.height = w.tileSize = 64;
    w.model.cameras[1] = c.camera;
    Image& img = w.add(40, -20, 20, 0, false);
    const Mat3 down{{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
    const Mat3 tilt{{{1, 0, 0}, {0, std::cos(c.tilt), -std::sin(c.tilt)}, {0, std::sin(c.tilt), std::cos(c.tilt)}}};
    img.R = tilt * down;
    img.t = -1.0 * (img.R * img.C);
    w.footprints.back() = Footprint{-1000, -1000, 1000, 1000};
    std::vector<uint8_t> rgb(400 * 300 * 3);
    for (int y = 0; y < 300; ++y)
      for (int x = 0; x < 400; ++x)
        for (int ch = 0; ch < 3; ++ch) rgb[(y * 400 + x) * 3 + ch] = uint8_t((x * 3 + y * 5 + 70 * ch) % 256);
    writeJpeg(w.dir.file(img.name), 400, 300, rgb.data(), 95);
    const RgbImage photo = decodeJpeg(w.dir.file(img.name), 1);

    const std::vector<uint8_t> px = w.tile();
    int opaque = 0, clear = 0;
    for (int r = 0; r < 64; ++r)
      for (int col = 0; col < 64; ++col) {
        const uint8_t* got = px.data() + 4 * (64 * r + col);
        const Vec3 P{-0.5 + (col + 0.5), 0.5 - (r + 0.5), 0};
        const auto uv = projectPoint(c.camera, img, P);
        uint8_t want[4] = {0, 0, 0, 0};
        if (uv && uv->u >= 1 && uv->u <= 398 && uv->v >= 1 && uv->v <= 298) {
          float s[3];
          bilinearRgb(photo, static_cast<float>(uv->u), static_cast<float>(uv->v), s);
          for (int ch = 0; ch < 3; ++ch)
            want[ch] = static_cast<uint8_t>(std::clamp(static_cast<double>(s[ch]) + 0.5, 0.0, 255.0));
          want[3] = 255;
        }
        ASSERT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(want, want + 4))
            << "pixel " << r << "," << col << " tilt " << c.tilt << " k3 " << c.camera.k3;
        ++(want[3] ? opaque : clear);
      }
    EXPECT_GT(opaque, 500);
    EXPECT_GT(clear, 20);  // the frame ends inside the tile
  }
}

}  // namespace
}  // namespace skylay
