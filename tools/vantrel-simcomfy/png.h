// A small PNG writer for the simulated ComfyUI: 8-bit RGB, no compression
// (zlib "stored" blocks), so it needs no library. The files are larger than
// a compressing writer's but open in every viewer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::simcomfy {

// CRC-32 as PNG chunks use it (ISO 3309, reflected, 0xEDB88320).
std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0);
// Adler-32 as the zlib stream trailer uses it.
std::uint32_t adler32(std::string_view data);

// `rgb` holds width*height*3 bytes, rows top to bottom. Each text pair
// becomes an iTXt chunk (UTF-8 keyword and text), as ComfyUI stores the
// prompt in its outputs.
std::string encodePNG(int width, int height, std::string_view rgb,
                      const std::vector<std::pair<std::string, std::string>>& texts = {});

// Pixels of a picture whose colours follow from `seedText`: a soft four-
// corner gradient with a round highlight. The same text gives the same
// picture; `variant` tells images of one batch apart.
std::string renderPicture(std::string_view seedText, int variant, int width, int height);

}  // namespace vantrel::simcomfy
