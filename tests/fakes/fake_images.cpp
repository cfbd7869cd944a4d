#include "fake_images.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nimbra::fakes {

namespace {

void colourOf(uint32_t seed, uint8_t c[3]) {
    uint32_t x = seed * 2654435761u + 0x9e3779b9u;
    c[0] = 60 + (x & 0x7f);
    c[1] = 60 + ((x >> 8) & 0x7f);
    c[2] = 60 + ((x >> 16) & 0x7f);
}

void fillRect(Rgb& img, int x0, int y0, int x1, int y1, const uint8_t c[3]) {
    x0 = std::max(0, x0), y0 = std::max(0, y0);
    x1 = std::min(img.w, x1), y1 = std::min(img.h, y1);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) std::memcpy(&img.px[(size_t(y) * img.w + x) * 3], c, 3);
}

}  // namespace

Rgb productPicture(int w, int h, uint32_t seed) {
    Rgb img{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
    uint8_t c[3];
    colourOf(seed, c);
    const double cx = w / 2.0, cy = h / 2.0, r = std::min(w, h) * 0.32;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &img.px[(size_t(y) * w + x) * 3];
            double d = std::hypot(x - cx, y - cy);
            if (d < r) {
                double shade = 0.75 + 0.25 * (1.0 - d / r);
                for (int k = 0; k < 3; ++k) p[k] = uint8_t(std::min(255.0, c[k] * shade + 30));
            } else {
                uint8_t g = uint8_t(235 + ((x / 16 + y / 16) % 2) * 10);
                p[0] = p[1] = p[2] = g;
            }
        }
    }
    return img;
}

std::string encodePNG(const Rgb& img, const std::string& tag) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
        },
        nullptr);
    png_set_IHDR(png, info, img.w, img.h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 3);
    png_text text{};
    std::string key = "Comment";
    if (!tag.empty()) {
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = key.data();
        text.text = const_cast<char*>(tag.c_str());
        png_set_text(png, info, &text, 1);
    }
    png_write_info(png, info);
    for (int y = 0; y < img.h; ++y) png_write_row(png, const_cast<png_bytep>(&img.px[size_t(y) * img.w * 3]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string encodeJPEG(const Rgb& img, int quality, const std::string& tag) {
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(tj, img.px.data(), img.w, 0, img.h, TJPF_RGB, &buf, &size, TJSAMP_420, quality, 0);
    std::string out;
    if (rc == 0) out.assign(reinterpret_cast<char*>(buf), size);
    tjFree(buf);
    tjDestroy(tj);
    if (!out.empty() && !tag.empty() && tag.size() < 60000) {
        // A COM segment right after SOI.
        std::string com = "\xFF\xFE";
        size_t len = tag.size() + 2;
        com += char(len >> 8);
        com += char(len & 0xff);
        com += tag;
        out.insert(2, com);
    }
    return out;
}

std::string tinyWebP() {
    // VP8L lossless 1x1 picture.
    static const unsigned char b[] = {'R', 'I', 'F', 'F', 26, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L',
                                      13, 0, 0, 0, 0x2f, 0, 0, 0, 0x10, 0x07, 0x10, 0x11, 0x11, 0x88, 0x88,
                                      0xfe, 0x07, 0};
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

bool decodeImage(const std::string& bytes, Rgb& out) {
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG", 4) == 0) {
        png_image im{};
        im.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&im, bytes.data(), bytes.size())) return false;
        im.format = PNG_FORMAT_RGB;
        if (im.width > 8000 || im.height > 8000) {
            png_image_free(&im);
            return false;
        }
        out.w = int(im.width), out.h = int(im.height);
        out.px.assign(PNG_IMAGE_SIZE(im), 0);
        bool ok = png_image_finish_read(&im, nullptr, out.px.data(), 0, nullptr) != 0;
        png_image_free(&im);
        return ok;
    }
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xD8) {
        tjhandle tj = tjInitDecompress();
        int w = 0, h = 0, sub = 0, cs = 0;
        auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
        bool ok = tjDecompressHeader3(tj, src, bytes.size(), &w, &h, &sub, &cs) == 0 && w > 0 && h > 0 &&
                  w <= 8000 && h <= 8000;
        if (ok) {
            out.w = w, out.h = h;
            out.px.assign(size_t(w) * h * 3, 0);
            ok = tjDecompress2(tj, src, bytes.size(), out.px.data(), w, 0, h, TJPF_RGB, 0) == 0;
        }
        tjDestroy(tj);
        return ok;
    }
    return false;
}

std::string derivedPNG(const std::string& reference, uint32_t seed) {
    Rgb img;
    if (!decodeImage(reference, img)) img = productPicture(512, 512, seed);
    // Rotate the hue by swapping channels and warm the tones.
    for (size_t i = 0; i + 2 < img.px.size(); i += 3) {
        uint8_t r = img.px[i], g = img.px[i + 1], b = img.px[i + 2];
        img.px[i] = uint8_t(std::min(255, b + 20));
        img.px[i + 1] = r;
        img.px[i + 2] = g;
    }
    uint8_t accent[3];
    colourOf(seed + 7, accent);
    accent[0] = uint8_t(std::min(255, accent[0] + 80));
    const uint8_t white[3] = {255, 255, 255};
    int frame = std::max(2, std::min(img.w, img.h) / 40);
    fillRect(img, 0, 0, img.w, frame, accent);
    fillRect(img, 0, img.h - frame, img.w, img.h, accent);
    fillRect(img, 0, 0, frame, img.h, accent);
    fillRect(img, img.w - frame, 0, img.w, img.h, accent);
    int bannerH = std::max(8, img.h / 7);
    fillRect(img, 0, 0, img.w, bannerH, accent);
    // Three light "selling point" blocks inside the banner.
    int bw = img.w / 5, gap = img.w / 20;
    for (int k = 0; k < 3; ++k) {
        int x0 = gap + k * (bw + gap);
        fillRect(img, x0, bannerH / 4, x0 + bw, bannerH * 3 / 4, white);
    }
    return encodePNG(img, "nimbra-fake-relay");
}

}  // namespace nimbra::fakes
