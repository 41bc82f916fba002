// Serving the browser user interface from a directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "http/router.hpp"

namespace quillmere::http {

// The file for a decoded request path below `root` ("/" and directories give their
// index.html). 404 {"detail": "Not Found"} without a root, for a missing file, or for any
// path that would leave the root ("..", NUL, a link pointing outside).
Response serve_static(const std::optional<std::filesystem::path>& root, const std::string& path);

// Content type from the file name's extension.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace quillmere::http
