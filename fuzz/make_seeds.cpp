// Writes the seed corpus of every fuzz target: small valid inputs of each layout the
// readers accept, and cuts of the real files in ../shared/data where they are present.
//   make_seeds <out_dir> [shared_data_dir]     writes <out_dir>/<target>/<seed>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "geo/geotiff_writer.h"
#include "geo/overviews.h"
#include "support/tiff_fixture.h"

namespace fs = std::filesystem;
using skylay::test::TestTiff;

namespace {

// Root of the corpus. main sets it before calling the seed functions, which also keep their
// temporary files here.
fs::path out;

// Reads the whole file and then cuts it to limit bytes; a file that cannot be opened gives an
// empty string.
std::string slurp(const fs::path& path, size_t limit = SIZE_MAX) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (s.size() > limit) s.resize(limit);
  return s;
}

// The first `lines` lines of a text file.
std::string head(const fs::path& path, int lines) {
  std::ifstream in(path);
  std::string s, line;
  // getline drops the newline, so it is put back; a last line without one gains it, and a shorter
  // file ends the loop early.
  for (int i = 0; i < lines && std::getline(in, line); ++i) s += line + "\n";
  return s;
}

void seed(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(out / target);
  // The temporary stream closes at the end of this statement, so the seed is complete on return.
  std::ofstream(out / target / name, std::ios::binary) << bytes;
}

// Kind 0 draws a varied pattern, any other kind the flat colour (128, 127, 64). The JPEG passes
// through a temporary file, since the writer takes a path.
std::string jpegBytes(int width, int height, int kind, int quality = 90) {
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[3 * (size_t(y) * width + x)];
      // For x = 10, y = 5 the pattern gives 70 + 65 + 10 = 145, so the pixel is (145, 110, 72).
      const int v = kind == 0 ? (x * 7 + y * 13 + (x * y) / 5) % 256 : 128;
      p[0] = uint8_t(v), p[1] = uint8_t(255 - v), p[2] = uint8_t(v / 2);
    }
  const fs::path tmp = out / "tmp.jpg";
  skylay::test::writeTestJpeg(tmp.string(), width, height, rgb, quality, kind == 0);
  std::string bytes = slurp(tmp);
  fs::remove(tmp);
  return bytes;
}

std::string tiffBytes(const TestTiff& t) {
  std::vector<uint8_t> pixels(size_t(t.width) * t.height * t.samples * (t.bits / 8));
  // The i / 7 term breaks the 251-byte cycle that i * 31 alone would have: byte 0 is 0, but byte
  // 251 is 35.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 31 + i / 7) % 251);
  const fs::path tmp = out / "tmp.tif";
  skylay::test::writeTestTiff(tmp.string(), t, pixels);
  std::string bytes = slurp(tmp);
  fs::remove(tmp);
  return bytes;
}

void colmapSeeds(const fs::path& data) {
  // A NUL inside a literal would end the string there, so it is appended as a std::string; the
  // target cuts its input at these bytes.
  const std::string nul(1, '\0');
  // Mixes six camera kinds with awkward rows: a name with a space, an empty observation line, one
  // whose 7 numbers do not divide into triples, image 3 on camera 9, which the list lacks, and GPS
  // rows with a NaN or for images outside the model.
  seed("colmap_text", "synthetic",
       "# Camera list\n1 OPENCV 4000 3000 2800 2800 2000 1500 -0.1 0.01 0.001 -0.001\n"
       "2 SIMPLE_RADIAL 640 480 500 320 240 0.02\n3 FULL_OPENCV 100 100 90 91 50 50 0 0 0 0 0 0 0 0\n"
       "4 PINHOLE 10 10 5 5 5 5\n5 RADIAL 10 10 5 5 5 0.1 0.2\n6 SIMPLE_PINHOLE 8 8 4 4 4\n" + nul +
       "# Image list\n1 0 1 0 0 -1 2 30 1 a.jpg\n100 200 1 2 3 4 5\n"
       "2 0.7071 0.7071 0 0 1 -2 31 2 b c.jpg\n\n3 1 0 0 0 0 0 5 9 d.jpg\n1 2 3\n" + nul +
       "# 3D point list\n1 1 2 3 255 0 0 0.5 1 0 2 1\n2 -1 -2 0.5 0 0 0 1.2 1 5\n" + nul +
       "a.jpg 1 2 30 0\nb c.jpg 1 1 1 nan\ne.jpg 5 5 30 90\nf.jpg 6 6 30 180\ng.jpg 1 1 1 -45\n");
  // Windows line ends throughout. With only two NULs, cut leaves the fourth piece, gps.txt, empty.
  seed("colmap_text", "crlf", "1 PINHOLE 4000 3000 1000 1000 2000 1500\r\n" + nul +
                                  "1 1 0 0 0 0 0 0 1 a.jpg\r\n\r\n" + nul + "1 1 2 3 0 0 0 0.5\r\n");
  const fs::path model = data / "brighton_beach" / "model";
  if (fs::exists(model / "cameras.txt"))
    seed("colmap_text", "brighton",
         head(model / "cameras.txt", 8) + nul + head(model / "images.txt", 12) + nul +
             head(model / "points3D.txt", 12) + nul + head(data / "brighton_beach" / "gps.txt", 12));
}

// A small binary model of every accepted camera kind, converted by COLMAP where it is
// installed, framed as the target reads it: the lengths of the first two files, then all three.
void colmapBinarySeeds() {
  const fs::path text = out / "tmp_text", bin = out / "tmp_bin";
  fs::create_directories(text);
  fs::create_directories(bin);
  std::ofstream(text / "cameras.txt") << "1 SIMPLE_RADIAL 100 80 90 50 40 -0.1\n"
                                         "2 OPENCV 100 80 90 91 50 40 -0.1 0.02 0.001 0\n"
                                         "3 FULL_OPENCV 100 80 90 91 50 40 -0.1 0.02 0.001 0 0.1 0.2 0.3 0.4\n";
  std::ofstream(text / "images.txt") << "1 1 0 0 0 1 2 3 1 a.jpg\n10 20 1 30 40 -1\n"
                                        "2 0.5 0.5 0.5 0.5 0 0 9 3 b c.jpg\n11 21 1 12 22 2\n";
  std::ofstream(text / "points3D.txt") << "1 1 2 3 0 0 0 0.4 1 0 2 0\n2 4 5 6 9 9 9 0.6 2 1 1 0\n";
  // Where colmap is not found, command -v fails and the whole line returns nonzero, so the seed is
  // skipped without an error.
  const std::string command = "command -v colmap >/dev/null && colmap model_converter --input_path '" +
                              text.string() + "' --output_path '" + bin.string() +
                              "' --output_type BIN >/dev/null 2>&1";
  if (std::system(command.c_str()) == 0) {
    const std::string c = slurp(bin / "cameras.bin"), i = slurp(bin / "images.bin");
    std::string framed;
    // Each length becomes two bytes, low byte first, as the target puts them together again: 300
    // is written as 0x2c 0x01. Lengths above 65535 would not fit.
    for (size_t n : {c.size(), i.size()}) framed += {char(n & 0xff), char(n >> 8 & 0xff)};
    seed("colmap_binary", "converted", framed + c + i + slurp(bin / "points3D.bin"));
  }
  fs::remove_all(text);
  fs::remove_all(bin);
}

void georefSeeds(const fs::path& data) {
  seed("georef", "utm", "epsg 32633\nox 500000\noy 5000000\n");
  // Keys out of their usual order, an unknown word and two pairs on one line.
  seed("georef", "order", "oy 7\nfoo\nox 0 epsg 32601\n");
  seed("georef", "fraction", "epsg 3857\nox 1500000.25\noy -2.5e3\n");
  if (fs::exists(data / "brighton_beach" / "georef.txt"))
    seed("georef", "brighton", slurp(data / "brighton_beach" / "georef.txt"));
}

void ringSeeds() {
  seed("ring", "square", std::string(1, '\0') + "10 38 20 38 20 28 10 28\n");
  // The literal is split after \x01 because a hex escape takes in all hex digits that follow, and
  // the coordinates begin with one.
  seed("ring", "utm", "\x01" "500010 4999990\n500200 4999900\n500100 4999800\n500010 4999990\n");
  seed("ring", "degrees", "\x02" "15.0001 44.9999 15.001 44.999 15.0005 44.9985");
  // The edges (0, 0)-(64, 48) and (64, 0)-(0, 48) cross at (32, 24).
  seed("ring", "bowtie", std::string(1, '\0') + "0 0 64 48 64 0 0 48");
  seed("ring", "extreme", "\x03" "-1e308 1e308 1e308 1e308 0 -1e308 nan 1");
}

void alignTileSeeds(const fs::path& data) {
  const std::string tile = jpegBytes(256, 256, 0);
  seed("align_tiles", "one", "14 8874 5893 1 1\n--tile--" + tile);
  // In row-major order the four tiles are a patterned one, a flat one, one of half the side length
  // and one cut off after 900 bytes.
  seed("align_tiles", "block", "14 8874 5892 2 2\n--tile--" + tile + "--tile--" + jpegBytes(256, 256, 1) +
                             "--tile--" + jpegBytes(128, 128, 0) + "--tile--" + tile.substr(0, 900));
  seed("align_tiles", "empty", "14 8874 5893 0 0\n");
  // A tile whose frame header claims 65500 x 65500 pixels.
  std::string huge = jpegBytes(16, 16, 0);
  // In the baseline frame header the marker, length and precision take 5 bytes, then come height
  // and width with two bytes each; 0xffdc is 65500.
  const size_t sof = huge.find("\xff\xc0");
  if (sof != std::string::npos) huge.replace(sof + 5, 4, "\xff\xdc\xff\xdc");
  seed("align_tiles", "huge_header", "14 8874 5893 1 1\n--tile--" + huge);
  // The picture comes from zoom 18 but is listed as tile 8874, 5893 at zoom 14, the one that holds
  // the target's orthophoto.
  const fs::path real = data / "web_tiles_z18" / "224757_101421.jpg";
  if (fs::exists(real)) seed("align_tiles", "real", "14 8874 5893 1 1\n--tile--" + slurp(real));
}

void geotiffSeeds() {
  struct Layout {
    const char* name;
    TestTiff t;
  };
  // Gives each layout the same 24 x 12 RGB base before its own change. Five rows per strip leave a
  // short last strip: 5 + 5 + 2.
  auto with = [](auto change) {
    TestTiff t;
    t.width = 24;
    t.height = 12;
    t.samples = 3;
    t.alpha = false;
    t.rowsPerStrip = 5;
    change(t);
    return t;
  };
  // The tiled layout must stay last, because the ortho_levels seed below takes the last entry.
  const Layout layouts[] = {
      {"rgb_deflate", with([](TestTiff&) {})},
      {"rgb_none", with([](TestTiff& t) { t.compression = 1; })},
      {"rgb_lzw", with([](TestTiff& t) { t.compression = 5; })},
      {"rgb_packbits", with([](TestTiff& t) { t.compression = 32773; })},
      {"rgba", with([](TestTiff& t) { t.samples = 4; t.alpha = true; })},
      {"bgrn16", with([](TestTiff& t) { t.samples = 4; t.bits = 16; })},
      {"bgrn16_mask", with([](TestTiff& t) { t.samples = 5; t.bits = 16; })},
      {"grey", with([](TestTiff& t) { t.samples = 1; })},
      {"float", with([](TestTiff& t) { t.samples = 1; t.bits = 32; t.isFloat = true; })},
      {"geographic", with([](TestTiff& t) { t.epsg = 4326; t.pixelSizeX = t.pixelSizeY = 1e-4; t.tieX = 15; t.tieY = 45; })},
      {"point_tie", with([](TestTiff& t) { t.pixelIsPoint = true; t.tieI = 2; t.tieJ = 3; })},
      {"no_geokeys", with([](TestTiff& t) { t.withGeoKeys = false; })},
      {"no_tiepoint", with([](TestTiff& t) { t.withTiepoint = false; })},
      {"tiled", with([](TestTiff& t) { t.samples = 4; t.alpha = true; t.tileSize = 16; })},
  };
  for (const Layout& l : layouts) {
    seed("geotiff", l.name, tiffBytes(l.t));
    seed("tiff_directory", l.name, tiffBytes(l.t));  // what shift patches
  }
  // The orthophoto reader of tiles takes tiled RGBA files.
  seed("ortho_levels", "tiled", tiffBytes(layouts[std::size(layouts) - 1].t));
  // The orthophoto layout: the program's own writer, then its overview levels.
  const fs::path ortho = out / "tmp_ortho.tif";
  {
    skylay::GeoTiffWriter writer(ortho.string(), 40, 40, skylay::GeoTiffWriter::Rgba8, 16,
                                 skylay::Georef{32633, 0, 0}, 500000, 5000000, 0.5);
    std::vector<uint8_t> tile(16 * 16 * 4, 200);
    // 40 pixels need 3 tiles of 16 per side; the last one covers pixels 32 to 47, of which 8 lie
    // inside the image.
    for (int ty = 0; ty < 3; ++ty)
      for (int tx = 0; tx < 3; ++tx) writer.writeTile(tx, ty, tile.data());
    // The file has to be finished before buildPyramid opens it by path.
    writer.close();
  }
  skylay::buildPyramid(ortho.string());
  seed("geotiff", "ortho_pyramid", slurp(ortho));
  seed("ortho_levels", "ortho_pyramid", slurp(ortho));
  seed("tiff_directory", "ortho_pyramid", slurp(ortho));
  fs::remove(ortho);
  // Headers that claim far more than the file holds: their size checks are reached at once.
  auto header = [](uint32_t width, uint32_t height, uint32_t bits, uint32_t rowsPerStrip) {
    // Tag and value pairs, in the ascending tag order that TIFF asks for; they describe one
    // PackBits sample per pixel.
    return std::vector<std::pair<uint16_t, uint32_t>>{{256, width}, {257, height}, {258, bits},
                                                      {259, 32773}, {262, 1}, {277, 1},
                                                      {278, rowsPerStrip}, {284, 1}};
  };
  // A row is 1925585868 * 4568 / 8 = 1099509530628 bytes, and 16777248 rows come to 2^64 + 128,
  // which wraps to just 128 in 64-bit arithmetic.
  seed("geotiff", "wrapping", skylay::test::handMadeTiff(header(1925585868, 16777248, 4568, 1024), 556));
  // Claims 1855 * 1024 = 1899520 bytes per row, about 1.9 GB for the 1000 rows, without any
  // wrapping.
  seed("geotiff", "greedy", skylay::test::handMadeTiff(header(1855, 1000, 8192, 1000), 445));
  seed("geotiff", "claims_more", skylay::test::handMadeTiff(header(6000, 4000, 24, 4000), 200));
}

void maskSeeds() {
  constexpr int kN = 512;
  std::vector<float> mask(size_t(kN) * kN);
  auto write = [&](const char* name) {
    // The seed is the raw floats in the machine's byte order, 512 * 512 * 4 = 1048576 bytes with
    // no header.
    seed("lowpass_mask", name, std::string(reinterpret_cast<const char*>(mask.data()), mask.size() * 4));
  };
  write("zeros");
  std::fill(mask.begin(), mask.end(), 1.0f);
  write("ones");
  // A bell curve that is 1 at row 256, column 256 and falls to exp(-2), about 0.135, at 64 pixels
  // from there, so its values stay between 0 and 1.
  for (int r = 0; r < kN; ++r)
    for (int c = 0; c < kN; ++c)
      mask[size_t(r) * kN + c] = std::exp(-float((r - 256) * (r - 256) + (c - 256) * (c - 256)) / 2048.0f);
  write("gaussian");
}

void photoSeeds(const fs::path& data) {
  if (!fs::is_directory(data)) return;
  // The numbers follow the directory iteration order, which is unspecified, so photo0 can be a
  // different photo on another machine.
  int i = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    const std::string ext = entry.path().extension().string();
    if ((ext == ".JPG" || ext == ".jpg") &&
        entry.path().string().find("web_tiles") == std::string::npos)
      seed("photo_metadata", "photo" + std::to_string(i++), slurp(entry.path(), 65536));
  }
}

// Window choices (factor, corners, size) before a JPEG of each kind the decoder meets.
void jpegWindowSeeds(const fs::path& data) {
  // The explicit length 4 keeps the NUL bytes. On a 96 x 72 image the first choice is factor 1 and
  // the window from (24, 18) to (78, 58); the second starts above the top edge and the third runs
  // past the bottom.
  const std::string windows[] = {std::string("\x00\x0c\x0c\x88", 4), std::string("\x01\x08\x00\xff", 4),
                                 std::string("\x03\x13\x15\x33", 4)};
  int i = 0;
  for (const std::string& w : windows) {
    seed("jpeg_window", "subsampled" + std::to_string(i), w + jpegBytes(96, 72, 0));
    seed("jpeg_window", "flat" + std::to_string(i++), w + jpegBytes(40, 33, 1));
  }
  if (fs::exists(data / "brighton_beach" / "images" / "DJI_0018.JPG"))
    seed("jpeg_window", "photo_head", windows[0] + slurp(data / "brighton_beach" / "images" / "DJI_0018.JPG", 65536));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: make_seeds <out_dir> [shared_data_dir]\n";
    return 2;
  }
  out = argv[1];
  // Without the second argument this path is empty: photoSeeds returns at once, and the other
  // checks for real files look in the current directory.
  const fs::path data = argc > 2 ? argv[2] : "";
  // Needed before the seed functions run, since jpegBytes and tiffBytes write their temporary
  // files straight into this folder.
  fs::create_directories(out);
  colmapSeeds(data);
  colmapBinarySeeds();
  georefSeeds(data);
  ringSeeds();
  alignTileSeeds(data);
  geotiffSeeds();
  maskSeeds();
  photoSeeds(data);
  jpegWindowSeeds(data);
  return 0;
}
