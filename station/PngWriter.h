#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ondabar::station {

// Encodes 8-bit RGB pixels (rows top to bottom, width × height × 3 bytes) as a PNG file image.
// Answers an empty string when the pixel count does not match or compression fails.
std::string encodePng(int width, int height, const std::vector<uint8_t>& rgb);

// A cover picture for the demo library: a gradient with rings and bands in colours drawn from
// the seed.
std::string makeCoverPng(uint64_t seed, int sizePixels);

} // namespace ondabar::station
