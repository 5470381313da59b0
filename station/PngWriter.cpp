/*
 * Builds PNG files in memory, leaving compression and checksums to zlib. The cover painter
 * computes every pixel of a square RGB image from a seed and hands the buffer to the encoder. The
 * encoder checks the size, puts a filter byte before each row, compresses the rows and wraps the
 * result in chunks. Calls share no state, and failure shows only as an empty string.
 */
#include "station/PngWriter.h"

#include "station/Synth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <zlib.h>

namespace ondabar::station {

namespace {

// PNG numbers go most significant byte first, and shifting gives that order on any host:
// 0x00000102 is appended as 00 00 01 02.
void appendBigEndian(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

// The length counts the data alone, while the checksum covers the type and the data, so the two
// are joined before crc32 runs. `type` must hold at least four characters.
void appendChunk(std::string& out, const char* type, const std::string& data) {
    appendBigEndian(out, static_cast<uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    appendBigEndian(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                     static_cast<uInt>(typed.size()))));
}

} // namespace

std::string encodePng(int width, int height, const std::vector<uint8_t>& rgb) {
    // The sign tests come first because a negative size cast to size_t would become a huge number.
    // A 2 × 2 image needs exactly 12 bytes.
    if (width <= 0 || height <= 0 ||
        rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3) {
        return {};
    }
    // Every row is stored with filter type 0 (none) in front.
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    std::string raw;
    raw.reserve((rowBytes + 1) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(rgb.data()) + static_cast<size_t>(y) * rowBytes, rowBytes);
    }
    // compressBound gives the worst-case size, so the buffer is large enough; compress2 then
    // overwrites compressedSize with the length really used.
    uLongf compressedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string compressed(compressedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &compressedSize,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9) != Z_OK) {
        return {};
    }
    // Cuts the unused tail, which would otherwise end up inside the IDAT chunk.
    compressed.resize(compressedSize);
    std::string header;
    appendBigEndian(header, static_cast<uint32_t>(width));
    appendBigEndian(header, static_cast<uint32_t>(height));
    // The explicit length is needed because the literal contains zero bytes, where a plain
    // conversion would stop.
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB, deflate, no filter set, no interlace
    std::string png("\x89PNG\r\n\x1A\n", 8);
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", compressed);
    appendChunk(png, "IEND", {});
    return png;
}

std::string makeCoverPng(uint64_t seed, int sizePixels) {
    SeededRandom random(seed);
    auto colour = [&] {
        return std::array<double, 3>{random.unit() * 255, random.unit() * 255, random.unit() * 255};
    };
    // The order of the draws is part of the result: moving or adding one changes the cover that a
    // seed gives.
    const auto from = colour();
    const auto to = colour();
    const auto ring = colour();
    const double centreX = (0.25 + random.unit() * 0.5) * sizePixels;
    const double centreY = (0.25 + random.unit() * 0.5) * sizePixels;
    const double ringSpacing = 10.0 + random.unit() * 20.0;
    const double bandAngle = random.unit() * 3.14159;
    std::vector<uint8_t> rgb(static_cast<size_t>(sizePixels) * static_cast<size_t>(sizePixels) * 3);
    for (int y = 0; y < sizePixels; ++y) {
        for (int x = 0; x < sizePixels; ++x) {
            // Runs from 0 in the top left corner to just under 1 in the opposite one: at size 100,
            // x = y = 99 gives 198 / 200 = 0.99.
            const double t = (x + y) / (2.0 * sizePixels);
            const double distance = std::hypot(x - centreX, y - centreY);
            // The cosine peaks at each multiple of ringSpacing and the eighth power narrows the
            // peaks to thin rings. The second factor fades them out with distance; max stops it
            // from going negative in a corner farther away than sizePixels.
            const double ringMix = std::pow(0.5 + 0.5 * std::cos(distance / ringSpacing * 6.2832), 8.0) *
                                   std::max(0.0, 1.0 - distance / sizePixels);
            const double band =
                std::sin((x * std::cos(bandAngle) + y * std::sin(bandAngle)) / sizePixels * 12.0);
            const double shade = band > 0.92 ? 0.8 : 1.0;
            for (int c = 0; c < 3; ++c) {
                const double base =
                    (from[static_cast<size_t>(c)] * (1 - t) + to[static_cast<size_t>(c)] * t) * shade;
                const double value = base * (1 - ringMix) + ring[static_cast<size_t>(c)] * ringMix;
                // Clamped before the cast, since converting a double outside the range of uint8_t
                // is undefined.
                rgb[(static_cast<size_t>(y) * static_cast<size_t>(sizePixels) + static_cast<size_t>(x)) * 3 +
                    static_cast<size_t>(c)] = static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
            }
        }
    }
    return encodePng(sizePixels, sizePixels, rgb);
}

} // namespace ondabar::station
