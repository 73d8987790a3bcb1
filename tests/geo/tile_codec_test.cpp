/*
 * Checks that tiles come back byte for byte after encoding with a predictor and decoding with the
 * same arguments. The stored bytes are not enough by themselves: the decoder is handed the same
 * row length, sample count and predictor as the encoder, plus a buffer already of the full tile
 * size. Encoders are built directly or come from threadTileEncoder, the decoder from
 * threadTileDecoder.
 */
#include "geo/tile_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/tiff_fixture.h"

namespace skylay {
namespace {

TEST(TileCodec, EveryLevelRoundTripsBothPredictorsAndHigherLevelsAreNoLarger) {
  constexpr int t = 64;
  const std::vector<uint8_t> rgba = test::patternRgba(t, t);
  const std::vector<uint8_t> floats = test::patternFloat(t, t);
  struct Case {
    const std::vector<uint8_t>* tile;
    int samples;
    TilePredictor predictor;
  };
  // Both tiles have rows of 256 bytes, 64 pixels of four one-byte samples or of one four-byte
  // float, so t * 4 is the row length for either.
  for (const Case c : {Case{&rgba, 4, TilePredictor::Horizontal8}, Case{&floats, 1, TilePredictor::Float32}}) {
    size_t fastest = 0, smallest = 0;
    for (int level = kMinDeflateLevel; level <= kMaxDeflateLevel; ++level) {
      TileEncoder encoder(level);
      const auto stored = encoder.encode(c.tile->data(), c.tile->size(), t * 4, c.samples, c.predictor);
      std::vector<uint8_t> back(c.tile->size());
      ASSERT_TRUE(threadTileDecoder().decode(stored, back.data(), back.size(), t * 4, c.samples, c.predictor))
          << level;
      EXPECT_EQ(back, *c.tile) << level;
      if (level == kMinDeflateLevel) fastest = stored.size();
      if (level == kMaxDeflateLevel) smallest = stored.size();
    }
    EXPECT_LE(smallest, fastest);
  }
}

TEST(TileCodec, TheHorizontalPredictorRoundTripsRowsOfAnyLengthAndAPartRowAtTheEnd) {
  struct Case {
    size_t rowBytes, rows, tail;
    int samples;
  };
  // The tail is a part row: 7 bytes after rows of 52 is one four-byte pixel and three bytes more,
  // and 2 bytes after rows of 4 is less than a pixel.
  for (const Case c : {Case{52, 5, 7, 4}, Case{21, 3, 0, 3}, Case{4, 9, 2, 4}, Case{2048, 2, 0, 4}, Case{37, 4, 36, 1}}) {
    std::vector<uint8_t> tile(c.rowBytes * c.rows + c.tail);
    for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint8_t>(i * 37 + (i * i) % 11);
    const auto stored = threadTileEncoder(1).encode(tile.data(), tile.size(), c.rowBytes, c.samples,
                                                    TilePredictor::Horizontal8);
    std::vector<uint8_t> back(tile.size());
    ASSERT_TRUE(threadTileDecoder().decode(stored, back.data(), back.size(), c.rowBytes, c.samples,
                                           TilePredictor::Horizontal8));
    EXPECT_EQ(back, tile) << c.rowBytes << " x " << c.rows;
  }
}

TEST(TileCodec, LevelsOutsideOneToTwelveAreRejected) {
  for (int level : {0, -1, 13}) {
    EXPECT_THROW(TileEncoder{level}, std::invalid_argument) << level;
    EXPECT_THROW(threadTileEncoder(level), std::invalid_argument) << level;
  }
  EXPECT_EQ(threadTileEncoder(12).level(), 12);
  // Asked for after the level 12 one, the encoder without an argument must still have the default
  // level, not the level last used.
  EXPECT_EQ(threadTileEncoder().level(), kDefaultDeflateLevel);
}

}  // namespace
}  // namespace skylay
