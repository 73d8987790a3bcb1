#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace skylay::test {

// Decodes a PNG with libpng's simplified reader into packed RGBA (any PNG colour type);
// hadAlpha tells whether the file itself carries alpha. Throws on failure.
std::vector<uint8_t> readTestPng(const std::string& path, int32_t& width, int32_t& height,
                                 bool* hadAlpha = nullptr);

}  // namespace skylay::test
