// Streaming SHA-256 over OpenSSL's EVP interface, for the update package's
// checks: feed the bytes piece by piece as they arrive, then take the digest
// as lower-case hexadecimal text (the form of cloud::sha256_hex).
//
// Threads: one object per thread. Errors: a failure of the crypto library
// (it has none for SHA-256 in practice) throws std::runtime_error.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/sha256.h"

namespace quorvel::updater {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far, 64 lower-case hexadecimal digits.
  // The object is spent afterwards.
  std::string hex_digest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of one text in one go.
using cloud::sha256_hex;

// The digest and size of a file read in pieces of piece_size bytes; nothing
// when it cannot be opened or read.
struct FileDigest {
  std::string sha256;
  std::uintmax_t size = 0;
};
std::optional<FileDigest> sha256_file(const std::filesystem::path& path, std::size_t piece_size = 1 << 20);

}  // namespace quorvel::updater
