// superres on a synthetic 1000 x 1000 Sentinel-2 stack (121 tiles) with small convolutional
// models, the wall time split into input, inference, blend and output, per tile.
//   ninja -C build bench_superres && build/bench_superres [conv|deep ...] [--real] >/dev/null
// (figures go to standard error, the command's own lines to standard output)
// --real also runs the 668 x 668 stack from ../shared/data when it is there.
#include <geotiff/geotiffio.h>
#include <geotiff/xtiffio.h>
#include <tiffio.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "satellite/lowpass_blend.h"
#include "satellite/superres_command.h"

namespace fs = std::filesystem;
using namespace skylay;

namespace {

// Two directories up from this source file, by the path the compiler was given. The model script
// is looked up below it, and the shared/ folder beside it.
const fs::path kSource = fs::path(__FILE__).parent_path().parent_path();

// Writes four interleaved 16-bit samples per pixel, one scanline at a time. The GeoTIFF keys must
// be written before XTIFFClose, which puts the TIFF directory on disk.
void writeStack(const std::string& path, int w, int h) {
  TIFF* tif = XTIFFOpen(path.c_str(), "w");
  if (!tif) throw std::runtime_error("cannot create " + path);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(4));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(16));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  // MINISBLACK accounts for one sample per pixel, so the other three of the four have to be
  // declared as extra samples.
  uint16_t extra[3] = {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED};
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(3), extra);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16u);
  // Pixel (0, 0) lies at easting 500000, northing 5000000 and pixels are 10 m wide, so column 100
  // starts at easting 501000.
  const double scale[3] = {10, 10, 0}, tie[6] = {0, 0, 0, 500000, 5000000, 0};
  TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale);
  TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tie);
  GTIF* gtif = GTIFNew(tif);
  GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeProjected);
  GTIFKeySet(gtif, GTRasterTypeGeoKey, TYPE_SHORT, 1, RasterPixelIsArea);
  GTIFKeySet(gtif, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, 32633);
  GTIFWriteKeys(gtif);
  GTIFFree(gtif);
  std::vector<uint16_t> row(size_t(w) * 4);
  // The waves span 500 to 2500 and the remainder adds 0 to 96, so samples stay within 500 to 2596
  // and fit 16 bits. Using b as a phase makes the four bands differ.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      for (int b = 0; b < 4; ++b)
        row[size_t(x) * 4 + b] =
            uint16_t(1500 + 1000 * std::sin(x * 0.05 + b) * std::cos(y * 0.031 - b) + (x * y) % 97);
    if (TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) < 0) throw std::runtime_error("write");
  }
  XTIFFClose(tif);
}

// A low-pass disk up to the input's own resolution limit (frequency 64 of 256), soft edge.
void writeMask(const std::string& path) {
  // The indices below run up to 512 * 512 - 1, so kHighResBand must be at least 512 * 512.
  std::vector<float> m(kHighResBand);
  for (int r = 0; r < 512; ++r)
    for (int c = 0; c < 512; ++c) {
      // Distance from the element (256, 256), the zero frequency. The weight is 1 up to d = 48,
      // 0.5 at d = 56 and 0 from d = 64 on.
      double d = std::hypot(r - 256.0, c - 256.0);
      m[size_t(r) * 512 + c] = float(std::clamp((64.0 - d) / 16.0, 0.0, 1.0));
    }
  // Raw floats in the machine's byte order, without a header. The temporary stream closes at the
  // end of this statement, so the file is written out before bench uses it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(m.data()), m.size() * 4);
}

// Runs the command inside this process through its argument list, so the wall time holds no
// process start-up. A non-zero status throws, which lets main remove the temporary directory.
void bench(const std::string& label, const std::string& input, const std::string& model,
           const std::string& mask, const std::string& prefix) {
  std::vector<std::string> args = {"superres", input, model, mask, prefix};
  // These pointers lead into the strings of args, so args must stay unchanged until the command
  // returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  SuperResTimings t;
  auto start = std::chrono::steady_clock::now();
  int status = runSuperRes(int(argv.size()), argv.data(), &t);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) throw std::runtime_error("superres failed");
  double n = double(t.tiles);
  std::fprintf(stderr,
               "%-22s tiles %3lld  wall %6.2f s | input %5.2f s | inference %6.1f ms/tile | "
               "blend %5.1f ms/tile (%.1f ms/band) | output %5.2f s | blend/inference %.2f\n",
               label.c_str(), (long long)t.tiles, wall, t.input, 1e3 * t.inference / n,
               1e3 * t.blend / n, 1e3 * t.blend / n / 4, t.output, t.blend / t.inference);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> kinds;
  bool real = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--real")
      real = true;
    else
      kinds.push_back(a);
  }
  if (kinds.empty()) kinds = {"conv", "deep"};
  // The process id keeps two benches running at once out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("bench_superres_" + std::to_string(getpid()));
  fs::create_directories(dir);
  try {
    std::string input = (dir / "in.tif").string(), mask = (dir / "mask.f32").string();
    writeStack(input, 1000, 1000);
    writeMask(mask);
    std::string realInput = (kSource.parent_path() / "shared/data/satellite/sentinel2_l3b/"
                             "s2_L3B_composite_B02B03B04B08_30m_uint16_stripped.tif")
                                .string();
    for (const auto& kind : kinds) {
      std::string model = (dir / (kind + ".onnx")).string();
      // The script writes the model to the path given as its last argument; bench then loads it
      // from there.
      std::string cmd = "/usr/bin/python3 " + (kSource / "tests/satellite/make_onnx_model.py").string() +
                        " " + kind + " " + model;
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot build model " + kind);
      bench(kind + " 1000x1000", input, model, mask, (dir / "out").string());
      if (real && fs::exists(realInput)) bench(kind + " real 668x668", realInput, model, mask, (dir / "real").string());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
