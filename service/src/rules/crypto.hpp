#pragma once
// Secrets: random values from OpenSSL's CSPRNG and SHA-256 digests.
#include <string>
#include <string_view>

namespace tavo {

std::string random_bytes(std::size_t n);
std::string to_hex(std::string_view bytes);
std::string sha256_hex(std::string_view data);
std::string base64(std::string_view bytes);
std::string random_token();  // 256 bits, URL-safe base64 without padding
std::string random_code();   // six decimal digits, uniform
std::string uuid_v4();
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace tavo
