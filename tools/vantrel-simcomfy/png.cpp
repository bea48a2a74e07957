/*
 * Draws a picture from a text and wraps RGB pixels as a PNG byte string without a compression
 * library. renderPicture turns a hash of the text into colours and returns width*height*3 bytes,
 * the layout encodePNG takes as `rgb`. encodePNG puts a filter byte before each row, packs the
 * rows with storedZlib and frames the parts through putChunk. Two checksums are involved: adler32
 * ends the zlib stream, crc32 ends each chunk around it.
 */
#include "png.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "platform/crypto.h"

namespace vantrel::simcomfy {

namespace {

const std::array<std::uint32_t, 256>& crcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // Shifting right with the reflected polynomial handles the lowest bit first; eight steps
      // give the remainder of one whole byte, so crc32 needs just one lookup per byte.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

void putBigEndian(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void putChunk(std::string& out, std::string_view type, std::string_view data) {
  // The length counts the data alone, while the CRC below covers type and data together. An IEND
  // chunk thus has length 0 but still a CRC over its four type letters.
  putBigEndian(out, static_cast<std::uint32_t>(data.size()));
  std::string typed(type);
  typed.append(data);
  out += typed;
  putBigEndian(out, crc32(typed));
}

// A zlib stream of stored (uncompressed) deflate blocks, at most 65535
// bytes each.
std::string storedZlib(std::string_view data) {
  std::string out = "\x78\x01";
  size_t offset = 0;
  // The block length field has 16 bits, hence the 65535 limit. 70000 bytes become a block of 65535
  // with flag 0 and one of 4465 with flag 1. Testing at the end gives empty data its one final
  // block, which the stream needs.
  do {
    size_t length = std::min<size_t>(65535, data.size() - offset);
    bool last = offset + length == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>(length >> 8));
    // The length is repeated with its bits inverted, low byte first, as deflate requires for
    // stored blocks.
    out.push_back(static_cast<char>(~length & 0xFF));
    out.push_back(static_cast<char>((~length >> 8) & 0xFF));
    out.append(data.substr(offset, length));
    offset += length;
  } while (offset < data.size());
  // The checksum covers the uncompressed data, not the block headers, and is big-endian unlike the
  // block lengths.
  putBigEndian(out, adler32(data));
  return out;
}

struct Rgb {
  double r, g, b;
};

Rgb fromHsv(double h, double s, double v) {
  double c = v * s;
  // x is the middle channel, rising and falling within each pair of 60-degree sectors. At h = 90
  // the fmod gives 1.5, so x is half of c and the second branch applies. h must lie in 0 to 360.
  double x = c * (1 - std::fabs(std::fmod(h / 60.0, 2) - 1));
  double m = v - c;
  Rgb out{0, 0, 0};
  if (h < 60) out = {c, x, 0};
  else if (h < 120) out = {x, c, 0};
  else if (h < 180) out = {0, c, x};
  else if (h < 240) out = {0, x, c};
  else if (h < 300) out = {x, 0, c};
  else out = {c, 0, x};
  return {out.r + m, out.g + m, out.b + m};
}

Rgb mix(const Rgb& a, const Rgb& b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

}  // namespace

std::uint32_t crc32(std::string_view data, std::uint32_t crc) {
  // Inverting on entry undoes the inversion on exit, so passing an earlier result as `crc`
  // continues it over further data.
  crc = ~crc;
  for (unsigned char byte : data) crc = crcTable()[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::uint32_t adler32(std::string_view data) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : data) {
    // Reducing at each step keeps both sums below 65521, so each fits its 16-bit half of the
    // result. Bytes must be read as unsigned, or values from 0x80 up would be subtracted.
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

std::string encodePNG(int width, int height, std::string_view rgb,
                      const std::vector<std::pair<std::string, std::string>>& texts) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  putBigEndian(header, static_cast<std::uint32_t>(width));
  putBigEndian(header, static_cast<std::uint32_t>(height));
  // The explicit length is needed because the literal contains NUL bytes, at which a plain
  // conversion would stop.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter set, no interlace
  putChunk(out, "IHDR", header);
  for (const auto& [keyword, text] : texts) {
    // keyword, NUL, not compressed, method 0, no language tag, no translated keyword
    putChunk(out, "iTXt", keyword + std::string("\0\0\0\0\0", 5) + text);
  }
  std::string raw;
  raw.reserve(static_cast<size_t>(height) * (1 + static_cast<size_t>(width) * 3));
  for (int y = 0; y < height; ++y) {
    // Each row grows by this byte, so a 2x2 picture gives 2 * (1 + 6) = 14 raw bytes.
    raw.push_back('\0');  // filter type None
    raw.append(rgb.substr(static_cast<size_t>(y) * width * 3, static_cast<size_t>(width) * 3));
  }
  putChunk(out, "IDAT", storedZlib(raw));
  putChunk(out, "IEND", "");
  return out;
}

std::string renderPicture(std::string_view seedText, int variant, int width, int height) {
  std::string seed = platform::sha256Hex(std::string(seedText) + "#" + std::to_string(variant));
  // Sixteen numbers in [0, 1] from the 64 hex digits of the hash.
  auto unit = [&](int i) {
    unsigned value = 0;
    const char* at = seed.data() + static_cast<size_t>(i) * 4;
    std::from_chars(at, at + 4, value, 16);
    return value / 65535.0;
  };
  double baseHue = unit(0) * 360;
  Rgb corners[4];
  for (int i = 0; i < 4; ++i) {
    // Corner hues stay within 120 degrees after the base hue, wrapped at 360, so the four colours
    // are related. Indices 1 to 12 supply hue, saturation and brightness of the corners, and 13 to
    // 15 the highlight.
    double hue = std::fmod(baseHue + unit(1 + i) * 120, 360);
    corners[i] = fromHsv(hue, 0.45 + 0.4 * unit(5 + i), 0.55 + 0.4 * unit(9 + i));
  }
  Rgb glow = fromHsv(std::fmod(baseHue + 180, 360), 0.35, 1.0);
  double cx = (0.2 + 0.6 * unit(13)) * width;
  double cy = (0.2 + 0.6 * unit(14)) * height;
  double radius = (0.12 + 0.18 * unit(15)) * std::min(width, height);

  std::string pixels(static_cast<size_t>(width) * height * 3, '\0');
  for (int y = 0; y < height; ++y) {
    double ty = height > 1 ? static_cast<double>(y) / (height - 1) : 0;
    for (int x = 0; x < width; ++x) {
      double tx = width > 1 ? static_cast<double>(x) / (width - 1) : 0;
      Rgb c = mix(mix(corners[0], corners[1], tx), mix(corners[2], corners[3], tx), ty);
      double d = std::hypot(x - cx, y - cy) / radius;
      // The highlight has weight 0.7 up to distance 0.6 and fades to nothing at 1.6; at 1.1 it is
      // 0.5 * 0.7 = 0.35.
      if (d < 1.6) c = mix(c, glow, std::clamp(1.6 - d, 0.0, 1.0) * 0.7);
      size_t at = (static_cast<size_t>(y) * width + x) * 3;
      pixels[at] = static_cast<char>(std::lround(std::clamp(c.r, 0.0, 1.0) * 255));
      pixels[at + 1] = static_cast<char>(std::lround(std::clamp(c.g, 0.0, 1.0) * 255));
      pixels[at + 2] = static_cast<char>(std::lround(std::clamp(c.b, 0.0, 1.0) * 255));
    }
  }
  return pixels;
}

}  // namespace vantrel::simcomfy
