// A sample shop for the demo and for tests: product pictures drawn at run time,
// an image host that serves them on 127.0.0.1, and a product-media
// mass-update workbook whose image cells point at that host.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace nimbra::fakes {

// A square PNG of a simple product drawing; every n gives a different one,
// the picture number is printed in a corner so people can tell them apart,
// and the PNG comment holds "s<n>" (the fake relay matches rules on it).
std::string samplePng(int n, int size = 400);

struct SampleProduct {
    std::string id;
    std::string name;
    std::string cover;                 // may be empty
    std::vector<std::string> images;   // ps_item_image.1 .. .8 in order ("" = empty cell)
};

// `count` products whose pictures are imageBase + "s<n>.png" (imageBase ends in "/").
// Every product has a cover and 0..8 further images; ids are distinct digit strings.
std::vector<SampleProduct> sampleProducts(int count, const std::string& imageBase);

// Writes the first sheet like the seller centre's template: the key row
// (et_title_product_id, et_title_product_name, ps_item_cover_image,
// ps_item_image.1..8, two variation image columns), three description rows,
// then one row per product.
Status writeMassUpdateWorkbook(const std::filesystem::path& path, const std::vector<SampleProduct>& products);

// Serves GET /images/s<n>.png (n from 0 to 999) on 127.0.0.1, a port chosen by the OS.
class SampleImageHost {
public:
    SampleImageHost();
    ~SampleImageHost();
    SampleImageHost(const SampleImageHost&) = delete;
    SampleImageHost& operator=(const SampleImageHost&) = delete;

    // preferredPort: tried first (an earlier run's), any free port when taken.
    Status start(int preferredPort = 0);
    void stop();
    int port() const;
    std::string url() const;        // http://127.0.0.1:PORT
    std::string imageBase() const;  // url() + "/images/"
    int requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra::fakes
