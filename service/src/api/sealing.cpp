/*
 * Decides whether a request, and the values it carries, fit the account's encryption state.
 * sealing_for runs first, pairing the e2e flag with the slot it reads; the checks and vault_member
 * then work from that Sealing alone.
 */
#include "sealing.hpp"

#include "envelope.hpp"
#include "request.hpp"
#include "text.hpp"

namespace tavo {

bool e2e_aware(const Request& req) {
  bool broken = false;
  auto v = query_param(query_of(req), "e2e", broken);
  // A malformed query or another value, such as e2e=true, counts as not aware.
  return !broken && v && *v == "1";
}

Sealing sealing_for(Connection& c, const Request& req, const std::string& account_id) {
  Sealing s{e2e_aware(req), vault::find(c, account_id)};
  if (s.slot && !s.aware) throw ApiError(errors::encryption_required);
  return s;
}

const Rejection* check_sealing(const Sealing& s, const boost::json::value& record) {
  bool sealed = rules::looks_sealed(record);
  if (!s.slot) return sealed ? &errors::not_encrypted : nullptr;
  if (!sealed) throw ApiError(errors::encryption_required, "a record is not sealed");
  // The result points at the shared errors constants, not into b, which is gone after this
  // statement.
  if (auto b = rules::check_envelope(record, s.slot->key_id))
    return b->code == errors::wrong_key.code ? &errors::wrong_key : &errors::invalid_envelope;
  return nullptr;
}

const Rejection* check_sealed_setting(const Sealing& s, const boost::json::value& value) {
  // The key's presence decides, not its value: {"sealed":null} is rejected as not_encrypted
  // without a slot, and goes to check_sealed_value with one.
  bool sealed = value.is_object() && value.get_object().contains("sealed");
  if (!s.slot) return sealed ? &errors::not_encrypted : nullptr;
  if (!sealed) throw ApiError(errors::encryption_required, "a setting is not sealed");
  if (auto b = rules::check_sealed_value(value, s.slot->key_id))
    return b->code == errors::wrong_key.code ? &errors::wrong_key : &errors::invalid_envelope;
  return nullptr;
}

std::string vault_json(const std::optional<vault::Slot>& slot) {
  if (!slot) return "null";
  return "{\"keyId\":" + quote(slot->key_id) + ",\"revision\":" + std::to_string(slot->revision) +
         ",\"since\":" + std::to_string(slot->since) +
         ",\"sealed\":" + (slot->sealed_at > 0 ? "true" : "false") + "}";
}

std::string vault_member(const Sealing& s) {
  // The leading comma needs a member before it; an aware request without a slot gets
  // ,"vault":null.
  return s.aware ? ",\"vault\":" + vault_json(s.slot) : std::string();
}

}  // namespace tavo
