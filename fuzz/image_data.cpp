// Data URLs of generated images (from the relay and the page) and image
// sniffing of downloaded bytes.
#include <sodium.h>

#include "fuzz_common.h"
#include "store/persist.h"
#include "common/util.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = fuzz::bytes(data, size);
    auto mime = sniffImageMime(in);
    FUZZ_CHECK(mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp" ||
               mime == "image/bmp" || mime == "image/x-icon");

    auto img = dataURLToBytes(in);
    if (!img.ok()) return 0;
    FUZZ_CHECK(img->ext == "png" || img->ext == "jpg" || img->ext == "webp");
    // Encoding the bytes again and decoding gives the same bytes.
    std::string b64(sodium_base64_encoded_len(img->bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(img->bytes.data()),
                      img->bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);  // the terminating NUL
    auto back = dataURLToBytes("data:image/" + img->ext + ";base64," + b64);
    FUZZ_CHECK(back.ok() && back->bytes == img->bytes && back->ext == img->ext);
    return 0;
}
