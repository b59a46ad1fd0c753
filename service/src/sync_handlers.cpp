// The cloud copy: migrate, snapshot, push and pull.
#include "crypto.hpp"
#include "error.hpp"
#include "reply.hpp"
#include "repo.hpp"
#include "request.hpp"
#include "service.hpp"
#include "text.hpp"

namespace tavo {
namespace json = boost::json;

namespace {

// A record as a device sends it: an object with a string id and integer version and
// updatedAt when present. Everything else is kept as sent, unchecked.
struct Record {
  std::string id;
  std::int64_t version = 1;
  std::int64_t updated_at = 0;
  const json::object* body = nullptr;
};

Record check_record(const json::value& v, const std::string& where) {
  const json::object& o = as_object(v, where);
  Record r;
  r.id = id_member(o, "id", where);
  r.version = int_member(o, "version", where).value_or(1);
  r.updated_at = int_member(o, "updatedAt", where).value_or(0);
  r.body = &o;
  return r;
}

std::string serialize_record(const json::object& o, const std::string& where) {
  std::string s = json::serialize(o);
  if (s.size() > Service::max_record_bytes)
    throw errors::record_too_large(where + " is larger than 1 MiB");
  return s;
}

// The stored form when the service must change what the device sent: the same members in
// the same order, with new values for the two numbers.
std::string restamp(const json::object& o, std::optional<std::int64_t> version,
                    std::int64_t updated_at) {
  json::object copy = o;
  if (version) copy["version"] = *version;
  copy["updatedAt"] = updated_at;
  return json::serialize(copy);
}

}  // namespace

Response Service::migrate(const Request& req) {
  json::value v = parse_body(req.body);
  const json::object& o = as_object(v, "body");
  struct Upload {
    std::string entity;
    std::vector<Record> records;
  };
  std::vector<Upload> uploads;
  for (auto [key, entity] : {std::pair{"todos", "todo"}, std::pair{"categories", "category"}}) {
    const json::value* list = member(o, key);
    if (!list || !list->is_array())
      throw errors::bad_request(std::string("body.") + key + " must be an array");
    Upload up{entity, {}};
    std::size_t i = 0;
    for (const auto& item : list->get_array()) {
      std::string where = std::string(key) + "[" + std::to_string(i++) + "]";
      up.records.push_back(check_record(item, where));
      serialize_record(*up.records.back().body, where);
    }
    uploads.push_back(std::move(up));
  }
  const json::value* settings = member(o, "settings");
  if (!settings || !settings->is_object())
    throw errors::bad_request("body.settings must be an object");
  std::vector<std::pair<std::string, std::string>> setting_rows;
  for (const auto& kv : settings->get_object()) {
    std::string name(kv.key());
    if (name.empty() || name.size() > max_id_bytes)
      throw errors::bad_request("a setting name must be 1 to 256 bytes");
    for (unsigned char ch : name)
      if (ch < 0x20 || ch == 0x7F)
        throw errors::bad_request("a setting name contains a control character");
    std::string value = json::serialize(kv.value());
    if (value.size() > max_record_bytes)
      throw errors::record_too_large("setting " + name + " is larger than 1 MiB");
    setting_rows.emplace_back(std::move(name), std::move(value));
  }

  repo::Account account;
  store_.read_one([&](Connection& c) { account = authenticate(c, req); });
  std::int64_t cursor = 0;
  store_.write("a:" + account.id, [&](Connection& c) {
    std::int64_t seq = repo::lock_sequence(c, account.id);
    for (const auto& up : uploads) {
      for (const auto& r : up.records) {
        auto stored = repo::find_record(c, account.id, up.entity, r.id);
        if (!stored) {
          repo::put_record(c, account.id, up.entity, r.id,
                           {json::serialize(*r.body), r.version, r.updated_at}, ++seq);
        } else if (r.updated_at > stored->updated_at) {
          // Strictly newer wins; when the stored version is not below the upload's, the
          // winner gets a higher version so version-based conflict checks keep working.
          if (stored->version >= r.version) {
            repo::put_record(c, account.id, up.entity, r.id,
                             {restamp(*r.body, stored->version + 1, r.updated_at + 1),
                              stored->version + 1, r.updated_at + 1},
                             ++seq);
          } else {
            repo::put_record(c, account.id, up.entity, r.id,
                             {json::serialize(*r.body), r.version, r.updated_at}, ++seq);
          }
        }
      }
    }
    for (const auto& [name, value] : setting_rows) repo::put_setting(c, account.id, name, value);
    repo::set_sequence(c, account.id, seq);
    cursor = seq;
  });
  return json_reply(json::object{{"ok", true}, {"cursor", cursor}});
}

Response Service::snapshot(const Request& req) {
  std::string todos = "[", categories = "[", settings = "{";
  std::int64_t cursor = 0;
  store_.read([&](Connection& c) {
    repo::Account account = authenticate(c, req);
    cursor = account.seq;
    for (const auto& row : repo::all_records(c, account.id)) {
      std::string& list = row.text(0) == "todo" ? todos : categories;
      if (list.size() > 1) list += ',';
      list += row.text(1);
    }
    for (const auto& row : repo::all_settings(c, account.id)) {
      if (settings.size() > 1) settings += ',';
      settings += quote(row.text(0));
      settings += ':';
      settings += row.text(1);
    }
  });
  return json_reply(200, "{\"todos\":" + todos + "],\"categories\":" + categories +
                             "],\"settings\":" + settings +
                             "},\"cursor\":" + std::to_string(cursor) + "}");
}

Response Service::push(const Request& req) {
  json::value v = parse_body(req.body);
  const json::object& o = as_object(v, "body");
  const json::value* list = member(o, "operations");
  if (!list || !list->is_array()) throw errors::bad_request("body.operations must be an array");
  struct Op {
    std::string id;
    std::string entity;
    Record record;
  };
  // The whole request is checked before anything is applied.
  std::vector<Op> ops;
  ops.reserve(list->get_array().size());
  std::size_t i = 0;
  for (const auto& item : list->get_array()) {
    std::string where = "operations[" + std::to_string(i++) + "]";
    const json::object& op = as_object(item, where);
    Op parsed;
    parsed.id = id_member(op, "id", where);
    parsed.entity = text_member(op, "entity", where);
    if (parsed.entity != "todo" && parsed.entity != "category")
      throw errors::bad_request(where + ".entity must be \"todo\" or \"category\"");
    std::string entity_id = id_member(op, "entityId", where);
    std::string action = text_member(op, "action", where);
    if (action != "create" && action != "update" && action != "delete")
      throw errors::bad_request(where + ".action must be create, update or delete");
    const json::value* payload = member(op, "payload");
    if (!payload) throw errors::bad_request(where + ".payload is missing");
    parsed.record = check_record(*payload, where + ".payload");
    if (parsed.record.id != entity_id)
      throw errors::bad_request(where + ".payload.id differs from entityId");
    serialize_record(*parsed.record.body, where + ".payload");
    ops.push_back(std::move(parsed));
  }

  repo::Account account;
  store_.read_one([&](Connection& c) { account = authenticate(c, req); });
  std::string results;
  if (!ops.empty()) {
    store_.write("a:" + account.id, [&](Connection& c) {
      results.clear();
      std::int64_t start = repo::lock_sequence(c, account.id), seq = start;
      for (const auto& op : ops) {
        if (!results.empty()) results += ',';
        results += "{\"opId\":" + quote(op.id) + ",\"status\":";
        const Record& r = op.record;
        auto [applied, stored] = repo::find_op_target(c, account.id, op.id, op.entity, r.id);
        if (applied) {
          results += "\"duplicate\"}";
          continue;
        }
        if (stored && r.version <= stored->version) {
          // Refused operations are not remembered: pushed again, they are refused again.
          results += "\"conflict\",\"server\":" + stored->body +
                     ",\"version\":" + std::to_string(stored->version) + "}";
          continue;
        }
        repo::StoredRecord next{json::serialize(*r.body), r.version, r.updated_at};
        if (stored && r.updated_at <= stored->updated_at) {
          // Clock skew: the stored form must look newer than what every device holds.
          next.updated_at = stored->updated_at + 1;
          next.body = restamp(*r.body, std::nullopt, next.updated_at);
        }
        repo::put_record(c, account.id, op.entity, r.id, next, ++seq);
        repo::remember_op(c, account.id, op.id);
        results += "\"applied\"}";
      }
      if (seq != start) repo::set_sequence(c, account.id, seq);
    });
  }
  return json_reply(200, "{\"results\":[" + results + "]}");
}

Response Service::pull(const Request& req) {
  std::string_view target = req.target;
  auto qmark = target.find('?');
  std::string_view query =
      qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);
  bool broken = false;
  std::int64_t cursor = 0, limit = default_page;
  if (auto raw = query_param(query, "cursor", broken)) {
    auto parsed = parse_cursor(*raw);
    if (!parsed) throw errors::bad_request("cursor must be a non-negative integer");
    cursor = *parsed;
  }
  if (broken) throw errors::bad_request("cursor must be a non-negative integer");
  if (auto raw = query_param(query, "limit", broken)) {
    auto parsed = parse_cursor(*raw);
    if (!parsed || *parsed < 1 || *parsed > 1000)
      throw errors::bad_request("limit must be 1 to 1000");
    limit = *parsed;
  }
  if (broken) throw errors::bad_request("limit must be 1 to 1000");

  std::string token = bearer_token(req.authorization);
  if (token.empty()) throw errors::unauthorized();
  std::optional<repo::Changes> found;
  store_.read_one(
      [&](Connection& c) { found = repo::changes_after(c, sha256_hex(token), cursor, limit + 1); });
  if (!found) throw errors::unauthorized();
  bool more = static_cast<std::int64_t>(found->records.size()) > limit;
  if (more) found->records.pop_back();
  std::string changes;
  for (const auto& ch : found->records) {
    if (!changes.empty()) changes += ',';
    changes += "{\"entity\":" + quote(ch.entity) + ",\"payload\":" + ch.body + "}";
  }
  // A cursor beyond the account's number (data restored from an older backup) comes back as
  // that number, so the device starts over from there.
  std::int64_t next =
      found->records.empty() ? std::min(cursor, found->account.seq) : found->records.back().seq;
  return json_reply(200, "{\"changes\":[" + changes + "],\"cursor\":" + std::to_string(next) +
                             ",\"hasMore\":" + (more ? "true" : "false") + "}");
}

}  // namespace tavo
