#include "logbook/sha256.hpp"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <stdexcept>

namespace quillmere {
namespace {

std::string hex(const unsigned char* digest, size_t size) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += HEX_DIGITS[digest[i] >> 4];
    out += HEX_DIGITS[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

#ifdef _WIN32

std::string sha256_hex(std::string_view text) {
  // One algorithm provider for the process (CNG providers are thread-safe; opening one
  // costs far more than hashing a key).
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE{};
    return handle;
  }();
  if (provider == nullptr) throw std::runtime_error("SHA-256 digest failed");
  unsigned char digest[32];
  if (BCryptHash(provider, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())),
                 static_cast<ULONG>(text.size()), digest, sizeof digest) < 0) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return hex(digest, sizeof digest);
}

#else

std::string sha256_hex(std::string_view text) {
  // One digest context per thread, reused: setting one up costs more than hashing a key.
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  // Fetched once: naming the digest at each start would look it up again every time.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (context.ctx == nullptr || sha256 == nullptr || EVP_DigestInit_ex(context.ctx, sha256, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, digest, &size) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return hex(digest, size);
}

#endif

}  // namespace quillmere
