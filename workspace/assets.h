// Where the 3-D page's asset folder and the 3-D side's IK library lie, and
// the plain rules of serving that folder over HTTP: the content type of a
// file, the request path check and the Host check.
//
// Units: none. Threads: every function is pure or reads the environment and
// the file system only; any thread. Ownership: values only. Errors: none is
// thrown; a refused request path comes back as an HTTP status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::workspace {

inline constexpr const char* WEB_DIR_VARIABLE = "QUORVEL1_WEB_DIR";

// What asset_root chooses from; current_places() reads the running program's.
struct AssetPlaces {
  std::optional<std::string> web_dir_env;  // QUORVEL1_WEB_DIR, when set
  bool packaged = false;
  std::filesystem::path resource_dir;  // the packaged program's resource folder
  std::filesystem::path source_root;   // the source tree's root (holds gui/)
};
AssetPlaces current_places();

// The asset folder: the trimmed QUORVEL1_WEB_DIR when it names an existing
// directory, else "web" in the resource folder (packaged) or the source root.
std::filesystem::path asset_root(const AssetPlaces& places);
std::filesystem::path asset_root();

// The 3-D side's IK library (whether or not it exists).
std::filesystem::path ikfast_dll_path(const AssetPlaces& places);
std::filesystem::path ikfast_dll_path();

// The content type served for a file name, by its extension.
std::string mime_type(std::string_view file_name);

// Outcome of mapping a request path into the served folder.
struct ResolvedPath {
  int status = 404;            // 200: `file` is a regular file to serve
  std::filesystem::path file;  // the real path under the root
};
// Maps the raw request path (before percent-decoding, query included or not)
// into `root_real` (the real path of the served folder): 400 for bad
// encodings, NUL or ".." segments, 404 for anything missing, outside the
// root (also through links) or not a regular file.
ResolvedPath resolve_request_path(const std::filesystem::path& root_real, std::string_view raw_path);

// Percent-decodes; nothing for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// True when a Host header names exactly this server: "127.0.0.1:<port>".
bool host_allowed(std::string_view host, int port);

}  // namespace quorvel::workspace
