#pragma once
// The page served beside the API: the files of the page build, embedded at build time and
// answered from that table alone (no request path ever reaches the file system).
#include <string>
#include <string_view>

#include "service.hpp"

namespace tavo {

// Whether a request path belongs to the API ("/api" and below) rather than to the page.
bool is_api_path(std::string_view path);

// The reply for a GET or HEAD of `path` (without the query): the file, or index.html for a
// path the table does not hold (client routes), with its caching and security headers.
// `extra_connect` is an origin added to the policy's connect-src (may be empty).
Response page_reply(const Request& req, std::string_view path, const std::string& extra_connect);

// The policy the page is served with: the build's, with connect-src narrowed to this origin
// and `extra_connect`.
std::string page_policy(const std::string& extra_connect);

// The encoding chosen for an Accept-Encoding header: "br", "gzip" or "" (as is).
std::string_view choose_encoding(std::string_view accept_encoding);

}  // namespace tavo
