#include "http/static_files.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "text.hpp"

namespace quillmere::http {
namespace fs = std::filesystem;

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".ico", "image/x-icon"},                {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},                {".webmanifest", "application/manifest+json"},
  };
  auto it = types.find(to_lower_ascii(file.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

Response serve_static(const std::optional<fs::path>& root, const std::string& path) {
  const Response not_found = Response::detail(404, "Not Found");
  if (!root || path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return not_found;
  fs::path relative;
  std::stringstream parts(path.substr(1));
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\\') != std::string::npos) return not_found;
    relative /= part;
  }
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(*root, ec);
  if (ec) return not_found;
  fs::path file = fs::weakly_canonical(base / relative, ec);
  if (ec) return not_found;
  // A directory's index page is resolved too: it may be a link of its own.
  if (fs::is_directory(file, ec)) file = fs::weakly_canonical(file / "index.html", ec);
  if (ec) return not_found;
  // Links may not lead out of the directory.
  if (std::mismatch(base.begin(), base.end(), file.begin(), file.end()).first != base.end() ||
      !fs::is_regular_file(file, ec)) {
    return not_found;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return not_found;
  std::ostringstream content;
  content << in.rdbuf();
  return Response::text(content.str(), content_type_for(file));
}

}  // namespace quillmere::http
