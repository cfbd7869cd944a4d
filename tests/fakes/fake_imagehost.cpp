#include "fake_imagehost.h"

#include <chrono>
#include <functional>
#include <thread>

#include "fake_httpserver.h"
#include "fake_images.h"

namespace nimbra::fakes {

namespace {

uint32_t hashName(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

}  // namespace

struct FakeImageHost::Impl {
    LoopbackServer srv;
    mutable std::mutex mu;
    struct Item {
        std::string bytes, type, redirect;
    };
    std::map<std::string, Item> items;
    std::map<std::string, std::string> genCache;
    std::map<std::string, int> hits;
    int total = 0;
    int delayMs = 0;
};

std::string FakeImageHost::generated(const std::string& name, const std::string& ext) {
    Rgb img = productPicture(480, 480, hashName(name));
    if (ext == "png") return encodePNG(img, name);
    if (ext == "jpg" || ext == "jpeg") return encodeJPEG(img, 85, name);
    if (ext == "webp") return tinyWebP();
    return {};
}

FakeImageHost::FakeImageHost() : impl_(std::make_unique<Impl>()) {
    auto* d = impl_.get();
    d->srv.http().Get(R"(/.*)", [d](const httplib::Request& req, httplib::Response& res) {
        int delay;
        Impl::Item item;
        bool found = false;
        {
            std::lock_guard<std::mutex> lk(d->mu);
            ++d->hits[req.path];
            ++d->total;
            delay = d->delayMs;
            auto it = d->items.find(req.path);
            if (it != d->items.end()) item = it->second, found = true;
        }
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (found) {
            if (!item.redirect.empty()) {
                res.status = 302;
                res.set_header("Location", item.redirect);
                return;
            }
            res.set_content(item.bytes, item.type.c_str());
            return;
        }
        const std::string& p = req.path;
        if (p.rfind("/status/", 0) == 0) {
            res.status = std::atoi(p.c_str() + 8);
            if (res.status < 100 || res.status > 599) res.status = 400;
            return;
        }
        if (p.rfind("/gen/", 0) == 0) {
            auto dot = p.rfind('.');
            if (dot != std::string::npos && dot > 5) {
                std::string name = p.substr(5, dot - 5), ext = p.substr(dot + 1);
                std::string bytes;
                {
                    std::lock_guard<std::mutex> lk(d->mu);
                    auto it = d->genCache.find(p);
                    if (it != d->genCache.end()) bytes = it->second;
                }
                if (bytes.empty()) {
                    bytes = generated(name, ext);
                    std::lock_guard<std::mutex> lk(d->mu);
                    if (d->genCache.size() < 4096) d->genCache[p] = bytes;
                }
                if (!bytes.empty()) {
                    const char* type = ext == "png" ? "image/png" : ext == "webp" ? "image/webp" : "image/jpeg";
                    res.set_content(bytes, type);
                    return;
                }
            }
        }
        res.status = 404;
        res.set_content("not found", "text/plain");
    });
    d->srv.start();
}

FakeImageHost::~FakeImageHost() { impl_->srv.stop(); }

std::string FakeImageHost::origin() const { return impl_->srv.origin(); }

void FakeImageHost::put(const std::string& path, std::string bytes, std::string contentType) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->items[path] = {std::move(bytes), std::move(contentType), ""};
}

void FakeImageHost::redirect(const std::string& path, const std::string& target) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    std::string loc = target.rfind("http", 0) == 0 ? target : origin() + target;
    impl_->items[path] = {"", "", loc};
}

void FakeImageHost::setDelayMs(int ms) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->delayMs = ms;
}

int FakeImageHost::hits(const std::string& path) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->hits.find(path);
    return it == impl_->hits.end() ? 0 : it->second;
}

int FakeImageHost::totalHits() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->total;
}

}  // namespace nimbra::fakes
