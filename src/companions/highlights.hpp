// HighlightBook: the callsign highlights that companion programs ask for (HighlightCallsign),
// one per call: its background and foreground colours and whether only the newest cycle's
// decodes are meant. An invalid colour clears the call's highlight.
//
// Thread-safe: mutex_ guards entries_; every method copies. Any thread may call.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companions/message_codec.hpp"
#include "json.hpp"

namespace quillmere {

struct CallHighlight {
  std::string call;        // upper case
  std::string background;  // "#rrggbb"
  std::string foreground;  // "#rrggbb"
  bool last_only = false;  // only where the call appears in the newest cycle
  double set_at = 0.0;     // wall-clock seconds when it was asked for
};

// {call, background, foreground, last_only, set_at (ISO 8601 UTC)}
Json to_json(const CallHighlight& highlight);

class HighlightBook {
 public:
  // Calls kept at most; a new call beyond them replaces the one set longest ago.
  static constexpr size_t MAXIMUM_CALLS = 100;

  enum class Outcome {
    SET,      // the call's highlight is set (replacing an earlier one)
    CLEARED,  // an invalid colour: the call's highlight is gone (also when it had none)
    REFUSED,  // not a callsign (letters, digits and "/", at most 16), or a colour that is not RGB
  };

  // Applies one request. The call is trimmed and upper-cased.
  Outcome apply(std::string_view call, const MessageColor& background, const MessageColor& foreground, bool last_only,
                double now);
  // The highlight of a call (compared upper-cased), if any.
  std::optional<CallHighlight> find(std::string_view call) const;
  // Every highlight, the one set longest ago first.
  std::vector<CallHighlight> all() const;
  // Every highlight as JSON, sorted by call.
  Json to_json() const;

 private:
  mutable std::mutex mutex_;
  std::vector<CallHighlight> entries_;  // guarded by mutex_; oldest first
};

}  // namespace quillmere
