// ResourceBusy: a shared resource (the radio, the station database) cannot take more work
// now, and the caller may try again shortly. The HTTP layer answers it 503 with
// `Retry-After: 1` and the message as its detail, so the message is written for the user.
#pragma once

#include <stdexcept>

namespace quillmere {

class ResourceBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quillmere
