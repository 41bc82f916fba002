// libFuzzer harness for the ADI parser. Beyond memory and undefined-behaviour errors it
// checks the parser's contract on every input:
//   - it either refuses with AdifError or returns at least one record, none empty, whether
//     the bytes are read as UTF-8 or as 8-bit text;
//   - export then import is the identity: the bytes read as an upload is read (UTF-8 when
//     valid, else 8-bit), the records written as an export file, and that file read back as
//     an upload gives the same records (less fields named "", EOH or EOR, which are never
//     written). The export is always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "logbook/adif.hpp"
#include "utf8.hpp"

namespace {

using quillmere::AdiEncoding;
using quillmere::AdifError;
using quillmere::AdifRecord;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "contract broken: %s\n", what);
  std::abort();
}

std::vector<AdifRecord> parse_or_empty(std::string_view text, AdiEncoding encoding) {
  try {
    auto records = quillmere::parse_adi(text, encoding);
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
  // Both readings of arbitrary bytes: no crash, no read out of bounds.
  parse_or_empty(raw, AdiEncoding::Utf8);
  parse_or_empty(raw, AdiEncoding::Windows1252);

  const auto records = parse_or_empty(raw, quillmere::upload_encoding(raw));
  if (records.empty()) return 0;

  std::vector<AdifRecord> expected;
  for (const auto& record : records) {
    AdifRecord kept;
    for (const auto [name, value] : record) {
      if (!name.empty() && name != "EOH" && name != "EOR") kept.set(name, value);
    }
    if (!kept.empty()) expected.push_back(kept);
  }
  const std::string exported = quillmere::export_adi(records);
  if (!quillmere::is_valid_utf8(exported)) fail("the export is not UTF-8");
  if (quillmere::upload_encoding(exported) != AdiEncoding::Utf8) fail("the export is not read as UTF-8");
  std::vector<AdifRecord> again;
  try {
    again = quillmere::parse_adi(exported, AdiEncoding::Utf8);
  } catch (const AdifError& e) {
    if (!expected.empty()) fail(e.what());
    return 0;  // every field had a name that is never written: nothing to read back
  }
  if (!(again == expected)) fail("the export imports back to different records");
  return 0;
}
