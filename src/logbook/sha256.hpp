// SHA-256 of a text, as 64 lower-case hex digits: OpenSSL's libcrypto on Linux, the
// Windows CNG API (bcrypt) on Windows. Thread-safe. Throws std::runtime_error when the
// library fails.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

std::string sha256_hex(std::string_view text);

}  // namespace quillmere
