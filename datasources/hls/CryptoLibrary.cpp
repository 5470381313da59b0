#include "datasources/hls/CryptoLibrary.h"

#include "datasources/hls/LibrarySonames.h"
#include "platform/Log.h"
#include "platform/SharedLibrary.h"

#include <memory>
#include <mutex>

namespace ondabar::hls {
namespace {

struct ProcessCrypto {
    std::mutex sonameMutex;
    std::string soname = kLibcryptoSoname; // guarded by sonameMutex

    std::once_flag once;
    // Written once inside `once`, immutable after it.
    std::unique_ptr<const CryptoApi> api;
    std::string error;
};

ProcessCrypto& processCrypto() {
    static ProcessCrypto crypto;
    return crypto;
}

std::unique_ptr<const CryptoApi> loadCrypto(const std::string& soname, std::string& error) {
    std::string reason;
    const SharedLibrary library = SharedLibrary::open(soname.c_str(), reason);
    auto api = std::make_unique<CryptoApi>();
    CryptoApi& a = *api;
    const bool ok = library.isOpen() && library.resolve("EVP_CIPHER_CTX_new", a.cipherContextNew, reason) &&
                    library.resolve("EVP_CIPHER_CTX_free", a.cipherContextFree, reason) &&
                    library.resolve("EVP_aes_128_cbc", a.aes128Cbc, reason) &&
                    library.resolve("EVP_DecryptInit_ex", a.decryptInit, reason) &&
                    library.resolve("EVP_DecryptUpdate", a.decryptUpdate, reason) &&
                    library.resolve("EVP_DecryptFinal_ex", a.decryptFinal, reason);
    if (!ok) {
        error = soname + " could not be loaded: " + reason;
        return nullptr;
    }
    // The library stays open for the life of the process (it is never closed).
    return api;
}

} // namespace

const CryptoApi* cryptoLibrary(std::string& error) {
    ProcessCrypto& crypto = processCrypto();
    std::call_once(crypto.once, [&crypto] {
        std::string soname;
        {
            std::lock_guard guard(crypto.sonameMutex);
            soname = crypto.soname;
        }
        crypto.api = loadCrypto(soname, crypto.error);
        if (!crypto.api)
            logf("HLS: %s; AES-128 segments cannot be decrypted", crypto.error);
    });
    if (!crypto.api)
        error = crypto.error;
    return crypto.api.get();
}

void overrideCryptoSoname(std::string soname) {
    ProcessCrypto& crypto = processCrypto();
    std::lock_guard guard(crypto.sonameMutex);
    crypto.soname = std::move(soname);
}

} // namespace ondabar::hls
