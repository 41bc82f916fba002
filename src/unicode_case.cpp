#include "unicode_case.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "text.hpp"

namespace quillmere {
namespace {

struct UpperRun {
  char32_t first;
  char32_t last;
  int stride;
  int delta;
};

struct UpperSpecial {
  char32_t cp;
  char32_t upper[3];  // unused slots are 0
};

#include "unicode_case_table.inc"

// Appends the upper-case form of one non-ASCII code point.
void append_upper_code_point(std::string& out, char32_t cp) {
  auto special = std::lower_bound(std::begin(UPPER_SPECIALS), std::end(UPPER_SPECIALS), cp,
                                  [](const UpperSpecial& s, char32_t c) { return s.cp < c; });
  if (special != std::end(UPPER_SPECIALS) && special->cp == cp) {
    for (char32_t u : special->upper) {
      if (u != 0) append_utf8(out, u);
    }
    return;
  }
  auto run = std::upper_bound(std::begin(UPPER_RUNS), std::end(UPPER_RUNS), cp,
                              [](char32_t c, const UpperRun& r) { return c < r.first; });
  if (run != std::begin(UPPER_RUNS)) {
    --run;
    if (cp <= run->last && (cp - run->first) % static_cast<char32_t>(run->stride) == 0) {
      append_utf8(out, static_cast<char32_t>(static_cast<int>(cp) + run->delta));
      return;
    }
  }
  append_utf8(out, cp);
}

}  // namespace

char32_t next_code_point(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, minimum = 0x10000;
  }
  bool ok = need > 0 && i + need < text.size();
  for (size_t k = 1; ok && k <= need; ++k) {
    unsigned char b = byte(i + k);
    ok = (b & 0xC0) == 0x80;
    cp = (cp << 6) | (b & 0x3F);
  }
  ok = ok && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  if (!ok) {
    ++i;
    return STRAY_BYTE | b0;
  }
  i += need + 1;
  return cp;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    if (next_code_point(bytes, i) & STRAY_BYTE) return false;
  }
  return true;
}

bool is_unicode_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  return std::binary_search(std::begin(SPACES), std::end(SPACES), cp);
}

std::string unicode_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_upper(out, text);
  return out;
}

void append_upper(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // A run of ASCII in one step.
      size_t end = i + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
      const size_t at = out.size();
      out.append(text.substr(i, end - i));
      for (size_t k = at; k < out.size(); ++k) {
        if (out[k] >= 'a' && out[k] <= 'z') out[k] = static_cast<char>(out[k] - 32);
      }
      i = end;
      continue;
    }
    char32_t cp = next_code_point(text, i);
    if (cp & STRAY_BYTE) {
      out += static_cast<char>(b);  // a stray byte stays as it is
    } else {
      append_upper_code_point(out, cp);
    }
  }
}

std::string_view unicode_trim_view(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    char32_t cp = next_code_point(text, next);
    if (!is_unicode_space(cp)) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t next = start;
    char32_t cp = next_code_point(text, next);
    if (next != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quillmere
