// Version constants of the service and of the Windows package.
#pragma once

namespace quillmere {

// The service's version: published with the API description and the package.
inline constexpr const char* VERSION = "0.6.1a1";
// Human-readable label of the Windows package; the service itself shows only VERSION.
inline constexpr const char* DISPLAY_VERSION = "0.6.1 Windows Alpha 1";

}  // namespace quillmere
