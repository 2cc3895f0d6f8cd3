/*
 * Finds the page's asset folder and the IK library, and decides how a request for a file in that
 * folder is answered. current_places collects the environment variable and the run location into
 * an AssetPlaces, from which asset_root and ikfast_dll_path derive their paths; the overloads
 * without arguments collect it anew on each call. resolve_request_path decodes and checks a raw
 * path before contained_file looks it up under the root. Nothing is cached between calls.
 */
#include "workspace/assets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/contained_file.h"
#include "common/shared_library.h"
#include "foundation/app_paths.h"

namespace quorvel::workspace {
namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
  // std::isspace is undefined for negative values, hence the unsigned char parameter.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

fs::path base_dir(const AssetPlaces& p) { return p.packaged ? p.resource_dir : p.source_root; }

}  // namespace

AssetPlaces current_places() {
  AssetPlaces p;
  // A variable that is set but empty is stored as an empty string; asset_root then passes over it
  // like an unset one.
  if (const char* v = std::getenv(WEB_DIR_VARIABLE)) p.web_dir_env = v;
  const app_paths::RunLocation here = app_paths::RunLocation::current();
  p.packaged = here.packaged;
  p.resource_dir = here.resource_dir;
  // A development run's resource folder is the source tree's root.
  if (!here.packaged) p.source_root = here.resource_dir;
  return p;
}

fs::path asset_root(const AssetPlaces& places) {
  if (places.web_dir_env) {
    const std::string v = trim(*places.web_dir_env);
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as no directory instead
    // of throwing, and the default folder is used.
    if (!v.empty() && fs::is_directory(v, ec)) return fs::path(v);
  }
  return base_dir(places) / "web";
}
fs::path asset_root() { return asset_root(current_places()); }

fs::path ikfast_dll_path(const AssetPlaces& places) {
  return base_dir(places) / "ik_solver" / shared_library_names("mervane").front();
}
fs::path ikfast_dll_path() { return ikfast_dll_path(current_places()); }

std::string mime_type(std::string_view file_name) {
  // The page's own types first (case-sensitive, as the meshes are named),
  // then the usual table, compared in lower case.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> overrides = {{
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".stl", "application/octet-stream"},
      {".STL", "application/octet-stream"},
  }};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> usual = {{
      {".urdf", "application/xml"},  {".html", "text/html"},        {".htm", "text/html"},
      {".css", "text/css"},          {".txt", "text/plain"},        {".xml", "application/xml"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},         {".ico", "image/x-icon"},
      {".webp", "image/webp"},       {".wasm", "application/wasm"}, {".map", "application/json"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".glb", "model/gltf-binary"}, {".gltf", "model/gltf+json"},
  }};
  // Only the last path segment is searched, so a dot in a folder name is not taken for an
  // extension: "v1.2/readme" gets the default type.
  const std::string_view base = file_name.substr(
      file_name.find_last_of('/') == std::string_view::npos ? 0 : file_name.find_last_of('/') + 1);
  const auto dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = base.substr(dot);
  // Case counts in this pass. ".PNG" finds nothing here and is matched in the second table once
  // lowered.
  for (const auto& [e, t] : overrides)
    if (e == ext) return std::string(t);
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, t] : usual)
    if (e == lower) return std::string(t);
  return "application/octet-stream";
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must be present: "%4" at the end of the text is refused, while "%41" gives 4
    // * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

ResolvedPath resolve_request_path(const fs::path& root_real, std::string_view raw_path) {
  // The query is cut before decoding, so an encoded "%3F" remains a question mark within the file
  // name. Cutting afterwards would end the name there.
  if (const auto q = raw_path.find_first_of("?#"); q != std::string_view::npos)
    raw_path = raw_path.substr(0, q);
  // Decoding happens once, and every check below works on the decoded text, so "%2e%2e" is
  // recognised as "..".
  const std::optional<std::string> decoded = percent_decode(raw_path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return {400, {}};
  const std::string& d = *decoded;
  // A NUL would end the name early once it reaches the operating system as a C string, so the file
  // opened could differ from the one checked.
  if (d.find('\0') != std::string::npos || d.find('\\') != std::string::npos) return {400, {}};
  // Every segment: no "..", no "." (a plain request never needs either).
  std::size_t start = 1;
  // The loop runs while start equals the size too, so the empty piece after a trailing slash is
  // visited and accepted: "/a/" yields "a" and "".
  while (start <= d.size()) {
    const std::size_t end = std::min(d.find('/', start), d.size());
    const std::string_view seg(d.data() + start, end - start);
    if (seg == ".." || seg == ".") return {400, {}};
    start = end + 1;
  }
  const ContainedFile file = contained_file(root_real, fs::path(d.substr(1)));
  if (file.status != ContainedFile::Status::found) return {404, {}};
  return {200, file.real};
}

// Compares the whole text, so "localhost" with the same port, or the address without a port, is
// refused.
bool host_allowed(std::string_view host, int port) { return host == "127.0.0.1:" + std::to_string(port); }

}  // namespace quorvel::workspace
