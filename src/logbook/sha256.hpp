// SHA-256 of a text (whole, or fed in pieces), as 64 lower-case hex digits: OpenSSL's
// libcrypto on Linux, the Windows CNG API (bcrypt) on Windows. Thread-safe. Throws
// std::runtime_error when the library fails.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

std::string sha256_hex(std::string_view text);

// SHA-256 fed in pieces: the same digest as sha256_hex of the pieces joined. One object per
// digest, used by one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view piece);
  // The digest as 64 lower-case hex digits; the object takes no further pieces.
  std::string hex();

 private:
  void* state_ = nullptr;  // the library's digest state
};

}  // namespace quillmere
