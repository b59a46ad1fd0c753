#pragma once
// What an encrypted account asks of the sync requests: a page that can read envelopes says so
// (`e2e=1`); on an encrypted account every record and setting must be an envelope, under the
// account's key id. Read inside the request's own transaction, so a slot made meanwhile counts.
#include <boost/json.hpp>
#include <optional>
#include <string>

#include "db.hpp"
#include "error.hpp"
#include "service.hpp"
#include "vault.hpp"

namespace tavo {

struct Sealing {
  bool aware = false;  // the request carries e2e=1
  std::optional<vault::Slot> slot;
  // Whether the account is being sealed (plaintext rows still left).
  bool sealing() const { return slot && slot->sealed_at == 0 && slot->plaintext > 0; }
};

// The request's query says e2e=1.
bool e2e_aware(const Request& req);
// The account's slot; 409 ENCRYPTION_REQUIRED when it has one and the request is not aware.
Sealing sealing_for(Connection& c, const Request& req, const std::string& account_id);
// A record that passed the record rule: nullptr when it may be stored, else its rejection.
// Plaintext on an encrypted account fails the whole request (409 ENCRYPTION_REQUIRED).
const Rejection* check_sealing(const Sealing& s, const boost::json::value& record);
const Rejection* check_sealed_setting(const Sealing& s, const boost::json::value& value);
// The reply's `,"vault":...` member for an aware request; empty otherwise.
std::string vault_member(const Sealing& s);
// The slot as replies show it: key id, revision, since, sealed (never a wrap).
std::string vault_json(const std::optional<vault::Slot>& slot);

}  // namespace tavo
