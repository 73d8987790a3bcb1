/*
 * Value types for 3D geometry: vectors, row-major 3x3 matrices and the arithmetic between them. A
 * matrix times a vector takes the dot product with each row, while mulT works down the columns,
 * which for a rotation matrix undoes that product without building the transpose.
 */
#pragma once
#include <cmath>
#include <cstddef>
#include <iterator>

namespace skylay {

// A point or direction in 3D; the program's one small vector type.
struct Vec3 {
  double x = 0, y = 0, z = 0;
};

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(double s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
// Component by component.
inline Vec3 operator*(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// Right-handed: (1, 0, 0) and (0, 1, 0) give (0, 0, 1); swapping the arguments flips the sign.
inline Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double norm(Vec3 a) { return std::sqrt(dot(a, a)); }
// The vector must have a nonzero length: for a zero vector 1.0 / 0 is infinite, and infinity times
// 0 makes the components NaN.
inline Vec3 normalized(Vec3 a) { return (1.0 / norm(a)) * a; }

// Row-major 3x3 matrix: R[row][column]. All zero unless filled; identity() is the unit matrix.
// Written like a nested array: Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}.
struct Mat3 {
  double m[3][3]{};

  // Returns a pointer to the row, so R[r][c] works; neither index is checked.
  double* operator[](size_t row) { return m[row]; }
  const double* operator[](size_t row) const { return m[row]; }
  // Iteration goes over rows, each a double[3], so element access needs a nested loop.
  auto begin() { return std::begin(m); }
  auto end() { return std::end(m); }
  auto begin() const { return std::begin(m); }
  auto end() const { return std::end(m); }
  Vec3 row(int i) const { return {m[i][0], m[i][1], m[i][2]}; }
  // Exact comparison without tolerance; a NaN element makes a matrix unequal to itself.
  bool operator==(const Mat3&) const = default;

  static Mat3 identity() { return fromRows({1, 0, 0}, {0, 1, 0}, {0, 0, 1}); }
  static Mat3 fromRows(Vec3 a, Vec3 b, Vec3 c) {
    return Mat3{{{a.x, a.y, a.z}, {b.x, b.y, b.z}, {c.x, c.y, c.z}}};
  }
};

inline Vec3 operator*(const Mat3& a, Vec3 v) {
  return {dot(a.row(0), v), dot(a.row(1), v), dot(a.row(2), v)};
}
// The transposed matrix times the vector.
inline Vec3 mulT(const Mat3& a, Vec3 v) {
  return {a.m[0][0] * v.x + a.m[1][0] * v.y + a.m[2][0] * v.z,
          a.m[0][1] * v.x + a.m[1][1] * v.y + a.m[2][1] * v.z,
          a.m[0][2] * v.x + a.m[1][2] * v.y + a.m[2][2] * v.z};
}
inline Mat3 operator*(const Mat3& a, const Mat3& b) {
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
  return r;
}
inline Mat3 transposed(const Mat3& a) {
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i][j] = a.m[j][i];
  return r;
}

}  // namespace skylay
