#include "updater/sha256_stream.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

namespace quorvel::updater {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

std::string Sha256::hex_digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_->md, digest.data(), &n) != 1) {
    throw std::runtime_error("SHA-256 final failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0f]);
  }
  return out;
}

std::optional<FileDigest> sha256_file(const std::filesystem::path& path, std::size_t piece_size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 h;
  FileDigest out;
  std::vector<char> buf(piece_size);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = in.gcount();
    if (got > 0) {
      h.update(std::string_view(buf.data(), static_cast<std::size_t>(got)));
      out.size += static_cast<std::uintmax_t>(got);
    }
  }
  if (in.bad()) return std::nullopt;
  out.sha256 = h.hex_digest();
  return out;
}

}  // namespace quorvel::updater
