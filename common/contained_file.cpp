#include "common/contained_file.h"

#include <system_error>

namespace quorvel {
namespace fs = std::filesystem;

namespace {

// True when `path` is `root` or below it, compared component by component
// (so "/web2" is not under "/web"). An empty last component, which a trailing
// separator leaves, is skipped.
bool under(const fs::path& root, const fs::path& path) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *r != *p) return false;
    ++p;
  }
  return true;
}

}  // namespace

ContainedFile contained_file(const fs::path& root, const fs::path& relative) {
  using Status = ContainedFile::Status;
  std::error_code ec;
  const fs::path base = fs::absolute(root.empty() ? fs::path(".") : root, ec);
  if (ec) return {Status::missing, {}};
  if (!under(base.lexically_normal(), (base / relative).lexically_normal())) return {Status::outside, {}};
  const fs::path root_real = fs::canonical(base, ec);
  if (ec) return {Status::missing, {}};
  const fs::path real = fs::canonical(root_real / relative, ec);
  if (ec) return {Status::missing, {}};
  if (!under(root_real, real)) return {Status::outside, {}};
  if (!fs::is_regular_file(real, ec)) return {Status::not_regular, {}};
  return {Status::found, real};
}

}  // namespace quorvel
