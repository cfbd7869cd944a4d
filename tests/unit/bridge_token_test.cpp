/*
 * Holds the token check to two demands: 32 to 128 hex digits, and enough randomness in them.
 * Freshly random tokens run through it thousands of times to catch false refusals; after that,
 * repeated patterns and malformed strings must give the exact error text.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>

#include "bridge/core.h"

using namespace nimbra;

namespace {
std::string randomHex(size_t bytes) {
    // The hex buffer has one extra byte because sodium_bin2hex writes a NUL, which pop_back drops:
    // 16 bytes need 33, then leave 32.
    std::string raw(bytes, '\0'), hex(bytes * 2 + 1, '\0');
    randombytes_buf(raw.data(), raw.size());
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    hex.pop_back();
    return hex;
}
std::string repeat(const std::string& s, size_t times) {
    std::string out;
    while (times--) out += s;
    return out;
}
}  // namespace

// A token chosen from outside must be one nobody can guess; tokens made at
// random (the program's own, the tests') always pass.
TEST(ChosenToken, RandomTokensPassGuessableOnesAreRefused) {
    ASSERT_GE(sodium_init(), 0);
    for (int i = 0; i < 2000; i++) {
        // 16 and 64 bytes make 32 and 128 digits, the two ends of the accepted length.
        for (auto t : {bridge::newBridgeToken(), randomHex(16), randomHex(64)}) {
            ASSERT_TRUE(bridge::checkChosenToken(t).ok()) << t;
        }
    }
    std::string upper = randomHex(24);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(bridge::checkChosenToken(upper).ok());

    const std::string format = "应为 32 到 128 位十六进制数字";
    const std::string guessable = "随机性不足，请用随机生成的令牌（例如 openssl rand -hex 24）";
    struct Case {
        std::string token, error;
    } cases[] = {
        {std::string(32, '0'), guessable},
        {std::string(128, 'f'), guessable},
        {repeat("0123456789abcdef", 2), guessable},
        {repeat("deadbeef", 4), guessable},
        {repeat("0f", 16), guessable},
        {repeat(randomHex(8), 2), guessable},  // 16 random digits, twice
        {"0000000000000000000000000000000" + std::string("1"), guessable},
        {repeat("fedcba9876543210", 4), guessable},
        {randomHex(15) + "a", format},  // 31 digits
        {randomHex(65), format},
        {randomHex(15) + "zz", format},
        {std::string(32, '-'), format},
        {"", format},
    };
    // A wrong format outranks low randomness: 32 dashes are one repeated character, yet they get
    // the format message.
    for (auto& c : cases) {
        auto st = bridge::checkChosenToken(c.token);
        ASSERT_FALSE(st.ok()) << c.token;
        EXPECT_EQ(st.errorText(), c.error) << c.token;
    }
}
