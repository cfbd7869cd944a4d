// Checks the cross-built third-party libraries of the Windows program: each one
// does one piece of real work. scripts/build-windows runs it under Wine as
//   deps_check.exe URL BODY
// where URL is served by a local HTTP server on 127.0.0.1 and answers BODY.
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <curl/curl.h>
#include <expat.h>
#include <fmt/format.h>
#include <httplib.h>
#include <libdeflate.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <sodium.h>
#include <turbojpeg.h>
#include <utf8proc.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

int passed = 0, failed = 0;

void check(const char* name, const std::function<std::string()>& body)
{
    std::string err;
    try {
        err = body();
    } catch (const std::exception& e) {
        err = std::string("exception: ") + e.what();
    }
    if (err.empty()) {
        ++passed;
        std::printf("ok    %s\n", name);
    } else {
        ++failed;
        std::printf("FAIL  %s: %s\n", name, err.c_str());
    }
    std::fflush(stdout);
}

size_t collect(char* p, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

std::string curl_get(const std::string& url, std::string& body)
{
    CURL* h = curl_easy_init();
    if (!h) return "curl_easy_init failed";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) return std::string("curl: ") + curl_easy_strerror(rc);
    if (status != 200) return fmt::format("status {}", status);
    return {};
}

// Text of every element named `tag` in an XML document, read with expat.
std::string xml_texts(const std::string& xml, const char* tag, std::vector<std::string>& out)
{
    struct State {
        const char* tag;
        std::vector<std::string>* out;
        bool in = false;
    } st{tag, &out};
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &st);
    XML_SetElementHandler(
        p,
        [](void* u, const XML_Char* name, const XML_Char**) {
            auto* s = static_cast<State*>(u);
            if (std::strcmp(name, s->tag) == 0) {
                s->in = true;
                s->out->emplace_back();
            }
        },
        [](void* u, const XML_Char* name) {
            auto* s = static_cast<State*>(u);
            if (std::strcmp(name, s->tag) == 0) s->in = false;
        });
    XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* t, int n) {
        auto* s = static_cast<State*>(u);
        if (s->in) s->out->back().append(t, static_cast<size_t>(n));
    });
    bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    std::string err = ok ? "" : std::string("expat: ") + XML_ErrorString(XML_GetErrorCode(p));
    XML_ParserFree(p);
    return err;
}

std::string zip_entry(zip_t* z, const char* name, std::string& out)
{
    zip_stat_t st;
    if (zip_stat(z, name, 0, &st) != 0) return fmt::format("no {} in the workbook", name);
    zip_file_t* f = zip_fopen(z, name, 0);
    if (!f) return fmt::format("cannot open {}", name);
    out.resize(st.size);
    zip_int64_t n = zip_fread(f, out.data(), st.size);
    zip_fclose(f);
    return n == static_cast<zip_int64_t>(st.size) ? "" : "short read";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: deps_check URL BODY\n");
        return 2;
    }
    const std::string url = argv[1], expected = std::string(argv[2]) + "\n";
    curl_global_init(CURL_GLOBAL_ALL);

    check("libcurl GET on 127.0.0.1 (Schannel build)", [&]() -> std::string {
        const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
        if (!v->ssl_version || !std::strstr(v->ssl_version, "Schannel"))
            return fmt::format("TLS backend is {}", v->ssl_version ? v->ssl_version : "none");
        if (!(v->features & CURL_VERSION_LIBZ)) return "built without zlib";
        std::string body;
        if (auto err = curl_get(url, body); !err.empty()) return err;
        return body == expected ? "" : "body was: " + body;
    });

    check("libxlsxwriter write, libzip + expat read back", []() -> std::string {
        const char* path = "deps_check.xlsx";
        lxw_workbook* wb = workbook_new(path);
        if (!wb) return "workbook_new failed";
        lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
        worksheet_write_string(ws, 0, 0, "商品名稱 ✓", nullptr);
        worksheet_write_number(ws, 0, 1, 42.5, nullptr);
        if (lxw_error e = workbook_close(wb); e != LXW_NO_ERROR)
            return std::string("workbook_close: ") + lxw_strerror(e);
        int zerr = 0;
        zip_t* z = zip_open(path, ZIP_RDONLY, &zerr);
        if (!z) return fmt::format("zip_open error {}", zerr);
        std::string strings, sheet;
        std::string err = zip_entry(z, "xl/sharedStrings.xml", strings);
        if (err.empty()) err = zip_entry(z, "xl/worksheets/sheet1.xml", sheet);
        zip_close(z);
        if (!err.empty()) return err;
        std::vector<std::string> texts, values;
        if (err = xml_texts(strings, "t", texts); !err.empty()) return err;
        if (err = xml_texts(sheet, "v", values); !err.empty()) return err;
        if (texts.size() != 1 || texts[0] != "商品名稱 ✓") return "shared string differs";
        if (values.size() != 2 || values[1] != "42.5") return "cell values differ";
        return {};
    });

    check("libsodium Ed25519 sign and verify", []() -> std::string {
        if (sodium_init() < 0) return "sodium_init failed";
        std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
        crypto_sign_keypair(pk.data(), sk.data());
        std::string msg = "update package 1.2.3";
        std::array<unsigned char, crypto_sign_BYTES> sig;
        auto m = reinterpret_cast<const unsigned char*>(msg.data());
        crypto_sign_detached(sig.data(), nullptr, m, msg.size(), sk.data());
        if (crypto_sign_verify_detached(sig.data(), m, msg.size(), pk.data()) != 0) return "good signature refused";
        msg[0] ^= 1;
        if (crypto_sign_verify_detached(sig.data(), m, msg.size(), pk.data()) == 0) return "bad signature accepted";
        return {};
    });

    check("libdeflate gzip round trip", []() -> std::string {
        std::string in;
        for (int i = 0; i < 2000; ++i) in += fmt::format("row {} 商品\n", i % 37);
        libdeflate_compressor* c = libdeflate_alloc_compressor(6);
        std::vector<char> gz(libdeflate_gzip_compress_bound(c, in.size()));
        size_t n = libdeflate_gzip_compress(c, in.data(), in.size(), gz.data(), gz.size());
        libdeflate_free_compressor(c);
        if (n == 0 || n >= in.size()) return "compression failed";
        std::string out(in.size(), '\0');
        size_t got = 0;
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        auto r = libdeflate_gzip_decompress(d, gz.data(), n, out.data(), out.size(), &got);
        libdeflate_free_decompressor(d);
        return r == LIBDEFLATE_SUCCESS && got == in.size() && out == in ? "" : "round trip differs";
    });

    check("libpng encode and decode", []() -> std::string {
        const int w = 5, h = 3;
        std::vector<unsigned char> px(w * h * 4);
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 7);
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        img.width = w;
        img.height = h;
        img.format = PNG_FORMAT_RGBA;
        png_alloc_size_t size = 0;
        if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) return img.message;
        std::vector<unsigned char> png(size);
        if (!png_image_write_to_memory(&img, png.data(), &size, 0, px.data(), 0, nullptr)) return img.message;
        png_image back{};
        back.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&back, png.data(), size)) return back.message;
        back.format = PNG_FORMAT_RGBA;
        std::vector<unsigned char> out(PNG_IMAGE_SIZE(back));
        if (!png_image_finish_read(&back, nullptr, out.data(), 0, nullptr)) return back.message;
        return back.width == w && back.height == h && out == px ? "" : "pixels differ";
    });

    check("libjpeg-turbo (TurboJPEG) encode and decode", []() -> std::string {
        const int w = 32, h = 16;
        std::vector<unsigned char> px(w * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) px[(y * w + x) * 3 + c] = static_cast<unsigned char>(x * 8);
        tjhandle enc = tjInitCompress();
        unsigned char* jpg = nullptr;
        unsigned long jpgSize = 0;
        int rc = tjCompress2(enc, px.data(), w, 0, h, TJPF_RGB, &jpg, &jpgSize, TJSAMP_444, 95, 0);
        tjDestroy(enc);
        if (rc != 0) return "tjCompress2 failed";
        tjhandle dec = tjInitDecompress();
        int dw = 0, dh = 0, sub = 0, cs = 0;
        std::vector<unsigned char> out(w * h * 3);
        rc = tjDecompressHeader3(dec, jpg, jpgSize, &dw, &dh, &sub, &cs);
        if (rc == 0) rc = tjDecompress2(dec, jpg, jpgSize, out.data(), w, 0, h, TJPF_RGB, 0);
        tjDestroy(dec);
        tjFree(jpg);
        if (rc != 0 || dw != w || dh != h) return "decode failed";
        for (size_t i = 0; i < px.size(); ++i)
            if (std::abs(int(px[i]) - int(out[i])) > 8) return fmt::format("pixel {} off", i);
        return {};
    });

    check("utf8proc NFC", []() -> std::string {
        auto* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>("Cafe\xCC\x81 \xE5\x95\x86"));
        std::string got = nfc ? reinterpret_cast<char*>(nfc) : "";
        std::free(nfc);
        return got == "Caf\xC3\xA9 \xE5\x95\x86" ? "" : "got " + got;
    });

    check("nlohmann-json and fmt", []() -> std::string {
        auto j = nlohmann::json::parse(R"({"points": 120, "name": "商品"})");
        std::string s = fmt::format("{}:{:>5}", j.at("name").get<std::string>(), j.at("points").get<int>());
        return s == "商品:  120" ? "" : "got " + s;
    });

    check("Boost.Asio timer and loopback TCP", []() -> std::string {
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket server(io), client(io);
        std::string got(5, '\0');
        bool timer = false;
        acc.async_accept(server, [&](boost::system::error_code ec) {
            if (!ec) asio::async_read(server, asio::buffer(got), [](boost::system::error_code, size_t) {});
        });
        client.async_connect(acc.local_endpoint(), [&](boost::system::error_code ec) {
            if (!ec) asio::async_write(client, asio::buffer(std::string_view("hello")), [](boost::system::error_code, size_t) {});
        });
        asio::steady_timer t(io, std::chrono::milliseconds(10));
        t.async_wait([&](boost::system::error_code ec) { timer = !ec; });
        io.run_for(std::chrono::seconds(10));
        boost::beast::http::request<boost::beast::http::string_body> req{boost::beast::http::verb::get, "/", 11};
        return timer && got == "hello" && req.target() == "/" ? "" : "got " + got;
    });

    check("cpp-httplib server answers libcurl", []() -> std::string {
        httplib::Server srv;
        srv.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
        int port = srv.bind_to_any_port("127.0.0.1");
        if (port <= 0) return "bind failed";
        std::thread th([&] { srv.listen_after_bind(); });
        std::string body;
        std::string err = curl_get(fmt::format("http://127.0.0.1:{}/ping", port), body);
        srv.stop();
        th.join();
        if (!err.empty()) return err;
        return body == "pong" ? "" : "body was: " + body;
    });

    curl_global_cleanup();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
