#pragma once
// The API's routes. Each handlers file keeps its endpoints' rows beside their handlers and
// hands them out below; Service::routes joins the files' rows into the one table that routing,
// metrics labels, the fuzzer and the tests read. An endpoint is its handler, its row, and its
// line in docs/api.md, which a unit test holds to the table.
#include <span>
#include <string_view>

#include "service.hpp"

namespace tavo {

struct Route {
  std::string_view path;
  std::string_view method;
  Response (*handler)(Service& service, const Request& req);
  bool signed_in;  // needs a valid bearer token, checked from the header before the body
};

// The rows of each handlers file, joined in this order after service.cpp's own.
std::span<const Route> auth_routes();   // auth_handlers.cpp
std::span<const Route> sync_routes();   // sync_handlers.cpp
std::span<const Route> event_routes();  // event_handlers.cpp
std::span<const Route> vault_routes();  // vault_handlers.cpp

}  // namespace tavo
