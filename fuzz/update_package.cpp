// An update package as downloaded: any bytes, checked against the test
// publisher key. Nothing unsigned may pass; what passes is the package
// without its manifest and tail, with a valid signed version.
#include "fuzz_common.h"
#include "install/update_package.h"

namespace {
constexpr std::string_view kTestKey = "0d394ce1c4a626c03ce71d06a9595d9f03e5ac62bf4ee92bc3309ddaf61f2612";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto package = nimbra::fuzz::bytes(data, size);
    for (std::string_view key : {kTestKey, std::string_view()}) {
        auto exe = nimbra::verifyPackageBytes(package, key);
        if (!exe.ok()) {
            FUZZ_CHECK(exe.errorText().rfind("更新包校验失败：", 0) == 0);
            continue;
        }
        FUZZ_CHECK(!key.empty());
        FUZZ_CHECK(exe->executable.data() == package.data());
        FUZZ_CHECK(exe->executable.size() + nimbra::kPackageTailSize + nimbra::kManifestFixedSize +
                       exe->version.size() ==
                   package.size());
        FUZZ_CHECK(nimbra::validVersionText(exe->version));
    }
    return 0;
}
