// The cloud copy: migrate, snapshot, push and pull.
#include <tuple>

#include "crypto.hpp"
#include "error.hpp"
#include "reply.hpp"
#include "repo.hpp"
#include "request.hpp"
#include "rules.hpp"
#include "service.hpp"
#include "text.hpp"

namespace tavo {
namespace json = boost::json;

namespace {

// A record that met the record rule: its id and the two numbers conflict checks use.
struct Record {
  // Counted over the whole uploaded list, refused items included, so a later quota rejection in
  // migrate still points at the item the device sent.
  std::size_t index = 0;  // its place in the request
  std::string id;
  std::int64_t version = 1;
  std::int64_t updated_at = 0;
  // Borrowed from the parsed request, not owned. It is valid only while the handler's `parsed`
  // lives, which is why both handlers keep that local until their write has finished.
  const json::object* body = nullptr;
};

// Call it only on a value that rules::check_record let through: the object and its string `id` are
// taken without a check of their kind. A missing or null version becomes 1 and a missing or null
// updatedAt becomes 0, so such a record loses every comparison with a stored one that has real
// numbers.
Record record_of(const json::value& v, std::size_t index) {
  const json::object& o = v.get_object();
  Record r;
  r.index = index;
  r.id = std::string(o.at("id").get_string());
  auto number = [&](std::string_view key) -> std::optional<std::int64_t> {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return std::nullopt;
    return rules::safe_integer(it->value());
  };
  r.version = number("version").value_or(1);
  r.updated_at = number("updatedAt").value_or(0);
  r.body = &o;
  return r;
}

constexpr rules::Breach over_quota{"QUOTA_EXCEEDED", "云端存储空间已满，请删除一些任务后再同步"};

// Yields members without the braces around them: the caller has already opened the object with its
// own fields and must close it.
std::string rejected_json(const rules::Breach& b) {
  return "\"status\":\"rejected\",\"code\":" + quote(b.code) + ",\"message\":" + quote(b.message);
}

// The stored form when the service must change what the device sent: the same members in
// the same order, with new values for the two numbers.
std::string restamp(const json::object& o, std::optional<std::int64_t> version,
                    std::int64_t updated_at) {
  // Works on a copy because the request's object is only borrowed. A member that exists keeps its
  // place and one that is missing goes to the end: {"id":"a","version":1} restamped with 2 and 7
  // becomes {"id":"a","version":2,"updatedAt":7}.
  json::object copy = o;
  if (version) copy["version"] = *version;
  copy["updatedAt"] = updated_at;
  return json::serialize(copy);
}

}  // namespace

// Merges a device's whole data into the account, the newer updatedAt winning. All checks of the
// body run first, without the database; then one write merges the records and settings that
// passed. Refusals gather in two strings, one for broken rules and one for the quota, because only
// the second depends on what the write finds.
Response Service::migrate(const Request& req) {
  rules::Parsed parsed = parse_body(req.body);
  const json::object& o = as_object(parsed.value, "body");
  // Records that break the record rule are left out and reported; the rest is merged, so one
  // bad record cannot stop a device from signing in.
  std::string rejected;
  auto reject = [&](std::string_view entity, std::size_t index, const rules::Breach& b) {
    if (!rejected.empty()) rejected += ',';
    rejected += "{\"entity\":" + quote(entity) + ",\"index\":" + std::to_string(index) + "," +
                rejected_json(b) + "}";
  };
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
      if (auto b = rules::check_record(item, std::nullopt, parsed.marker, false))
        reject(entity, i, *b);
      else
        up.records.push_back(record_of(item, i));
      ++i;
    }
    uploads.push_back(std::move(up));
  }
  const json::value* settings = member(o, "settings");
  if (!settings || !settings->is_object())
    throw errors::bad_request("body.settings must be an object");
  std::vector<std::tuple<std::size_t, std::string, std::string>> setting_rows;
  std::size_t i = 0;
  for (const auto& kv : settings->get_object()) {
    if (auto b = rules::check_setting(kv.key(), kv.value(), parsed.marker))
      reject("setting", i, *b);
    else
      setting_rows.emplace_back(i, std::string(kv.key()), json::serialize(kv.value()));
    ++i;
  }

  // The token is looked at only after the body's shape, so a malformed body is answered as a bad
  // request whether or not the sender is signed in.
  repo::Account account = signed_in(req);
  std::int64_t cursor = 0;
  std::string over;  // what the account's quota left out, found inside the write
  store_.write("a:" + account.id, [&](Connection& c) {
    // The callback starts from clean results, so running it again would not report the same quota
    // refusals twice. Keep it that way: it must not consume `uploads` or `setting_rows`.
    over.clear();
    repo::Usage usage;
    // From here `seq` and `usage` are running values for the whole request. They are changed only
    // in memory while rows are stored and written back once by set_sequence at the end.
    std::int64_t seq = repo::lock_sequence(c, account.id, &usage);
    // Tests only growth and charges it at once, so later items meet the sum of the earlier ones.
    // With max_records 3 and three stored, a new record (1) is refused, while a replacement (0) is
    // judged by its bytes alone, and one with a negative byte difference passes even when the
    // account is already over its limit.
    auto fits = [&](std::int64_t records, std::int64_t bytes, std::string_view entity,
                    std::size_t index) {
      if ((records > 0 && usage.records + records > config_.max_records) ||
          (bytes > 0 && usage.bytes + bytes > config_.max_stored_bytes)) {
        if (!over.empty()) over += ',';
        over += "{\"entity\":" + quote(entity) + ",\"index\":" + std::to_string(index) + "," +
                rejected_json(over_quota) + "}";
        return false;
      }
      usage.records += records;
      usage.bytes += bytes;
      return true;
    };
    for (const auto& up : uploads) {
      for (const auto& r : up.records) {
        auto stored = repo::find_record(c, account.id, up.entity, r.id);
        repo::StoredRecord next{json::serialize(*r.body), r.version, r.updated_at};
        // A tie keeps the stored copy, so sending the same upload twice changes no record and uses
        // up no numbers.
        if (stored && r.updated_at <= stored->updated_at) continue;  // strictly newer wins
        // Stored version 5 at time 100 against an upload of version 3 at time 200: the upload wins
        // by time but is stored as version 6 at time 201. The sender still holds 3 and 200, so the
        // stored form looks newer to it as well.
        if (stored && stored->version >= r.version) {
          // The winner gets a higher version so version-based conflict checks keep working.
          next = {restamp(*r.body, stored->version + 1, r.updated_at + 1), stored->version + 1,
                  r.updated_at + 1};
        }
        std::int64_t old_size = stored ? static_cast<std::int64_t>(stored->body.size()) : 0;
        if (!fits(stored ? 0 : 1, static_cast<std::int64_t>(next.body.size()) - old_size, up.entity,
                  r.index))
          continue;
        // The number is taken only here, after every way out of the loop body, so skipped and
        // refused records leave no gaps.
        repo::put_record(c, account.id, up.entity, r.id, next, ++seq);
      }
    }
    for (const auto& [index, name, value] : setting_rows) {
      // Settings carry no time or version, so an uploaded value replaces the stored one whenever
      // it fits. They count toward max_records like records do, but take no change number.
      auto old_size = repo::setting_size(c, account.id, name);
      if (!fits(old_size ? 0 : 1, static_cast<std::int64_t>(value.size()) - old_size.value_or(0),
                "setting", index))
        continue;
      repo::put_setting(c, account.id, name, value);
    }
    repo::set_sequence(c, account.id, seq, usage);
    cursor = seq;
  });
  if (!over.empty()) rejected += (rejected.empty() ? "" : ",") + over;
  // Announced only after the write has returned, so a device that pulls on hearing the number
  // finds the rows behind it.
  announce(account.id, cursor);
  return json_reply(200, "{\"ok\":true,\"cursor\":" + std::to_string(cursor) + ",\"rejected\":[" +
                             rejected + "]}");
}

Response Service::snapshot(const Request& req) {
  // `?records=none` answers the settings alone: a device that takes the records page by page
  // through the pull needs only these, and they are small.
  bool broken = false;
  auto records_param = query_param(query_of(req), "records", broken);
  if (broken || (records_param && *records_param != "none"))
    throw errors::bad_request("records must be none");
  const bool with_records = !records_param;
  // The reply holds the whole account: it waits for room in the memory budget like a body.
  repo::Account account = signed_in(req);
  // Only an estimate for the memory budget: the account may change before the real read below,
  // which is why the rows are not taken here.
  repo::Usage usage;
  store_.read_one([&](Connection& c) { usage = repo::usage(c, account.id); });
  // An empty account still asks for one byte. The lease is a local, so the room stays taken until
  // the reply has been built.
  auto lease = budget_.take("account:" + account.id,
                            static_cast<std::uint64_t>(std::max<std::int64_t>(usage.bytes, 1)));
  if (!lease) throw errors::overloaded();
  std::string todos = "[", categories = "[", settings = "{";
  std::int64_t cursor = 0, cutoff = session_cutoff();
  store_.read([&](Connection& c) {
    // The session is checked again inside the read that fetches the rows, and the cursor comes
    // from that same read. Taking it from the earlier signed_in could pair newer records with an
    // older number.
    account = authenticate(c, req, cutoff);
    cursor = account.seq;
    if (with_records)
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

// Applies a device's operations in order and answers each with its own result, in the same order.
// A malformed operation fails the whole request before anything is stored; a broken record, a
// conflict or a full quota costs only its own operation.
Response Service::push(const Request& req) {
  rules::Parsed parsed = parse_body(req.body);
  const json::object& o = as_object(parsed.value, "body");
  const json::value* list = member(o, "operations");
  if (!list || !list->is_array()) throw errors::bad_request("body.operations must be an array");
  struct Op {
    std::string id;
    std::string entity;
    std::optional<rules::Breach> breach;  // set: refused by the record rule, never stored
    Record record;
  };
  // The shape of the whole request is checked before anything is applied; a record that
  // breaks the record rule only refuses its own operation.
  std::vector<Op> ops;
  ops.reserve(list->get_array().size());
  std::size_t i = 0;
  for (const auto& item : list->get_array()) {
    // `i` is already one ahead after this line, hence the `i - 1` given to record_of below.
    std::string where = "operations[" + std::to_string(i++) + "]";
    const json::object& op = as_object(item, where);
    Op next;
    next.id = id_member(op, "id", where);
    if (!parsed.marker.empty() && next.id.find(parsed.marker) != std::string::npos)
      throw errors::bad_request(where + ".id is not well-formed text");
    next.entity = text_member(op, "entity", where);
    if (next.entity != "todo" && next.entity != "category")
      throw errors::bad_request(where + ".entity must be \"todo\" or \"category\"");
    std::string action = text_member(op, "action", where);
    if (action != "create" && action != "update" && action != "delete")
      throw errors::bad_request(where + ".action must be create, update or delete");
    const json::value* payload = member(op, "payload");
    if (!payload) throw errors::bad_request(where + ".payload is missing");
    std::optional<std::string_view> entity_id;
    if (const json::value* e = member(op, "entityId"); e && e->is_string())
      entity_id = e->get_string();
    next.breach = rules::check_record(*payload, entity_id, parsed.marker);
    if (!next.breach) next.record = record_of(*payload, i - 1);
    ops.push_back(std::move(next));
  }

  repo::Account account = signed_in(req);
  std::int64_t now = clock_();
  std::string results;
  // Stays -1 when no record was stored, and then no other device is told anything.
  std::int64_t moved_to = -1;
  if (!ops.empty()) {
    store_.write("a:" + account.id, [&](Connection& c) {
      results.clear();
      repo::Usage usage;
      std::int64_t start = repo::lock_sequence(c, account.id, &usage), seq = start;
      const repo::Usage before = usage;
      for (const auto& op : ops) {
        if (!results.empty()) results += ',';
        results += "{\"opId\":" + quote(op.id) + ",";
        if (op.breach) {
          results += rejected_json(*op.breach) + "}";
          continue;
        }
        results += "\"status\":";
        const Record& r = op.record;
        // The operation id is judged before the version. A device that repeats an applied
        // operation after losing the reply would otherwise see a conflict with its own record,
        // whose stored version now equals the one it sends.
        auto [applied, stored] = repo::find_op_target(c, account.id, op.id, op.entity, r.id);
        if (applied) {
          results += "\"duplicate\"}";
          continue;
        }
        // With version 4 stored, a push of 4 or less is a conflict and 5 goes on. The stored body
        // and version go back so that the device can resolve it.
        if (stored && r.version <= stored->version) {
          // Refused operations are not remembered: pushed again, they are refused again.
          results += "\"conflict\",\"server\":" + stored->body +
                     ",\"version\":" + std::to_string(stored->version) + "}";
          continue;
        }
        repo::StoredRecord next{json::serialize(*r.body), r.version, r.updated_at};
        // Stored time 500 and a push of version 5 at time 300: version 5 is kept and only the time
        // becomes 501.
        if (stored && r.updated_at <= stored->updated_at) {
          // Clock skew: the stored form must look newer than what every device holds.
          next.updated_at = stored->updated_at + 1;
          next.body = restamp(*r.body, std::nullopt, next.updated_at);
        }
        // Only what grows the account meets its quota: edits and deletions that keep or
        // shrink it always go through.
        std::int64_t records = stored ? 0 : 1;
        std::int64_t bytes = static_cast<std::int64_t>(next.body.size()) -
                             (stored ? static_cast<std::int64_t>(stored->body.size()) : 0);
        if ((records > 0 && usage.records + records > config_.max_records) ||
            (bytes > 0 && usage.bytes + bytes > config_.max_stored_bytes)) {
          // rejected_json writes its own status member, so the one already begun for this
          // operation is taken off again; otherwise the reply would hold it twice.
          results.resize(results.size() - std::string_view("\"status\":").size());
          results += rejected_json(over_quota) + "}";
          continue;
        }
        usage.records += records;
        usage.bytes += bytes;
        repo::put_record(c, account.id, op.entity, r.id, next, ++seq);
        // Remembered in the same write as the record, so neither can be stored without the other.
        repo::remember_op(c, account.id, op.id, now);
        results += "\"applied\"}";
      }
      moved_to = seq != start ? seq : -1;
      if (seq != start)
        repo::set_sequence(c, account.id, seq, usage);
      else if (usage.records != before.records || usage.bytes != before.bytes)
        repo::set_usage(c, account.id, usage);
    });
  }
  if (moved_to >= 0) announce(account.id, moved_to);
  return json_reply(200, "{\"results\":[" + results + "]}");
}

// Returns one page of records changed after the cursor, in the order of their change numbers. The
// device repeats the call with the returned cursor while hasMore is true.
Response Service::pull(const Request& req) {
  std::string_view query = query_of(req);
  std::int64_t cursor = cursor_param(query), limit = default_page;
  bool broken = false;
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
  std::int64_t cutoff = session_cutoff();
  store_.read_one([&](Connection& c) {
    // One row beyond the limit is requested to learn whether more exist: with limit 500, a 501st
    // row proves it and is dropped below. No result at all means the session is unknown or ended,
    // which is different from a result without records.
    found = repo::changes_after(c, sha256_hex(token), cutoff, cursor, limit + 1, page_bytes);
  });
  if (!found) throw errors::unauthorized();
  renew(req, found->account);
  bool extra = static_cast<std::int64_t>(found->records.size()) > limit;
  if (extra) found->records.pop_back();
  // Two separate reasons to continue: the extra row exists, or the page stopped early at its byte
  // bound.
  bool more = extra || found->cut;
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
