// libFuzzer harness for the ADI parser. Beyond memory and undefined-behaviour errors it
// checks the parser's contract on every input:
//   - it either refuses with AdifError or returns at least one record, none empty;
//   - on UTF-8 text, serialising the records and parsing that again gives the same records
//     (less fields named "", EOH or EOR), unless a value holds an end-of-header tag, which
//     the second parse's header search would rightly act on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logbook/adif.hpp"
#include "unicode_case.hpp"
#include "text.hpp"

namespace {

using quillmere::AdifError;
using quillmere::AdifRecord;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "contract broken: %s\n", what);
  std::abort();
}

bool has_end_of_header(std::string_view text) {
  for (size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    size_t i = lt + 1;
    auto skip = [&](size_t k) {
      while (k < text.size()) {
        size_t next = k;
        if (!quillmere::is_unicode_space(quillmere::next_code_point(text, next))) break;
        k = next;
      }
      return k;
    };
    i = skip(i);
    if (i + 3 > text.size()) continue;
    std::string word = quillmere::to_upper_ascii(text.substr(i, 3));
    if (word != "EOH") continue;
    i = skip(i + 3);
    if (i < text.size() && text[i] == '>') return true;
  }
  return false;
}

std::vector<AdifRecord> parse_or_empty(std::string_view text) {
  try {
    auto records = quillmere::parse_adi(text);
    if (records.empty()) fail("parse returned no records");
    for (const auto& r : records) {
      if (r.empty()) fail("parse returned an empty record");
    }
    return records;
  } catch (const AdifError&) {
    return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  parse_or_empty(raw);  // arbitrary bytes: must not crash or read out of bounds

  const std::string text = quillmere::sanitize_utf8(raw);
  const auto records = parse_or_empty(text);
  if (records.empty()) return 0;

  std::vector<AdifRecord> expected;
  std::string serialized;
  for (const auto& record : records) {
    AdifRecord kept;
    for (const auto [name, value] : record) {
      if (!name.empty() && name != "EOH" && name != "EOR") kept.set(name, value);
    }
    if (!kept.empty()) expected.push_back(kept);
    serialized += quillmere::serialize_record(record);
  }
  if (expected.empty() || has_end_of_header(serialized)) return 0;
  std::vector<AdifRecord> again;
  try {
    again = quillmere::parse_adi(serialized);
  } catch (const AdifError& e) {
    fail(e.what());
  }
  if (!(again == expected)) fail("serialised records parse back differently");
  return 0;
}
