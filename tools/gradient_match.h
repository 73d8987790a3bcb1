#pragma once
#include <cstdint>
#include <vector>

namespace skylay {

// A single-channel float image with a validity mask, rows top to bottom.
struct Img {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<float> values;  // width * height, row-major
  std::vector<uint8_t> valid;  // width * height, 1 where the value means something
};

// Best shift of one image against another: b at (x + dx, y + dy) matches a at (x, y).
struct ShiftMatch {
  double ncc = -2;  // -2 when no shift had enough overlap
  double dx = 0;
  double dy = 0;
};

// Smoothed gradient magnitude: two (1, 2, 1) / 4 passes in each direction, then the
// central-difference magnitude on interior pixels; a pixel stays valid only with its
// four neighbours valid. Images narrower or lower than 3 pixels give all zeros.
Img gradient(Img image);

// Exhaustive normalised cross-correlation over shifts -radius..radius in each axis,
// of a's window x0 <= x < x1, y0 <= y < y1 against b, refined to a fraction of a pixel.
// Shifts with fewer than 500 jointly valid pixels score -2. The shifts are scored on
// all cores; the result does not depend on the number of threads.
ShiftMatch bestShift(const Img& a, const Img& b, int x0, int y0, int x1, int y1, int radius);

}  // namespace skylay
