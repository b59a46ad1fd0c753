/*
 * Turns Windows error codes into one-line text and writes lines straight to the process's standard
 * error handle, with no state kept between calls.
 */
#include "win_text.h"

namespace tavo::win {

std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, hence LocalFree below; no arguments are passed, so inserts
  // such as %1 must stay unexpanded.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  // In English, code 5 gives "Access is denied.\r\n", which ends up as "Access is denied (5)".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  std::string out = narrow(text);
  // A code without a system text yields just the number, as "(5)".
  return (out.empty() ? "" : out + " ") + "(" + std::to_string(code) + ")";
}

void errorLine(std::string_view text) {
  // WriteFile rather than stdio: a GUI program's C runtime may have no stderr stream bound.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  // The handle is null when the process has no standard error; the line is then silently dropped.
  if (!err || err == INVALID_HANDLE_VALUE) return;
  std::string line(text);
  line += '\n';
  DWORD written = 0;
  WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace tavo::win
