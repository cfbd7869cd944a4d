// Shared test helpers: temporary per-user folders and small utilities.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/files.h"

namespace nimbra::test {

// Points AppData, LocalAppData and USERPROFILE at a fresh temporary folder
// (under `base`) for the lifetime of the object.
class TempHome {
public:
    explicit TempHome(const std::string& base = "/tmp") {
        std::string tmpl = base + "/nimbra-test-XXXXXX";
        root_ = ::mkdtemp(tmpl.data());
        fs::create_directories(root_ / "roaming");
        fs::create_directories(root_ / "local");
        fs::create_directories(root_ / "home");
        ::setenv("AppData", (root_ / "roaming").c_str(), 1);
        ::setenv("LocalAppData", (root_ / "local").c_str(), 1);
        ::setenv("USERPROFILE", (root_ / "home").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    fs::path roaming() const { return root_ / "roaming"; }
    fs::path local() const { return root_ / "local"; }

private:
    fs::path root_;
};

}  // namespace nimbra::test
