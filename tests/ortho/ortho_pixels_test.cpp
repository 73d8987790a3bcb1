// The orthophoto, surface model and preview of a small sample survey must keep exactly
// the pixels recorded here, on one thread and on all: speed work on the renderer must
// not move a single pixel. The digests cover decoded pixels only, so a change of the
// compression level or of the file layout leaves them alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/raster_digest.h"
#include "support/sample_survey.h"
#include "support/test_support.h"

namespace skylay {
namespace {

namespace fs = std::filesystem;

class OrthoPixels : public test::SampleSurveyTest<OrthoPixels> {
 protected:
  static void SetUpTestSuite() {
    // Two photos left out of the model, so that --gps places them from their metadata.
    generate({"--size", "400x300", "--lines", "3", "--per-line", "5", "--points", "1500",
              "--leave-out", "DJI_0009.JPG,DJI_0014.JPG"});
  }

  // Runs ortho with the options on 1 thread and on all, and on all with the portable code
  // only (as on a processor without AVX2), and checks every output's digests.
  void expectDigests(const std::vector<std::string>& options, const std::vector<std::string>& ortho,
                     const std::string& dsm, const std::string& preview) {
    test::TempDir out;
    for (const std::string run : {"1", "", "baseline"}) {
      const bool baseline = run == "baseline";
      const std::string threads = baseline ? "" : run;
      SCOPED_TRACE("threads " + (threads.empty() ? std::string("all") : threads) + (baseline ? ", portable code" : ""));
      const std::string prefix = out.file("t" + run);
      std::vector<std::string> args{"ortho", path("model"), path("georef.txt"), path("images"), prefix};
      args.insert(args.end(), options.begin(), options.end());
      const auto r = test::skylay(args, {{"OMP_NUM_THREADS", threads.empty() ? test::kUnset : threads},
                                         {"SKYLAY_MAX_ISA", baseline ? "baseline" : test::kUnset}});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(test::tiffDigests(prefix + "_ortho.tif"), ortho);
      const auto dsmLevels = test::tiffDigests(prefix + "_dsm.tif");
      ASSERT_EQ(dsmLevels.size(), 1u);
      EXPECT_EQ(dsmLevels[0], dsm);
      EXPECT_EQ(test::jpegDigest(prefix + "_preview.jpg"), preview);
    }
  }
};

TEST_F(OrthoPixels, BalancedWithOcclusionAndSeams) {
  expectDigests({"--gsd", "0.15"},
                {"1218x1246x4:03259e9515914df4", "609x623x4:c240ce077e98e7ab", "305x312x4:6b486d8355e9ff99"},
                "366x374x4:9fa201ecbfebe694", "609x623x3:74a0ed4b845b6246");
}

TEST_F(OrthoPixels, RawSinglePhotoAtHalfScaleWithGpsPlacedPhotosAndNoCache) {
  test::TempDir prep;
  const auto r = test::skylay({"prep", path("images"), path("list.txt"), prep.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  expectDigests({"--gsd", "0.6", "--no-color", "--seam", "0", "--cache-mb", "0", "--gps", prep.file("gps.txt")},
                {"305x312x4:34f32e59d68130b0"}, "366x374x4:72c88d018096cc16", "153x156x3:eaf7b433a0123c54");
}

TEST_F(OrthoPixels, BalancedWideSeamWithoutOcclusionAtQuarterScaleAndTheSmallestFile) {
  expectDigests({"--gsd", "1.2", "--no-occlusion", "--seam", "0.2", "--deflate-level", "12"},
                {"153x156x4:934b6a1fa51c4adb"}, "366x374x4:9fa201ecbfebe694", "77x78x3:318d80c91f7b4675");
}

TEST(OrthoDeflateLevel, IsOneToTwelve) {
  test::TempDir out;
  for (const std::string level : {"0", "13", "fast", "1.5"}) {
    const auto r = test::skylay({"ortho", "m", "g", "i", out.file("o"), "--deflate-level", level});
    EXPECT_EQ(r.status, 1) << level;
    EXPECT_EQ(r.err.rfind("error: --deflate-level: ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace skylay
