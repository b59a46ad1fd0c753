// The single-instance rule: a named mutex decides who runs; a later start finds the running
// instance's hidden message window and hands its working directory and arguments over with
// WM_COPYDATA, then ends.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "handover.h"

namespace tavo::win {

inline constexpr DWORD kHandoverSendTimeoutMs = 10000;
inline constexpr int kWindowSearchTries = 40;
inline constexpr DWORD kWindowSearchPauseMs = 25;

class SingleInstance {
 public:
  enum class Role { First, Second };

  // Creates the mutex `<identifier>-sim` with initial ownership; Second when it existed already.
  static std::unique_ptr<SingleInstance> acquire(const std::string& identifier, Role& role,
                                                 std::string& error);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // First instance: the hidden window `<identifier>-siw` of class `<identifier>-sic`, whose
  // procedure passes each hand-over (tag 1543, or the older 1542) to onHandover.
  bool listen(HINSTANCE instance, std::function<void(const InstanceHandover&)> onHandover,
              std::string& error);

  // Second start: looks for the window 40 times, 25 ms apart, lets its process take the
  // foreground and sends the hand-over, blocking up to 10,000 ms. Failures are only reported on
  // stderr: the caller ends with status 0 all the same.
  void handOver(const InstanceHandover& handover) const;

 private:
  SingleInstance() = default;
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HANDLE mutex_ = nullptr;
  std::wstring className_;
  std::wstring title_;
  HINSTANCE instance_ = nullptr;
  HWND window_ = nullptr;
  std::function<void(const InstanceHandover&)> onHandover_;
};

// This process's working directory and its arguments (the program path first), in UTF-8.
InstanceHandover currentHandover();

}  // namespace tavo::win
