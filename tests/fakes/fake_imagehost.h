// Fake image host on 127.0.0.1: serves stored images, product pictures made
// on demand, redirects and 404s. Product images in test workbooks and the
// fake relay's "url" answers point here.
//
// Routes:
//   any stored path                 its bytes and Content-Type
//   /gen/<name>.png|.jpg|.jpeg|.webp a product picture made from <name>
//                                   (tag = <name>, so the relay can match it)
//   /status/<code>                  an empty answer with that status
//   anything else                   404
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nimbra::fakes {

class FakeImageHost {
public:
    FakeImageHost();
    ~FakeImageHost();

    std::string origin() const;
    std::string url(const std::string& path) const { return origin() + path; }

    void put(const std::string& path, std::string bytes, std::string contentType);
    // A 302 from `path` to `target` (a path on this host or a full URL).
    void redirect(const std::string& path, const std::string& target);
    // Delays every answer by ms.
    void setDelayMs(int ms);
    int hits(const std::string& path) const;
    int totalHits() const;

    // The bytes /gen/<name>.<ext> serves, for comparisons in tests.
    static std::string generated(const std::string& name, const std::string& ext);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra::fakes
