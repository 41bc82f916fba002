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

// One algorithm provider for the process (CNG providers are thread-safe; opening one costs
// far more than hashing a key).
static BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE{};
    return handle;
  }();
  if (provider == nullptr) throw std::runtime_error("SHA-256 digest failed");
  return provider;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[32];
  if (BCryptHash(sha256_provider(), nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())),
                 static_cast<ULONG>(text.size()), digest, sizeof digest) < 0) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return hex(digest, sizeof digest);
}

Sha256::Sha256() {
  BCRYPT_HASH_HANDLE handle = nullptr;
  if (BCryptCreateHash(sha256_provider(), &handle, nullptr, 0, nullptr, 0, 0) < 0) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  state_ = handle;
}

Sha256::~Sha256() {
  if (state_) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_));
}

void Sha256::update(std::string_view piece) {
  if (BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_), reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())),
                     static_cast<ULONG>(piece.size()), 0) < 0) {
    throw std::runtime_error("SHA-256 digest failed");
  }
}

std::string Sha256::hex() {
  unsigned char digest[32];
  if (BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_), digest, sizeof digest, 0) < 0) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return quillmere::hex(digest, sizeof digest);
}

#else

// Fetched once: naming the digest at each start would look it up again every time.
static const EVP_MD* sha256_digest() {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return sha256;
}

static std::string finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &size) != 1) throw std::runtime_error("SHA-256 digest failed");
  return hex(digest, size);
}

std::string sha256_hex(std::string_view text) {
  // One digest context per thread, reused: setting one up costs more than hashing a key.
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  if (context.ctx == nullptr || sha256_digest() == nullptr || EVP_DigestInit_ex(context.ctx, sha256_digest(), nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, text.data(), text.size()) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return finish(context.ctx);
}

Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || sha256_digest() == nullptr || EVP_DigestInit_ex(ctx, sha256_digest(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("SHA-256 digest failed");
  }
  state_ = ctx;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

void Sha256::update(std::string_view piece) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), piece.data(), piece.size()) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
}

std::string Sha256::hex() { return finish(static_cast<EVP_MD_CTX*>(state_)); }

#endif

}  // namespace quillmere
