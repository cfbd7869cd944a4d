#include "sample_catalog.h"

#include <httplib.h>

#include "fake_httpserver.h"
#include "platform/listen.h"
#include <png.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>

namespace nimbra::fakes {

namespace {

struct Rgb {
    double r, g, b;
};

Rgb hex(unsigned v) { return {double((v >> 16) & 255), double((v >> 8) & 255), double(v & 255)}; }

const unsigned kBackgrounds[] = {0xfdf2f4, 0xeef7f2, 0xf1effa, 0xfbf6e6, 0xedf3fa, 0xfdf0ea,
                                 0xf4f4f5, 0xeaf6f6, 0xf8efe8, 0xeef2e6, 0xf6edf6, 0xe9eef5};
const unsigned kColours[] = {0xe07b91, 0x3f9e7c, 0x8d7fd0, 0xd99a2b, 0x4a74a8, 0xee4d2d,
                             0x2f3e4e, 0x14b8a6, 0xb45309, 0x65a30d, 0xc026d3, 0x0ea5e9};

// Signed distances in unit coordinates: negative inside.
double sdBox(double x, double y, double cx, double cy, double hw, double hh, double r) {
    double qx = std::fabs(x - cx) - (hw - r), qy = std::fabs(y - cy) - (hh - r);
    double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
}
double sdCircle(double x, double y, double cx, double cy, double r) { return std::hypot(x - cx, y - cy) - r; }
// Trapezoid between y0 (half width w0) and y1 (half width w1).
double sdTrap(double x, double y, double cx, double y0, double y1, double w0, double w1) {
    double t = std::clamp((y - y0) / (y1 - y0), 0.0, 1.0);
    double hw = w0 + (w1 - w0) * t;
    return std::max({std::fabs(x - cx) - hw, y0 - y, y - y1});
}

struct Shape {
    std::function<double(double, double)> sd;
    Rgb colour;
};

std::vector<Shape> productShapes(int kind, Rgb c) {
    Rgb dark{c.r * 0.7, c.g * 0.7, c.b * 0.7};
    Rgb light{std::min(255.0, c.r * 0.35 + 165), std::min(255.0, c.g * 0.35 + 165), std::min(255.0, c.b * 0.35 + 165)};
    Rgb white{250, 250, 250};
    switch (kind) {
    case 0:  // mug
        return {{[](double x, double y) { return std::fabs(sdCircle(x, y, 0.66, 0.53, 0.1)) - 0.03; }, dark},
                {[](double x, double y) { return sdBox(x, y, 0.47, 0.55, 0.17, 0.22, 0.04); }, c},
                {[](double x, double y) { return sdBox(x, y, 0.47, 0.5, 0.1, 0.05, 0.02); }, light}};
    case 1:  // bottle
        return {{[](double x, double y) { return sdBox(x, y, 0.5, 0.2, 0.05, 0.05, 0.015); }, dark},
                {[](double x, double y) { return sdBox(x, y, 0.5, 0.28, 0.07, 0.05, 0.02); }, c},
                {[](double x, double y) { return sdBox(x, y, 0.5, 0.56, 0.13, 0.26, 0.06); }, c},
                {[](double x, double y) { return sdBox(x, y, 0.5, 0.58, 0.13, 0.08, 0.0); }, white}};
    case 2:  // plate
        return {{[](double x, double y) { return sdCircle(x, y, 0.5, 0.5, 0.3); }, c},
                {[](double x, double y) { return sdCircle(x, y, 0.5, 0.5, 0.2); }, light},
                {[](double x, double y) { return std::fabs(sdCircle(x, y, 0.5, 0.5, 0.25)) - 0.008; }, white}};
    case 3:  // gift box
        return {{[](double x, double y) { return sdBox(x, y, 0.5, 0.57, 0.22, 0.2, 0.02); }, c},
                {[](double x, double y) { return sdBox(x, y, 0.5, 0.36, 0.25, 0.05, 0.02); }, dark},
                {[](double x, double y) { return sdBox(x, y, 0.5, 0.55, 0.035, 0.24, 0.0); }, light},
                {[](double x, double y) { return std::fabs(sdCircle(x, y, 0.44, 0.27, 0.05)) - 0.015; }, light},
                {[](double x, double y) { return std::fabs(sdCircle(x, y, 0.56, 0.27, 0.05)) - 0.015; }, light}};
    case 4:  // tote bag
        return {{[](double x, double y) { return std::max(std::fabs(sdCircle(x, y, 0.5, 0.36, 0.12)) - 0.02, y - 0.38); }, dark},
                {[](double x, double y) { return sdTrap(x, y, 0.5, 0.36, 0.76, 0.2, 0.24); }, c},
                {[](double x, double y) { return sdBox(x, y, 0.5, 0.56, 0.08, 0.06, 0.02); }, light}};
    default:  // lamp
        return {{[](double x, double y) { return sdTrap(x, y, 0.5, 0.2, 0.44, 0.09, 0.22); }, c},
                {[](double x, double y) { return sdBox(x, y, 0.5, 0.58, 0.018, 0.15, 0.0); }, dark},
                {[](double x, double y) { return sdBox(x, y, 0.5, 0.75, 0.13, 0.03, 0.02); }, dark}};
    }
}

// 3x5 digit glyphs, one row per 3 bits.
const unsigned short kDigits[10] = {075557, 026222, 071747, 071717, 055711, 074717, 074757, 071111, 075757, 075717};

bool digitPixel(const std::string& text, int col, int row) {
    // text drawn as 4-column cells (3 + gap); row 0..4
    int cell = col / 4, inner = col % 4;
    if (cell < 0 || cell >= int(text.size()) || inner == 3 || row < 0 || row > 4) return false;
    char ch = text[cell];
    if (ch == '#') return (inner == 0 || inner == 2) || row == 1 || row == 3;
    if (ch < '0' || ch > '9') return false;
    unsigned bits = kDigits[ch - '0'];
    return (bits >> ((4 - row) * 3 + (2 - inner))) & 1;
}

void pngWrite(png_structp p, png_bytep data, png_size_t len) {
    static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), len);
}
void pngFlush(png_structp) {}

std::string encodePng(const std::vector<unsigned char>& rgb, int w, int h, const std::string& tag) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, pngWrite, pngFlush);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    // The picture's name travels inside the file, so the fake relay can tell references apart.
    std::string key = "Comment";
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = key.data();
    text.text = const_cast<char*>(tag.c_str());
    png_set_text(png, info, &text, 1);
    png_write_info(png, info);
    for (int y = 0; y < h; y++) png_write_row(png, const_cast<png_bytep>(&rgb[size_t(y) * w * 3]));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::string samplePng(int n, int size) {
    n = std::abs(n);
    Rgb bgTop = hex(kBackgrounds[(n * 7) % 12]);
    Rgb bgBottom{bgTop.r * 0.9, bgTop.g * 0.9, bgTop.b * 0.9};
    Rgb colour = hex(kColours[(n * 5) % 12]);
    auto shapes = productShapes(n % 6, colour);
    std::string label = "#" + std::to_string(n);
    const int cellPx = std::max(2, size / 80);

    std::vector<unsigned char> rgb(size_t(size) * size * 3);
    const double px1 = 1.0 / size;  // one pixel in unit coordinates
    auto mix = [](Rgb a, Rgb b, double t) { return Rgb{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; };
    for (int py = 0; py < size; py++) {
        double y = (py + 0.5) * px1;
        Rgb rowBg = mix(bgTop, bgBottom, y);
        for (int px = 0; px < size; px++) {
            double x = (px + 0.5) * px1;
            Rgb c = rowBg;
            double ex = (x - 0.5) / 0.3, ey = (y - 0.82) / 0.035;
            double shadow = std::clamp((1.0 - (ex * ex + ey * ey)) * 6.0, 0.0, 1.0);
            c = mix(c, Rgb{c.r * 0.86, c.g * 0.86, c.b * 0.86}, shadow);
            // Edge coverage from the signed distance: one sample per pixel, smooth edges.
            for (const auto& s : shapes) {
                double cover = std::clamp(0.5 - s.sd(x, y) / px1, 0.0, 1.0);
                if (cover <= 0) continue;
                double shade = 1.12 - 0.3 * x;
                Rgb sc{std::min(255.0, s.colour.r * shade), std::min(255.0, s.colour.g * shade),
                       std::min(255.0, s.colour.b * shade)};
                c = mix(c, sc, cover);
            }
            // The picture number, bottom right.
            int gx = (px - (size - cellPx * (int(label.size()) * 4 + 2))) / cellPx;
            int gy = (py - (size - cellPx * 8)) / cellPx;
            bool text = px >= size - cellPx * (int(label.size()) * 4 + 2) && py >= size - cellPx * 8 && digitPixel(label, gx, gy);
            auto* o = &rgb[(size_t(py) * size + px) * 3];
            o[0] = text ? 110 : static_cast<unsigned char>(std::lround(c.r));
            o[1] = text ? 110 : static_cast<unsigned char>(std::lround(c.g));
            o[2] = text ? 110 : static_cast<unsigned char>(std::lround(c.b));
        }
    }
    return encodePng(rgb, size, size, "s" + std::to_string(n));
}

std::vector<SampleProduct> sampleProducts(int count, const std::string& imageBase) {
    static const char* kPrefix[] = {"【現貨】", "【台灣出貨】", "", "【新品】", "【限量】", ""};
    static const char* kItems[] = {
        "北歐風陶瓷馬克杯 350ml", "不鏽鋼保溫瓶 500ml 雙層真空", "日式釉下彩陶瓷餐盤 8吋", "質感禮物盒 附緞帶 中款",
        "帆布托特包 大容量 通勤", "木質桌燈 暖光 護眼", "手沖咖啡濾杯組", "玻璃密封罐 三入組", "矽膠廚房隔熱墊",
        "純棉洗臉毛巾 超吸水", "多功能收納盒 可堆疊", "香氛蠟燭 大豆蠟 200g", "文青筆記本 A5 點格", "USB 充電小夜燈",
        "防滑瑜珈墊 6mm", "竹製砧板 加厚款", "手工皂 天然植萃 100g", "兒童水壺 吸管款 400ml", "收納掛勾 無痕 十入",
        "折疊購物袋 輕便"};
    static const char* kSuffix[] = {"", " 送禮自用", " 多色可選", " 宅配免運", " 居家必備"};
    std::vector<SampleProduct> out;
    out.reserve(count);
    for (int i = 0; i < count; i++) {
        SampleProduct p;
        p.id = std::to_string(24000000000LL + 7919LL * i);
        p.name = std::string(kPrefix[i % 6]) + kItems[i % 20] + kSuffix[(i / 3) % 5];
        int base = (i * 11) % 120;
        int extra = (i * 5) % 9;  // 0..8 further images
        p.cover = imageBase + "s" + std::to_string(base) + ".png";
        for (int k = 1; k <= extra; k++) p.images.push_back(imageBase + "s" + std::to_string((base + k * 13) % 240) + ".png");
        out.push_back(std::move(p));
    }
    return out;
}

Status writeMassUpdateWorkbook(const std::filesystem::path& path, const std::vector<SampleProduct>& products) {
    lxw_workbook* wb = workbook_new(path.c_str());
    if (!wb) return err("cannot create workbook {}", path.string());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "media_info");
    std::vector<std::string> keys = {"et_title_product_id", "et_title_product_name", "ps_item_cover_image"};
    for (int k = 1; k <= 8; k++) keys.push_back("ps_item_image." + std::to_string(k));
    keys.push_back("et_title_option_image_1_for_variation_1");
    keys.push_back("et_title_option_image_2_for_variation_1");
    std::vector<std::string> labels = {"商品ID", "商品名称", "封面图片"};
    for (int k = 1; k <= 8; k++) labels.push_back("商品图片" + std::to_string(k));
    labels.push_back("规格图片 1");
    labels.push_back("规格图片 2");
    std::vector<std::string> need(keys.size(), "选填");
    need[0] = "必填";
    std::vector<std::string> notes(keys.size(), "");
    notes[0] = "请勿修改商品ID";
    notes[2] = "填写图片链接；留空则不修改";

    lxw_row_t row = 0;
    auto writeRow = [&](const std::vector<std::string>& cells) {
        for (size_t c = 0; c < cells.size(); c++)
            if (!cells[c].empty()) worksheet_write_string(ws, row, lxw_col_t(c), cells[c].c_str(), nullptr);
        row++;
    };
    writeRow(keys);
    writeRow(labels);
    writeRow(need);
    writeRow(notes);
    for (const auto& p : products) {
        std::vector<std::string> cells = {p.id, p.name, p.cover};
        for (int k = 0; k < 8; k++) cells.push_back(k < int(p.images.size()) ? p.images[k] : "");
        writeRow(cells);
    }
    worksheet_set_column(ws, 0, 0, 16, nullptr);
    worksheet_set_column(ws, 1, 1, 40, nullptr);
    worksheet_set_column(ws, 2, 12, 30, nullptr);
    lxw_error rc = workbook_close(wb);
    if (rc != LXW_NO_ERROR) return err("cannot write workbook {}: {}", path.string(), lxw_strerror(rc));
    return okStatus();
}

struct SampleImageHost::Impl {
    httplib::Server svr;
    std::thread th;
    int port = 0;
    std::atomic<int> requests{0};
    std::mutex cacheMu;
    std::map<int, std::string> cache;
};

SampleImageHost::SampleImageHost() : impl_(std::make_unique<Impl>()) {}
SampleImageHost::~SampleImageHost() { stop(); }

Status SampleImageHost::start(int preferredPort) {
    auto* im = impl_.get();
    // A page batch downloads every product's pictures at once, over
    // keep-alive connections that would each hold a pooled thread.
    im->svr.new_task_queue = [] { return new ThreadPerTask(); };
    im->svr.Get(R"(/images/s(\d{1,3})\.png)", [im](const httplib::Request& req, httplib::Response& res) {
        im->requests++;
        int n = std::stoi(req.matches[1].str());
        std::string body;
        {
            std::lock_guard lk(im->cacheMu);
            auto it = im->cache.find(n);
            if (it != im->cache.end()) body = it->second;
        }
        if (body.empty()) {
            body = samplePng(n);
            std::lock_guard lk(im->cacheMu);
            im->cache[n] = body;
        }
        res.set_header("Cache-Control", "max-age=3600");
        res.set_content(body, "image/png");
    });
    if (preferredPort > 0 && preferredPort < 65536 && im->svr.bind_to_port("127.0.0.1", preferredPort))
        im->port = preferredPort;
    else
        im->port = im->svr.bind_to_any_port("127.0.0.1");
    if (im->port <= 0) return err("image host: cannot listen on 127.0.0.1");
    deepenListenBacklog(im->port);
    im->th = std::thread([im] { im->svr.listen_after_bind(); });
    return okStatus();
}

void SampleImageHost::stop() {
    if (!impl_ || !impl_->th.joinable()) return;
    impl_->svr.stop();
    impl_->th.join();
}

int SampleImageHost::port() const { return impl_->port; }
std::string SampleImageHost::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string SampleImageHost::imageBase() const { return url() + "/images/"; }
int SampleImageHost::requests() const { return impl_->requests.load(); }

}  // namespace nimbra::fakes
