// Small real images for the fakes: PNG and JPEG made with libpng and
// TurboJPEG, a WebP container, and the "generated" look the fake relay gives
// its answers (the first reference recoloured, framed and bannered).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::fakes {

struct Rgb {
    int w = 0, h = 0;
    std::vector<uint8_t> px;  // w*h*3
};

// A product-like picture: a light backdrop with a coloured object. `seed`
// picks the colours; `tag` is stored in the file (PNG tEXt / JPEG comment)
// so the fake relay can tell references apart by their bytes.
Rgb productPicture(int w, int h, uint32_t seed);
std::string encodePNG(const Rgb& img, const std::string& tag = "");
std::string encodeJPEG(const Rgb& img, int quality = 85, const std::string& tag = "");
// A RIFF/WEBP container (VP8L, 1x1); enough for type sniffing, not decoded.
std::string tinyWebP();
// Decodes PNG or JPEG; false for anything else.
bool decodeImage(const std::string& bytes, Rgb& out);
// What the fake relay "generates" from a reference: hue-rotated colours, a
// coloured frame and a striped banner across the top. Falls back to a fresh
// picture when the reference cannot be decoded. Always a PNG.
std::string derivedPNG(const std::string& reference, uint32_t seed);

}  // namespace nimbra::fakes
