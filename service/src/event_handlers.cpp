// Change events: a device's stream of the account's change numbers.
#include "error.hpp"
#include "repo.hpp"
#include "request.hpp"
#include "service.hpp"

namespace tavo {

// Called after the commit. Other instances hear of it through the database (set_sequence).
void Service::announce(const std::string& account_id, std::int64_t seq) {
  if (events_) events_->publish(account_id, seq);
}

Response Service::events(const Request& req) {
  std::int64_t known = cursor_param(query_of(req));
  if (!events_) throw errors::unavailable();
  repo::Account account = signed_in(req);
  EventHub::Refusal why = EventHub::Refusal::none;
  auto subscription = events_->subscribe(account.id, why);
  if (why == EventHub::Refusal::account_full) throw errors::too_many_streams();
  if (!subscription) throw errors::streams_full();
  // Read after subscribing: a change committed in between is published to the subscription.
  std::optional<std::int64_t> current;
  store_.read_one([&](Connection& c) { current = repo::account_seq(c, account.id); });
  if (!current) throw errors::unauthorized();
  Response res;
  res.stream = std::make_shared<StreamStart>(
      StreamStart{std::move(subscription), known, *current, config_.heartbeat_ms});
  return res;
}

}  // namespace tavo
