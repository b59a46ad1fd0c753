/*
 * Draws random secrets from OpenSSL, hashes, and writes bytes as text. Tokens, codes and UUIDs all
 * start from random_bytes, which throws when the source fails, so none is built from unfilled
 * bytes. No state is kept between calls.
 */
#include "crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace tavo {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("the system's random source failed");
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, which the resize drops. 32
  // bytes give 4 * 11 = 44 characters in a buffer of 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string random_token() {
  std::string b = base64(random_bytes(32));
  std::string out;
  for (char c : b) {
    if (c == '+')
      out += '-';
    else if (c == '/')
      out += '_';
    else if (c != '=')
      out += c;
  }
  return out;
}

std::string random_code() {
  // Rejection sampling keeps every code equally likely.
  for (;;) {
    std::string b = random_bytes(4);
    std::uint32_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    constexpr std::uint32_t limit = 4294000000u;  // a multiple of 1,000,000
    // 2^32 is 4294967296, so without this the codes up to 967295 would each have 4295 values
    // behind them and the rest 4294.
    if (v >= limit) continue;
    std::string code = std::to_string(v % 1000000);
    // 4000042 leaves 42, which is padded to "000042".
    return std::string(6 - code.size(), '0') + code;
  }
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // The version, 4, fills the high half of byte 6; the variant bits 10 top byte 8, whose first hex
  // digit is then 8, 9, a or b.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // Unequal lengths answer at once; for equal ones the time does not depend on where the bytes
  // differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavo
