// AES-128-CBC segments decrypt whatever their chunking, a wrong key fails at the padding, and a
// libcrypto that cannot be loaded fails the decryptor with a log line instead of a crash (in a
// child process, whose loader is its own).

#include "datasources/hls/CryptoLibrary.h"
#include "datasources/hls/HlsDecryptor.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ondabar::hls {
namespace {

constexpr HlsDecryptor::Block kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr char kPlain[] = "Segment bytes of a radio stream, 41 long.";
// kPlain encrypted with kKey and the IV of media sequence 7 (openssl aes-128-cbc, PKCS#7 padding).
const std::vector<uint8_t> kCipher = {0x34, 0xd9, 0x85, 0x89, 0xc0, 0xc5, 0xad, 0xac, 0x8f, 0xbd, 0xcc, 0xc1,
                                      0x80, 0xa8, 0x2f, 0x8a, 0x90, 0x24, 0x29, 0x11, 0x5a, 0x3b, 0xf0, 0xc2,
                                      0x9d, 0x3b, 0xe6, 0xc2, 0xe9, 0x80, 0xac, 0x98, 0x76, 0x7d, 0x10, 0x7b,
                                      0x4a, 0xa2, 0x97, 0xa3, 0xd6, 0xaf, 0xbd, 0x42, 0xbd, 0x0f, 0x9d, 0x00};

// Decrypts kCipher in chunks of `chunkBytes`; empty when a step fails.
std::optional<std::string> decrypt(const HlsDecryptor::Block& key, size_t chunkBytes) {
    HlsDecryptor decryptor(key, HlsDecryptor::ivFromSequence(7));
    std::vector<uint8_t> out;
    for (size_t at = 0; at < kCipher.size(); at += chunkBytes)
        if (!decryptor.update(kCipher.data() + at, std::min(chunkBytes, kCipher.size() - at), out))
            return std::nullopt;
    if (!decryptor.finish(out))
        return std::nullopt;
    return std::string(out.begin(), out.end());
}

TEST(HlsDecryptor, DecryptsWhateverTheChunkingAndRefusesAWrongKey) {
    for (const size_t chunkBytes : {size_t{1}, size_t{5}, size_t{16}, size_t{17}, kCipher.size()})
        EXPECT_EQ(decrypt(kKey, chunkBytes), std::string(kPlain)) << chunkBytes << "-byte chunks";
    HlsDecryptor::Block wrong = kKey;
    wrong[0] ^= 1;
    EXPECT_EQ(decrypt(wrong, 16), std::nullopt);
}

TEST(HlsDecryptor, AMissingLibcryptoFailsTheDecryptorWithALogLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            overrideCryptoSoname("libcrypto.so.0-absent");
            std::string logged;
            setLogObserver([&](std::string_view line) { logged += std::string(line) + "\n"; });
            const bool failed = !decrypt(kKey, 16) && !decrypt(kKey, 16);
            setLogObserver({});
            std::string error;
            const bool reported = cryptoLibrary(error) == nullptr &&
                                  error.starts_with("libcrypto.so.0-absent could not be loaded: ");
            const bool loggedOnce =
                logged.find("libcrypto.so.0-absent could not be loaded") != std::string::npos &&
                logged.find('\n') == logged.size() - 1;
            if (!failed || !reported || !loggedOnce) {
                std::fprintf(stderr, "FAILED: failed %d, reported %d (%s), logged once %d (%s)\n", failed,
                             reported, error.c_str(), loggedOnce, logged.c_str());
                _exit(1);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace ondabar::hls
