#include "ortho/radiometry.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "model/model_loading.h"
#include "ortho/surface_model.h"
#include "support/sample_survey.h"

namespace skylay {
namespace {

// A camera looking straight down from centre C, with a 1/8 thumbnail of one flat value.
struct Scene {
  Model model;
  std::vector<Footprint> footprints;
  std::vector<RgbImage> thumbs;
  Grid dsm;

  Scene() {
    model.cameras[1] = Camera{400, 300, 100, 100, 200, 150, 0, 0, 0, 0};
    dsm.x0 = -40;
    dsm.y0 = 40;
    dsm.cell = 0.5;
    dsm.w = dsm.h = 160;
    dsm.data.assign(160 * 160, 0.0f);
  }
  void add(double cx, double cy, double cz, uint8_t value) {
    Image img;
    img.id = static_cast<int32_t>(model.images.size()) + 1;
    img.cameraId = 1;
    img.R = Mat3{{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
    img.C = Vec3{cx, cy, cz};
    img.t = Vec3{-cx, cy, cz};  // -R C
    model.images.push_back(img);
    const double hx = cz * 200 / 100, hy = cz * 150 / 100;
    footprints.push_back(Footprint{cx - hx, cy - hy, cx + hx, cy + hy});
    RgbImage t;
    t.width = 50;
    t.height = 38;
    t.pixels.assign(50 * 38 * 3, value);
    thumbs.push_back(std::move(t));
  }
  std::string run(Radiometry& rad) {
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    estimateRadiometryFrom(model, footprints, dsm, thumbs, rad);
    std::cout.rdbuf(old);
    return out.str();
  }
};

TEST(ColorTables, FollowTheSrgbCurvesAndRoundTripEveryByte) {
  const Radiometry rad = makeColorTables();
  EXPECT_FALSE(rad.enabled);
  EXPECT_EQ(rad.toLinear[0], 0.0f);
  EXPECT_FLOAT_EQ(rad.toLinear[1023], 1.0f);
  EXPECT_NEAR(rad.toLinear[linearIndex(128)], 0.2158, 2e-3);
  EXPECT_EQ(rad.toSrgb[0], 0);
  EXPECT_EQ(rad.toSrgb[4095], 255);
  for (int s = 0; s < 256; ++s) {
    const float lin = rad.toLinear[linearIndex(static_cast<float>(s))];
    const int back = rad.toSrgb[std::clamp(static_cast<int>(lin * 4095 + 0.5f), 0, 4095)];
    EXPECT_NEAR(back, s, 1) << s;
  }
  EXPECT_EQ(linearIndex(-3.0f), 0);
  EXPECT_EQ(linearIndex(300.0f), 1023);
}

TEST(SolveSpd, SolvesAndSurvivesASingularSystem) {
  const std::vector<double> x = solveSpd({4, 2, 0, 2, 5, 1, 0, 1, 3}, {2, 8, 5}, 3);
  // Check A x = b.
  EXPECT_NEAR(4 * x[0] + 2 * x[1], 2, 1e-12);
  EXPECT_NEAR(2 * x[0] + 5 * x[1] + x[2], 8, 1e-12);
  EXPECT_NEAR(x[1] + 3 * x[2], 5, 1e-12);
  for (double v : solveSpd(std::vector<double>(9, 0.0), {1, 1, 1}, 3)) EXPECT_TRUE(std::isfinite(v));
}

// The plain Cholesky solution, one sum at a time: the solver must give its every bit.
std::vector<double> plainCholesky(std::vector<double> A, std::vector<double> b, int n) {
  auto L = [&](int r, int c) -> double& { return A[static_cast<size_t>(r) * n + c]; };
  for (int i = 0; i < n; ++i) {
    double d = L(i, i);
    for (int k = 0; k < i; ++k) d -= L(i, k) * L(i, k);
    L(i, i) = std::sqrt(std::max(d, 1e-12));
    for (int k = i + 1; k < n; ++k) {
      double s = L(k, i);
      for (int l = 0; l < i; ++l) s -= L(k, l) * L(i, l);
      L(k, i) = s / L(i, i);
    }
  }
  for (int i = 0; i < n; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= L(i, k) * b[k];
    b[i] = s / L(i, i);
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int k = i + 1; k < n; ++k) s -= L(k, i) * b[k];
    b[i] = s / L(i, i);
  }
  return b;
}

TEST(SolveSpd, GivesThePlainCholeskyBitsAtEverySize) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  // 1 ... 7 take the rows one by one and four at a time; 400 splits its columns over the team.
  for (const int n : {1, 2, 5, 7, 61, 400}) {
    // A gain system's shape: a heavy diagonal and small couplings.
    std::vector<double> A(static_cast<size_t>(n) * n), b(static_cast<size_t>(n));
    for (int r = 0; r < n; ++r) {
      b[r] = u(rng);
      for (int c = 0; c <= r; ++c) A[r * n + c] = A[c * n + r] = r == c ? n + u(rng) : u(rng) * 0.1;
    }
    const std::vector<double> x = solveSpd(A, b, n), want = plainCholesky(A, b, n);
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(std::memcmp(&x[i], &want[i], sizeof(double)), 0) << "n " << n << ", x[" << i << "]";
  }
}

TEST(Radiometry, OnePhotoKeepsUnitGains) {
  Scene s;
  s.add(0, 0, 100, 120);
  Radiometry rad = makeColorTables();
  const std::string out = s.run(rad);
  EXPECT_NE(out.find("gains: 0 overlapping pairs, range 1 - 1 (5-95%)\n"), std::string::npos) << out;
  ASSERT_EQ(rad.gains.size(), 1u);
  EXPECT_EQ(rad.gains[0][0], 1.0f);
}

TEST(Radiometry, GainsPullOverlappingPhotosTogetherAndLeaveLoneOnesAlone) {
  Scene s;
  s.add(0, 0, 100, 140);
  s.add(10, 0, 100, 160);
  s.add(900, 0, 100, 60);  // overlaps nothing inside the surface model
  Radiometry rad = makeColorTables();
  const std::string out = s.run(rad);
  EXPECT_NE(out.find("vignetting: corners 0% darker than centre\n"), std::string::npos) << out;
  EXPECT_NE(out.find("gains: 1 overlapping pairs"), std::string::npos) << out;
  // The normal equations of the pair, solved in closed form.
  const double mA = rad.toLinear[linearIndex(140)], mB = rad.toLinear[linearIndex(160)];
  const double p = 1 / 0.0225, q = 1 / 0.0004;
  const double a11 = p + q * mA * mA, a22 = p + q * mB * mB, a12 = -q * mA * mB;
  const double det = a11 * a22 - a12 * a12;
  const double gA = (p * a22 - a12 * p) / det, gB = (a11 * p - a12 * p) / det;
  for (int ch = 0; ch < 3; ++ch) {
    EXPECT_NEAR(rad.gains[0][ch], gA, 1e-5);
    EXPECT_NEAR(rad.gains[1][ch], gB, 1e-5);
    EXPECT_EQ(rad.gains[2][ch], 1.0f);
  }
  EXPECT_GT(gA, 1.0);
  EXPECT_LT(gB, 1.0);
  EXPECT_LT(std::abs(gA * mA - gB * mB), 0.2 * std::abs(mA - mB));
}

TEST(Radiometry, NearSaturatedAndTooDarkSamplesAreLeftOut) {
  struct Case {
    uint8_t value;
    bool paired;
  };
  for (const Case c : {Case{245, true}, Case{246, false}, Case{8, true}, Case{7, false}}) {
    Scene s;
    s.add(0, 0, 100, 120);
    s.add(10, 0, 100, c.value);
    Radiometry rad = makeColorTables();
    const std::string out = s.run(rad);
    EXPECT_EQ(out.find("gains: 0 overlapping") == std::string::npos, c.paired) << int(c.value) << out;
  }
}

TEST(Radiometry, VignettingFitRecoversARadialFalloff) {
  Scene s;
  s.model.cameras[1] = Camera{1600, 1200, 800, 800, 799.5, 599.5, 0, 0, 0, 0};
  const Radiometry tables = makeColorTables();
  // Thumbnails whose linear luminance falls to 0.8 at the corners.
  RgbImage t;
  t.width = 200;
  t.height = 150;
  t.pixels.resize(200 * 150 * 3);
  const double d8 = std::hypot(100.0, 75.0);
  for (int r = 0; r < 150; ++r)
    for (int c = 0; c < 200; ++c) {
      const double rho2 = (std::pow(c - 99.5, 2) + std::pow(r - 74.5, 2)) / (d8 * d8);
      const double want = 0.5 * (1 - 0.2 * rho2);
      int bestByte = 0;
      for (int b = 0; b < 256; ++b)
        if (std::abs(tables.toLinear[linearIndex(b)] - want) <
            std::abs(tables.toLinear[linearIndex(bestByte)] - want))
          bestByte = b;
      for (int ch = 0; ch < 3; ++ch) t.pixels[(r * 200 + c) * 3 + ch] = static_cast<uint8_t>(bestByte);
    }
  for (int i = 0; i < 3; ++i) {
    s.add(i * 5.0, 0, 100, 0);
    s.thumbs.back() = t;
  }
  RgbImage other;  // another camera's size: left out of the fit, still gets gains
  other.width = 10;
  other.height = 10;
  other.pixels.assign(300, 0);
  s.add(0, 5, 100, 0);
  s.thumbs.back() = other;
  Radiometry rad = makeColorTables();
  const std::string out = s.run(rad);
  EXPECT_NEAR(rad.k1 + rad.k2 + rad.k3, -0.2, 0.03) << out;
  const auto pos = out.find("vignetting: corners ");
  ASSERT_NE(pos, std::string::npos) << out;
  const double p = std::stod(out.substr(pos + 20));
  EXPECT_NEAR(p, 20, 2) << out;
  EXPECT_EQ(rad.gains.size(), 4u);
}

TEST(Radiometry, TooFewBinsMeanNoVignettingCorrection) {
  Scene s;
  s.add(0, 0, 100, 100);
  s.thumbs[0].width = 4;
  s.thumbs[0].height = 4;
  s.thumbs[0].pixels.assign(48, 100);
  Radiometry rad = makeColorTables();
  const std::string out = s.run(rad);
  EXPECT_EQ(rad.k1, 0);
  EXPECT_EQ(rad.k2, 0);
  EXPECT_EQ(rad.k3, 0);
  EXPECT_NE(out.find("vignetting: corners 0% darker than centre\n"), std::string::npos) << out;
}

// A principal point far outside the photo (a damaged or hostile cameras.txt) puts every
// pixel in the last radial bin instead of overflowing the bin index.
TEST(Radiometry, AWildPrincipalPointFallsInTheLastBin) {
  for (const double cx : {1e30, -1e30, static_cast<double>(NAN)}) {
    Scene s;
    s.model.cameras[1] = Camera{1600, 1200, 800, 800, cx, 599.5, 0, 0, 0, 0};
    s.add(0, 0, 100, 0);
    s.thumbs[0].width = 200;
    s.thumbs[0].height = 150;
    s.thumbs[0].pixels.assign(200 * 150 * 3, 120);
    Radiometry rad = makeColorTables();
    const std::string out = s.run(rad);
    EXPECT_EQ(rad.k1, 0) << cx;  // one bin is too few for a fit
    EXPECT_NE(out.find("vignetting: corners 0% darker than centre\n"), std::string::npos) << out;
  }
}

// The balance of a sample survey must keep exactly the coefficients and gains recorded
// here, on any number of threads: the renderer multiplies every sample by them.
class RadiometryPinned : public test::SampleSurveyTest<RadiometryPinned> {
 protected:
  static void SetUpTestSuite() {
    generate({"--size", "800x600", "--lines", "4", "--per-line", "7", "--points", "3000", "--no-truth"});
  }
};

// FNV-1a over the bits of k1 ... k3 and of every gain.
std::string digest(const Radiometry& rad) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211ull;
  };
  for (const double k : {rad.k1, rad.k2, rad.k3}) add(&k, sizeof k);
  for (const auto& g : rad.gains) add(g.data(), sizeof(float) * 3);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

TEST_F(RadiometryPinned, KeepsItsCoefficientsAndGainsOnOneThreadAndOnAll) {
  const Model model = readModels(path("model"));
  const double ground = groundHeight(model, std::numeric_limits<double>::quiet_NaN());
  const FootprintSet fps = computeFootprints(model, ground);
  const AreaBounds area =
      areaBounds(coveragePolygon(model, ground), fps.all, {NAN, NAN, NAN, NAN});
  const Grid dsm = buildDsm(model, area, 0.5, ground);
  // Each team size splits the pair sums into its own stripes.
  const int all = omp_get_max_threads();
  for (const int threads : {1, 3, all}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    Radiometry rad = makeColorTables();
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    try {
      estimateRadiometry(model, fps.footprints, dsm, path("images"), rad);
    } catch (...) {
      std::cout.rdbuf(old);
      throw;
    }
    std::cout.rdbuf(old);
    EXPECT_EQ(out.str(),
              "vignetting: corners 22.3% darker than centre\n"
              "gains: 246 overlapping pairs, range 0.933635 - 1.06835 (5-95%)\n");
    EXPECT_EQ(digest(rad), "cfd97fd68d253c16");
  }
  omp_set_num_threads(all);
}

// The threads of this process now, from the system's own count.
int processThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The thumbnails are decoded on a thread of their own, which would take the default team
// of all cores: the count given (--threads) holds there too. A team's workers stay, idle,
// for the thread's next loops, so a larger one shows in the process's thread count.
TEST_F(RadiometryPinned, ThumbnailsOnAThreadOfTheirOwnKeepToTheThreadCountGiven) {
  const Model model = readModels(path("model"));
  int before = 0, after = 0;
  size_t decoded = 0;
  std::thread([&] {
    before = processThreads();
    decoded = decodeThumbnails(model, path("images"), 1).size();
    after = processThreads();
  }).join();
  EXPECT_EQ(decoded, model.images.size());
  EXPECT_GT(before, 0);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace skylay
