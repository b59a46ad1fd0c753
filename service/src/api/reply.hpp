#pragma once
// Replies built in one place: JSON success bodies and the `{error, code[, detail]}` body of
// every failure.
#include <boost/json.hpp>
#include <string>

#include "error.hpp"
#include "service.hpp"

namespace tavo {

Response json_reply(int status, std::string body);
Response json_reply(const boost::json::object& o);
Response error_reply(const ApiError& e);

}  // namespace tavo
