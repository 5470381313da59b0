#include "datasources/hls/CryptoLibrary.h"

#include "datasources/hls/LibrarySonames.h"
#include "platform/LazyLibrary.h"
#include "platform/Log.h"
#include "platform/SharedLibrary.h"

#include <memory>

namespace ondabar::hls {
namespace {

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
        logf("HLS: %s; AES-128 segments cannot be decrypted", error);
        return nullptr;
    }
    // The library stays open for the life of the process (it is never closed).
    return api;
}

LazyLibrary<CryptoApi>& processCrypto() {
    return LazyLibrary<CryptoApi>::processWide(kLibcryptoSoname, &loadCrypto);
}

} // namespace

const CryptoApi* cryptoLibrary(std::string& error) {
    return processCrypto().get(error);
}

void overrideCryptoSoname(std::string soname) {
    processCrypto().overrideNames(std::move(soname));
}

} // namespace ondabar::hls
