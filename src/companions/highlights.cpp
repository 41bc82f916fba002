#include "companions/highlights.hpp"

#include <algorithm>

#include "json_text.hpp"
#include "text.hpp"
#include "unicode_text.hpp"

namespace quillmere {
namespace {

constexpr size_t MAXIMUM_CALL_LENGTH = 16;

std::optional<std::string> callsign_of(std::string_view text) {
  std::string call = to_upper_ascii(trim_view(text));
  if (call.empty() || call.size() > MAXIMUM_CALL_LENGTH) return std::nullopt;
  const bool plain = std::all_of(call.begin(), call.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/';
  });
  if (!plain) return std::nullopt;
  return call;
}

}  // namespace

Json to_json(const CallHighlight& h) {
  Json j = Json::object();
  j["call"] = h.call;
  j["background"] = h.background;
  j["foreground"] = h.foreground;
  j["last_only"] = h.last_only;
  j["set_at"] = utc_iso(h.set_at);
  return j;
}

HighlightBook::Outcome HighlightBook::apply(std::string_view text, const MessageColor& background,
                                            const MessageColor& foreground, bool last_only, double now) {
  const std::optional<std::string> call = callsign_of(text);
  if (!call) return Outcome::REFUSED;
  std::lock_guard lock(mutex_);
  auto same_call = [&](const CallHighlight& h) { return h.call == *call; };
  if (!background.valid() || !foreground.valid()) {
    std::erase_if(entries_, same_call);
    return Outcome::CLEARED;
  }
  const auto back = background.rgb_text();
  const auto fore = foreground.rgb_text();
  if (!back || !fore) return Outcome::REFUSED;
  std::erase_if(entries_, same_call);
  if (entries_.size() >= MAXIMUM_CALLS) entries_.erase(entries_.begin());
  entries_.push_back({*call, *back, *fore, last_only, now});
  return Outcome::SET;
}

std::optional<CallHighlight> HighlightBook::find(std::string_view text) const {
  const std::string call = to_upper_ascii(trim_view(text));
  std::lock_guard lock(mutex_);
  for (const auto& h : entries_) {
    if (h.call == call) return h;
  }
  return std::nullopt;
}

std::vector<CallHighlight> HighlightBook::all() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

Json HighlightBook::to_json() const {
  std::vector<CallHighlight> sorted = all();
  std::sort(sorted.begin(), sorted.end(), [](const CallHighlight& a, const CallHighlight& b) { return a.call < b.call; });
  Json list = Json::array();
  for (const auto& h : sorted) list.push_back(quillmere::to_json(h));
  return list;
}

}  // namespace quillmere
