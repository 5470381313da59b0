#pragma once

// OpenSSL's libcrypto, opened at run time by the soname the build found, the first time an
// AES-128 HLS stream needs it. Nothing links it: a process that plays no encrypted segment never
// pays at its start for mapping and relocating it (4.5 MB; libcurl maps it anyway once it opens
// a TLS-capable transfer, so loading it here then costs nothing).
//
// The functions the decryptor calls are resolved once; a missing library or function makes the
// load fail as a whole, logged once, with the reason kept for every caller. Loading is
// thread-safe; the table is immutable once loaded and stays valid for the life of the process.

#include <openssl/evp.h>

#include <string>

namespace ondabar::hls {

struct CryptoApi {
    decltype(&::EVP_CIPHER_CTX_new) cipherContextNew = nullptr;
    decltype(&::EVP_CIPHER_CTX_free) cipherContextFree = nullptr;
    decltype(&::EVP_aes_128_cbc) aes128Cbc = nullptr;
    decltype(&::EVP_DecryptInit_ex) decryptInit = nullptr;
    decltype(&::EVP_DecryptUpdate) decryptUpdate = nullptr;
    decltype(&::EVP_DecryptFinal_ex) decryptFinal = nullptr;
};

// The process-wide table, loaded on the first call (which waits for the load; later calls return
// at once). Null when libcrypto cannot be loaded: `error` then says why ("libcrypto.so.3 could not
// be loaded: <reason>"), on every call.
const CryptoApi* cryptoLibrary(std::string& error);

// Makes the process-wide loader open another library. Only before its first load; for tests of
// the missing-library path.
void overrideCryptoSoname(std::string soname);

} // namespace ondabar::hls
