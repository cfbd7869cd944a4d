// Files built into the executable (the page, resources). Generated at build
// time from frontend/ and src/resources.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace nimbra::embedded {

struct File {
    std::string_view name;  // path relative to its root, "/"-separated
    std::string_view data;
};

// The page: index.html, style.css and its modules (app.js imports the rest).
const File* pageFile(std::string_view name);
// Backend resources (title rules, seller-centre page scripts).
const File* resourceFile(std::string_view name);
// OpenCC's configurations and their dictionaries as text
// ("s2tw.json", "STPhrases.txt"), in the builds that convert without the
// library (cmake/opencc_text.cmake).
const File* openccFile(std::string_view name);
// A resource's text; empty when there is no such resource.
std::string resourceText(std::string_view name);

std::string_view mimeFor(std::string_view name);

}  // namespace nimbra::embedded
