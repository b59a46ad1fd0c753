// The sync service address a packager or user hands the desktop app at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

inline constexpr std::string_view kSyncAddressFlag = "--sync-url";
inline constexpr std::string_view kSyncAddressVariable = "TAVO_SYNC_URL";

struct SyncAddressChoice {
  std::optional<std::string> address;  // the address to hand the page, if any
  std::string refusal;                 // why the given one was not taken; empty when it was
};

// The address from `--sync-url URL` or `--sync-url=URL` (the last one given), else from the
// environment value. It must be an http(s) URL of printable ASCII without quotes, backslashes
// or angle brackets (it is written into a page script); plain http only to a loopback host,
// since the sign-in token travels to it.
SyncAddressChoice chooseSyncAddress(const std::vector<std::string>& arguments,
                                    std::optional<std::string_view> environment);

// Whether `host` (as in a URL's authority, without the port; IPv6 in brackets) is this machine:
// the literal addresses 127.0.0.0/8 and ::1, and the name localhost. Other names, *.localhost
// included, go to the system resolver, which may send them elsewhere.
bool isLoopbackHost(std::string_view host);

// Why `address` may not be used, or empty when it may.
std::string syncAddressProblem(std::string_view address);

}  // namespace tavo
