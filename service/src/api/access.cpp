// Who may ask: CORS origins and the per-client request rates (the API's and the page's).
#include <algorithm>

#include "error.hpp"
#include "page.hpp"
#include "service.hpp"

namespace tavo {

bool Service::origin_allowed(const std::string& origin) const {
  if (origin == "tavo://localhost") return true;
  return std::find(config_.allow_origins.begin(), config_.allow_origins.end(), origin) !=
         config_.allow_origins.end();
}

void Service::check_host(const Request& req) const {
  if (!own_names_.accepts(req.host)) throw ApiError(errors::unknown_host);
}

bool Service::own_page(const Request& req) const {
  // The Host was checked first (check_host): it is one of our own names.
  if (!config_.page || req.host.empty()) return false;
  std::string_view origin = req.origin;
  for (std::string_view scheme : {"http://", "https://"})
    if (origin.rfind(scheme, 0) == 0) return origin.substr(scheme.size()) == req.host;
  return false;
}

void Service::add_cors(Response& res, const std::string& origin) const {
  // One Vary field: a page file already varies by its encoding.
  auto vary = std::find_if(res.headers.begin(), res.headers.end(),
                           [](const auto& kv) { return kv.first == "Vary"; });
  if (vary != res.headers.end())
    vary->second += ", Origin";
  else
    res.headers.emplace_back("Vary", "Origin");
  if (!origin.empty() && origin_allowed(origin))
    res.headers.emplace_back("Access-Control-Allow-Origin", origin);
}

void Service::check_rate(const std::string& client) {
  take_token(client, config_.rate_limit, buckets_);
}

void Service::take_token(const std::string& client, double rate,
                         std::unordered_map<std::string, Bucket>& buckets_) {
  if (rate <= 0) return;
  std::int64_t now = clock_();
  double capacity = rate * 10;
  std::lock_guard lock(rate_mu_);
  if (buckets_.size() > 50000) {
    // Forget clients whose bucket has refilled; they look the same as new ones.
    std::erase_if(buckets_, [&](const auto& kv) {
      return kv.second.tokens + (now - kv.second.at) * rate / 1000.0 >= capacity;
    });
  }
  auto [it, fresh] = buckets_.try_emplace(client, Bucket{capacity, now});
  Bucket& b = it->second;
  if (!fresh) {
    b.tokens = std::min(capacity, b.tokens + static_cast<double>(now - b.at) * rate / 1000.0);
    b.at = now;
  }
  if (b.tokens < 1) throw ApiError(errors::rate_limited);
  b.tokens -= 1;
}

Response Service::page(const Request& req, std::string_view path) {
  if (req.method != "GET" && req.method != "HEAD") {
    throw ApiError(errors::method_not_allowed, "GET, HEAD");
  }
  take_token(req.client, config_.page_rate_limit, page_buckets_);
  return page_reply(req, path, config_.page_connect_src);
}

}  // namespace tavo
