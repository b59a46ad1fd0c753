/*
 * Keeps one running process per identifier and passes later starts on to it. acquire() settles the
 * role through a named mutex, so the object it returns must live as long as the process counts as
 * the running one. The first process calls listen(), which opens a message-only window; a second
 * calls handOver(), which finds that window by class and title and sends it one WM_COPYDATA
 * message. procedure() receives it on the thread that called listen(), so that thread has to pump
 * messages.
 */
#include "instance.h"

#include <shellapi.h>

#include "win_text.h"

namespace tavo::win {

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier, Role& role,
                                                        std::string& error) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->className_ = widen(identifier + "-sic");
  self->title_ = widen(identifier + "-siw");
  self->mutex_ = CreateMutexW(nullptr, TRUE, widen(identifier + "-sim").c_str());
  if (!self->mutex_) {
    error = "cannot create the single-instance mutex: " + systemMessage(GetLastError());
    return nullptr;
  }
  // An existing mutex still yields a valid handle, so only the last error tells the two starts
  // apart; it is read before another API call can overwrite it.
  role = GetLastError() == ERROR_ALREADY_EXISTS ? Role::Second : Role::First;
  return self;
}

SingleInstance::~SingleInstance() {
  // Windows refuses to unregister a class that still has a window, so the window goes first.
  if (window_) DestroyWindow(window_);
  if (instance_) UnregisterClassW(className_.c_str(), instance_);
  if (mutex_) {
    ReleaseMutex(mutex_);  // fails harmlessly when this start never owned it
    CloseHandle(mutex_);
  }
}

LRESULT CALLBACK SingleInstance::procedure(HWND window, UINT message, WPARAM wParam,
                                           LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<SingleInstance*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_COPYDATA && self) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (data->dwData == kHandoverTag || data->dwData == kHandoverTagLegacy) {
      // Too large to take: the window is shown all the same, as for any second start.
      if (data->cbData > kHandoverMaxPayload) {
        if (self->onHandover_) self->onHandover_(InstanceHandover{});
        return FALSE;
      }
      std::string_view payload(static_cast<const char*>(data->lpData), data->cbData);
      if (data->cbData == 0) payload = {};
      // The tag goes along with the bytes, so one decoder serves both tags. The return value
      // becomes `result` in the sender's handOver(): TRUE once decoded, FALSE when nothing could
      // be read.
      if (auto handover =
              decodeHandoverPayload(static_cast<std::uint32_t>(data->dwData), payload)) {
        if (self->onHandover_) self->onHandover_(*handover);
        return TRUE;
      }
      return FALSE;
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool SingleInstance::listen(HINSTANCE instance,
                            std::function<void(const InstanceHandover&)> onHandover,
                            std::string& error) {
  // Stored before the window exists, so a message cannot arrive ahead of its handler.
  onHandover_ = std::move(onHandover);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &SingleInstance::procedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = className_.c_str();
  if (!RegisterClassExW(&windowClass)) {
    error = "cannot register the single-instance window class: " + systemMessage(GetLastError());
    return false;
  }
  // Set only after registration succeeded: the destructor takes a non-null instance_ as the sign
  // that there is a class to unregister.
  instance_ = instance;
  window_ = CreateWindowExW(0, className_.c_str(), title_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                            nullptr, instance, this);
  if (!window_) {
    error = "cannot create the single-instance window: " + systemMessage(GetLastError());
    return false;
  }
  return true;
}

void SingleInstance::handOver(const InstanceHandover& handover) const {
  HWND target = nullptr;
  // The first instance owns the mutex before its window exists, so an early second start may have
  // to wait: 40 tries with 25 ms pauses make 1000 ms.
  for (int attempt = 0; attempt < kWindowSearchTries && !target; ++attempt) {
    target = FindWindowExW(HWND_MESSAGE, nullptr, className_.c_str(), title_.c_str());
    if (!target) Sleep(kWindowSearchPauseMs);
  }
  if (!target) {
    errorLine(
        "tavo: an existing instance was detected, but its window was not found within "
        "1000 ms");
    return;
  }
  DWORD process = 0;
  GetWindowThreadProcessId(target, &process);
  // So that the running instance may bring its main window to the foreground.
  if (process) AllowSetForegroundWindow(process);

  std::string payload = encodeHandoverPayload(handover);
  COPYDATASTRUCT data{};
  data.dwData = kHandoverTag;
  data.cbData = static_cast<DWORD>(payload.size());
  data.lpData = payload.data();
  DWORD_PTR result = 0;
  // Cleared so that a stale code is not reported; if the call fails and leaves 0, ERROR_TIMEOUT is
  // reported below.
  SetLastError(0);
  if (!SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                           SMTO_NORMAL | SMTO_ABORTIFHUNG, kHandoverSendTimeoutMs, &result)) {
    DWORD code = GetLastError();
    errorLine("tavo: the arguments were not forwarded to the running instance within 10000 ms: " +
              systemMessage(code ? code : ERROR_TIMEOUT));
  } else if (!result) {
    errorLine("tavo: the running instance did not take the arguments (it was shown all the same)");
  }
}

InstanceHandover currentHandover() {
  InstanceHandover handover;
  // The first call returns the size with the terminating null, the second the length without it:
  // for `C:\data` 8 and then 7, and resize() drops the spare character.
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring folder(size, L'\0');
  DWORD length = size ? GetCurrentDirectoryW(size, folder.data()) : 0;
  folder.resize(length);
  handover.workingDirectory = narrow(folder);
  int count = 0;
  if (LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) handover.arguments.push_back(narrow(arguments[i]));
    LocalFree(arguments);
  }
  return handover;
}

}  // namespace tavo::win
