/*
 * Checks who may call the host and where it may write. refuseCall weighs the window label, the
 * page's URI and the command name against a PermissionSet, and originOf supplies the normalized
 * scheme, host and port by which pages are told apart. WriteScope is separate from both: it starts
 * empty and admits a path only after that path was added.
 */
#include "permissions.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

// Window label, origin and command names, in that order. The origin is written in the form
// originOf returns, lower case and without a trailing slash.
const PermissionSet kGrant{"main",
                           "tavo://localhost",
                           {"joinPath", "writeTextToFile", "setKeepOnTop", "storeSessionToken"}};

struct CallCase {
  const char* name;
  const char* window;
  const char* uri;
  const char* command;
  bool allowed;
};

class PermissionCheck : public testing::TestWithParam<CallCase> {};

// The window, the origin and the command must all match; the refused cases break one of them at a
// time.
TEST_P(PermissionCheck, GrantsOnlyTheMainWindowsOwnPage) {
  const auto& c = GetParam();
  // An empty result means the call may go on; otherwise it holds the message for the caller.
  auto refusal = refuseCall(kGrant, c.window, c.uri, c.command);
  EXPECT_EQ(!refusal.has_value(), c.allowed);
  if (refusal) {
    // The message must name the command. For the empty name this holds for any message, since
    // searching for "" succeeds at position 0.
    EXPECT_NE(refusal->find(c.command), std::string::npos) << *refusal;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionCheck,
    testing::Values(
        CallCase{"listed", "main", "tavo://localhost/", "joinPath", true},
        CallCase{"listed_deep_path", "main", "tavo://localhost/a/b?x#y", "writeTextToFile", true},
        CallCase{"host_case_insensitive", "main", "TAVO://LocalHost/", "setKeepOnTop", true},
        CallCase{"token", "main", "tavo://localhost/", "storeSessionToken", true},
        CallCase{"read_file", "main", "tavo://localhost/", "readTextFile", false},
        CallCase{"open_dialog", "main", "tavo://localhost/", "open", false},
        CallCase{"message_box", "main", "tavo://localhost/", "message", false},
        CallCase{"hide_window", "main", "tavo://localhost/", "hide", false},
        CallCase{"exit", "main", "tavo://localhost/", "exit", false},
        CallCase{"empty_command", "main", "tavo://localhost/", "", false},
        CallCase{"case_matters", "main", "tavo://localhost/", "JoinPath", false},
        CallCase{"other_window", "settings", "tavo://localhost/", "joinPath", false},
        CallCase{"web_origin", "main", "https://example.com/", "joinPath", false},
        CallCase{"lookalike_host", "main", "tavo://localhost.evil/", "joinPath", false},
        CallCase{"other_port", "main", "tavo://localhost:8080/", "joinPath", false},
        CallCase{"data_url", "main", "data:text/html,x", "joinPath", false},
        CallCase{"about_blank", "main", "about:blank", "joinPath", false},
        CallCase{"no_page", "main", "", "joinPath", false},
        CallCase{"userinfo_is_not_the_host", "main", "tavo://localhost@evil/", "joinPath", false},
        CallCase{"userinfo_before_our_host", "main", "tavo://x@localhost/", "joinPath", true},
        CallCase{"escaped_host", "main", "tavo://local%68ost/", "joinPath", true},
        CallCase{"no_authority", "main", "tavo:localhost/", "joinPath", false},
        CallCase{"bad_port", "main", "tavo://localhost:x/", "joinPath", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty origin means that the URI has none.
struct OriginCase {
  const char* uri;
  const char* origin;
};

class Origin : public testing::TestWithParam<OriginCase> {};

TEST_P(Origin, OfAUri) { EXPECT_EQ(originOf(GetParam().uri), GetParam().origin); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Origin,
    testing::Values(OriginCase{"tavo://localhost/index.html", "tavo://localhost"},
                    OriginCase{"HTTPS://Example.COM:0443/x?y#z", "https://example.com:443"},
                    OriginCase{"http://[::1]:8787/api", "http://::1:8787"},
                    OriginCase{"http://user:pw@host:1/", "http://host:1"},
                    OriginCase{"tavo://localhost?x", "tavo://localhost"},
                    OriginCase{"tavo://localhost#x", "tavo://localhost"},
                    OriginCase{"blob:tavo://localhost/1", ""}, OriginCase{"file:///etc", ""},
                    OriginCase{"1abc://host/", ""}, OriginCase{"://host/", ""},
                    OriginCase{"tavo://localhost:/", "tavo://localhost"},
                    OriginCase{"http://[::1]x/", ""}, OriginCase{"http://a:1:2/", ""}));

// Paths are matched as text. "/home/u/./b.json" names the same file as the allowed path but is
// refused, so a caller must pass the path exactly as it was added.
TEST(WriteScope, AllowsExactlyTheChosenPaths) {
  WriteScope scope;
  EXPECT_FALSE(scope.allows("/home/u/b.json"));
  scope.allow("/home/u/b.json");
  EXPECT_TRUE(scope.allows("/home/u/b.json"));
  EXPECT_FALSE(scope.allows("/home/u/./b.json"));
  EXPECT_FALSE(scope.allows("/home/u/.bashrc"));
}

}  // namespace
}  // namespace tavo
