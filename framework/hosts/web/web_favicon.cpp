// The window icon as an ICO file for /favicon.ico: one 32-bit BMP image with its alpha, which
// every browser reads.
#include <utility>

#include "web_internal.hpp"

namespace framework::web {
namespace {

constexpr std::uint32_t k_dir_bytes = 6 + 16;    // ICONDIR + one ICONDIRENTRY
constexpr std::uint32_t k_bmp_header_bytes = 40; // BITMAPINFOHEADER
constexpr std::uint32_t k_max_side = 256;

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

} // namespace

std::optional<std::string> ico_file(const Icon& icon) {
    const std::uint32_t w = icon.width, h = icon.height;
    if (w == 0 || h == 0 || w > k_max_side || h > k_max_side ||
        icon.rgba.size() != static_cast<std::size_t>(w) * h * 4)
        return std::nullopt;
    const std::uint32_t mask_row = (w + 31) / 32 * 4; // 1 bit per pixel, rows padded to 32 bits
    const std::uint32_t image_bytes = k_bmp_header_bytes + w * h * 4 + mask_row * h;

    std::string out;
    out.reserve(k_dir_bytes + image_bytes);
    put16(out, 0);                                     // reserved
    put16(out, 1);                                     // type: icon
    put16(out, 1);                                     // one image
    out += static_cast<char>(w == k_max_side ? 0 : w); // 0 stands for 256
    out += static_cast<char>(h == k_max_side ? 0 : h);
    out += '\0'; // no palette
    out += '\0';
    put16(out, 1);  // planes
    put16(out, 32); // bits per pixel
    put32(out, image_bytes);
    put32(out, k_dir_bytes);

    put32(out, k_bmp_header_bytes);
    put32(out, w);
    put32(out, h * 2); // the colour rows and the mask rows
    put16(out, 1);
    put16(out, 32);
    for (int i = 0; i < 6; ++i)
        put32(out, 0); // no compression, sizes and palette unset
    // Rows bottom-up, pixels as BGRA.
    for (std::uint32_t y = h; y-- > 0;) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = &icon.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            out += static_cast<char>(p[2]);
            out += static_cast<char>(p[1]);
            out += static_cast<char>(p[0]);
            out += static_cast<char>(p[3]);
        }
    }
    out.append(static_cast<std::size_t>(mask_row) * h, '\0'); // the alpha decides; mask all shown
    return out;
}

} // namespace framework::web
