// The small JSON files beside these tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace quorvel::documents::test {

// Resolves the name against the directory in QUORVEL_DOCUMENT_FIXTURES and returns the bytes
// unchanged, since binary mode keeps line ends intact for exact comparisons; a file that cannot be
// opened throws.
inline std::string fixture_text(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(QUORVEL_DOCUMENT_FIXTURES) / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quorvel::documents::test
