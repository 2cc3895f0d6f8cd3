/*
 * Hashes the input in one OpenSSL call, then turns the binary digest into text through a lookup
 * table.
 */
#include "cloud/sha256.h"

#include <openssl/evp.h>

namespace quorvel::cloud {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    // The high nibble goes first: byte 0x3f gives '3', then 'f'.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace quorvel::cloud
