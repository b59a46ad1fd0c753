/*
 * Converts text between UTF-8 and UTF-16 through Win32, with one call to measure and a second to
 * fill a string of that length. Both narrowing functions go through convert and differ in the flag
 * that turns a lone surrogate into an error.
 */
#include "text.h"

#include <windows.h>

namespace tavo::win {
namespace {

std::optional<std::string> convert(std::wstring_view utf16, DWORD flags) {
  // Win32 answers zero-length input with 0, its sign of failure, so without this narrowStrict
  // would give nothing for empty text.
  if (utf16.empty()) return std::string();
  int length = WideCharToMultiByte(CP_UTF8, flags, utf16.data(), static_cast<int>(utf16.size()),
                                   nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, flags, utf16.data(), static_cast<int>(utf16.size()), out.data(),
                      length, nullptr, nullptr);
  return out;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
  return out;
}

std::optional<std::string> narrowStrict(std::wstring_view utf16) {
  return convert(utf16, WC_ERR_INVALID_CHARS);
}

std::string narrow(std::wstring_view utf16) { return convert(utf16, 0).value_or(std::string()); }

}  // namespace tavo::win
