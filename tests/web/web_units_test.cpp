/*
 * Unit tests for web map output: tile numbering, tile boxes against the coordinate transform, PNG
 * encoding and the viewer's HTML. Each test builds its own input and shares no state with the
 * others. PNG bytes go to a temporary folder and come back through a separate reader, so an
 * encoder error cannot cancel itself out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/png_fixture.h"
#include "support/test_support.h"
#include "web/png_writer.h"
#include "web/viewer.h"
#include "web/web_mercator.h"

namespace skylay::test {
namespace {

TEST(WebMercatorTest, TileNumbersOfKnownPlaces) {
  struct Case {
    double lon, lat;
    int zoom, x, y;
  };
  // Columns count from 180 west and rows from the north. Berlin at zoom 10: (13.405 + 180) / 360 *
  // 1024 = 550.1, so column 550.
  const Case cases[] = {
      {13.405, 52.52, 10, 550, 335},     // Berlin
      {-0.1276, 51.5072, 12, 2046, 1362}, // London, just west of Greenwich
      {0.0001, -0.0001, 1, 1, 1},
      {-180, 85.05, 3, 0, 0},
      {179.9999, -85.05, 3, 7, 7},
      {200, 89.9, 4, 15, 0},  // outside the grid: clamped to it
      {10, 45, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const TileIndex t = tileOfLonLat(c.lon, c.lat, c.zoom);
    EXPECT_EQ(t.x, c.x) << c.lon << ", " << c.lat;
    EXPECT_EQ(t.y, c.y) << c.lon << ", " << c.lat;
  }
}

TEST(WebMercatorTest, TileBoxesAndTheTransformAgree) {
  // PROJ's Web Mercator of 13.405 E, 52.52 N lies inside the box of the tile that holds it.
  MercatorTransform toLonLat(4326);
  // Converted in place: degrees now, metres after toMercator, degrees again after toTarget. The
  // box checks must therefore come between the two calls.
  double xy[2] = {13.405, 52.52};
  toLonLat.toMercator(xy, 1);
  const MercatorBox box = tileBox(10, 550, 335);
  EXPECT_GT(xy[0], box.minX);
  EXPECT_LT(xy[0], box.maxX);
  EXPECT_GT(xy[1], box.minY);
  EXPECT_LT(xy[1], box.maxY);
  EXPECT_NEAR(box.maxX - box.minX, webTileSpan(10), 1e-6);
  EXPECT_NEAR(webPixelSize(0), 156543.03392804097, 1e-6);
  toLonLat.toTarget(xy, 1);
  EXPECT_NEAR(xy[0], 13.405, 1e-9);
  EXPECT_NEAR(xy[1], 52.52, 1e-9);
}

TEST(PngWriterTest, RgbaAndRgbRoundTripThroughAnIndependentReader) {
  TempDir dir;
  for (int channels : {3, 4}) {
    const int w = 37, h = 11;
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * channels);
    // The i / 5 term keeps the pattern from repeating every 256 bytes: i = 0 gives 0, i = 256
    // gives 51.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + i / 5);
    std::vector<uint8_t> png;
    encodePng(pixels.data(), w, h, channels, png);
    const std::string path = dir.file("t" + std::to_string(channels) + ".png");
    writeFile(path, std::string(png.begin(), png.end()));
    int rw = 0, rh = 0;
    bool alpha = false;
    const std::vector<uint8_t> back = readTestPng(path, rw, rh, &alpha);
    // Fatal checks, because the loop below indexes the decoded pixels by w and h.
    ASSERT_EQ(rw, w);
    ASSERT_EQ(rh, h);
    EXPECT_EQ(alpha, channels == 4);
    // The reader returns four bytes per pixel in both cases, so a three-channel image must come
    // back with alpha 255.
    for (int i = 0; i < w * h; ++i)
      for (int k = 0; k < 4; ++k)
        ASSERT_EQ(back[4 * i + k], k < channels ? pixels[channels * i + k] : 255) << i;
  }
  std::vector<uint8_t> out;
  EXPECT_THROW(encodePng(nullptr, 0, 5, 4, out), std::runtime_error);
}

TEST(ViewerTest, PageCarriesTheOrthophotosFactsAndEscapesItsName) {
  ViewerPage page;
  // Holds HTML special characters and a placeholder-like token, which must stay literal text.
  page.title = "site <A&B> \"north\" @MAXZOOM@.tif";
  page.west = -91.9948;
  page.south = 46.8421;
  page.east = -91.9931;
  page.north = 46.8433;
  page.minZoom = 17;
  page.maxZoom = 23;
  page.extension = "jpg";
  page.tiles = "{\"17\":{\"32\":[7,9]}}";
  const std::string html = viewerHtml(page);
  EXPECT_NE(html.find("<title>site &lt;A&amp;B&gt; &quot;north&quot; @MAXZOOM@.tif</title>"),
            std::string::npos);
  EXPECT_NE(html.find("minZoom: 17, maxZoom: 23"), std::string::npos);
  EXPECT_NE(html.find("bounds: [[46.8421, -91.9948], [46.8433, -91.9931]]"), std::string::npos);
  EXPECT_NE(html.find("tiles: {\"17\":{\"32\":[7,9]}}"), std::string::npos);
  EXPECT_NE(html.find("'{z}/{x}/{y}.jpg'"), std::string::npos);
  // Nothing from the network unless the base map is switched on.
  EXPECT_EQ(html.find("src=\"http"), std::string::npos);
  EXPECT_EQ(html.find("stylesheet\" href=\"http"), std::string::npos);
  // The first @ in the page must be the title's own, so no unfilled placeholder precedes it.
  EXPECT_EQ(html.find("@"), html.find("@MAXZOOM@.tif"));
}

}  // namespace
}  // namespace skylay::test
