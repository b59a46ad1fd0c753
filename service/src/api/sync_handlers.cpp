// The cloud copy: migrate, snapshot, push and pull.
#include <tuple>
#include <unordered_map>

#include "crypto.hpp"
#include "envelope.hpp"
#include "error.hpp"
#include "metrics.hpp"
#include "reply.hpp"
#include "repo.hpp"
#include "request.hpp"
#include "routes.hpp"
#include "rules.hpp"
#include "sealing.hpp"
#include "service.hpp"
#include "text.hpp"
#include "vault.hpp"

namespace tavo {
namespace json = boost::json;

namespace {

// A record that met the record rule: its id and the two numbers conflict checks use.
struct Record {
  std::size_t index = 0;  // its place in the request
  std::string id;
  std::int64_t version = 1;
  std::int64_t updated_at = 0;
  const json::object* body = nullptr;
  const json::value* value = nullptr;  // the same, as the value it is
};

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
  r.value = &v;
  return r;
}

std::string rejected_json(const Rejection& b) {
  return "\"status\":\"rejected\",\"code\":" + quote(b.code) + ",\"message\":" + quote(b.message);
}

// A tombstone is a record with `deletedAt` set. It keeps the whole record (a task can be
// restored, and every device must learn of the deletion), so it counts by its bytes; it does
// not count as a record, so deleting tasks makes room under the record quota.
bool is_tombstone(const json::object& o) {
  auto it = o.find("deletedAt");
  return it != o.end() && !it->value().is_null();
}

// A deletion may grow a record by this much over the byte quota: the tombstone differs from the
// live record only in `deletedAt`, `updatedAt` and `version`, and deleting must stay possible on
// a full account. Each live record can be deleted once, so the overshoot is bounded.
constexpr std::int64_t deletion_slack = 64;

// Migrate's rejected list names this many entries; the rest are only counted, so a body of
// millions of bad entries cannot make a reply many times its own size.
constexpr std::size_t rejected_listed = 100;

class Rejections {
 public:
  void add(std::string_view entity, std::size_t index, const Rejection& b) {
    if (count_++ >= rejected_listed) return;
    listed_.push_back("{\"entity\":" + quote(entity) + ",\"index\":" + std::to_string(index) + "," +
                      rejected_json(b) + "}");
  }
  // Appends `other`'s entries while there is room, and counts all of them.
  void merge(const Rejections& other) {
    for (const auto& entry : other.listed_)
      if (listed_.size() < rejected_listed) listed_.push_back(entry);
    count_ += other.count_;
  }
  std::string json() const {
    std::string out = "\"rejected\":[";
    for (std::size_t i = 0; i < listed_.size(); ++i) {
      if (i) out += ',';
      out += listed_[i];
    }
    return out + "],\"moreRejected\":" + std::to_string(count_ - listed_.size());
  }
  void clear() {
    listed_.clear();
    count_ = 0;
  }

 private:
  std::vector<std::string> listed_;
  std::size_t count_ = 0;
};

// The stored form when the service must change what the device sent: the same members in
// the same order, with new values for the two numbers.
std::string restamp(const json::object& o, std::optional<std::int64_t> version,
                    std::int64_t updated_at) {
  json::object copy = o;
  if (version) copy["version"] = *version;
  copy["updatedAt"] = updated_at;
  return json::serialize(copy);
}

// Every reply that hands over the account's cursor names the data's generation with it: a
// device that sees a new one (the data was restored from a backup) merges what it holds back.
std::string generation_member(const Store& store) {
  return "\"generation\":" + quote(store.generation());
}

Response migrate(Service& service, const Request& req) {
  rules::Parsed parsed = parse_body(req.body, req.lease);
  const json::object& o = as_object(parsed.value, "body");
  // Records that break the record rule are left out and reported; the rest is merged, so one
  // bad record cannot stop a device from signing in.
  Rejections rejected;
  auto reject = [&](std::string_view entity, std::size_t index, const Rejection& b) {
    rejected.add(entity, index, b);
  };
  struct Upload {
    std::string entity;
    std::vector<Record> records;
  };
  std::vector<Upload> uploads;
  for (auto [key, entity] : {std::pair{"todos", "todo"}, std::pair{"categories", "category"}}) {
    const json::value* list = member(o, key);
    if (!list || !list->is_array())
      throw ApiError(errors::bad_request, std::string("body.") + key + " must be an array");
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
    throw ApiError(errors::bad_request, "body.settings must be an object");
  std::vector<std::tuple<std::size_t, std::string, std::string, const json::value*>> setting_rows;
  std::size_t i = 0;
  for (const auto& kv : settings->get_object()) {
    if (auto b = rules::check_setting(kv.key(), kv.value(), parsed.marker))
      reject("setting", i, *b);
    else
      setting_rows.emplace_back(i, std::string(kv.key()), json::serialize(kv.value()), &kv.value());
    ++i;
  }

  repo::Account account = service.signed_in(req);
  std::int64_t cursor = 0;
  Rejections over;  // what the account's quota left out, found inside the write
  Sealing sealing;
  service.store().write("a:" + account.id, [&](Connection& c) {
    over.clear();
    std::int64_t sealed_now = 0;  // plaintext rows this upload replaced with envelopes
    repo::Usage usage;
    std::int64_t seq = repo::lock_sequence(c, account.id, &usage);
    sealing = sealing_for(c, req, account.id);
    auto fits = [&](std::int64_t records, std::int64_t bytes, std::string_view entity,
                    std::size_t index) {
      if ((records > 0 && usage.records + records > service.config().max_records) ||
          (bytes > 0 && usage.bytes + bytes > service.config().max_stored_bytes)) {
        over.add(entity, index, errors::quota_exceeded);
        return false;
      }
      usage.records += records;
      usage.bytes += bytes;
      return true;
    };
    for (const auto& up : uploads) {
      for (const auto& r : up.records) {
        if (const Rejection* b = check_sealing(sealing, *r.value)) {
          over.add(up.entity, r.index, *b);
          continue;
        }
        auto stored = repo::find_record(c, account.id, up.entity, r.id);
        bool live = !is_tombstone(*r.body);
        repo::StoredRecord next{json::serialize(*r.body), r.version, r.updated_at, live};
        bool over_plaintext =
            stored && sealing.sealing() && vault::stored_plaintext(c, account.id, up.entity, r.id);
        if (stored && r.updated_at <= stored->updated_at) {
          // Strictly newer wins; but while an account is being sealed, the envelope of a
          // record replaces the same record's plaintext.
          if (!(over_plaintext && r.updated_at == stored->updated_at)) continue;
        } else if (stored && stored->version >= r.version && sealing.slot) {
          // An envelope cannot be restamped (its tag binds the numbers): the device sends
          // it again above the stored version.
          over.add(up.entity, r.index, errors::version_behind);
          continue;
        } else if (stored && stored->version >= r.version) {
          // The winner gets a higher version so version-based conflict checks keep working.
          next = {restamp(*r.body, stored->version + 1, r.updated_at + 1), stored->version + 1,
                  r.updated_at + 1, live};
        }
        std::int64_t old_size = stored ? stored->size : 0;
        std::int64_t records = (live ? 1 : 0) - (stored && stored->live ? 1 : 0);
        if (!fits(records, static_cast<std::int64_t>(next.body.size()) - old_size, up.entity,
                  r.index))
          continue;
        repo::put_record(c, account.id, up.entity, r.id, next, ++seq);
        if (over_plaintext) ++sealed_now;
      }
    }
    for (const auto& [index, name, value, parsed_value] : setting_rows) {
      if (const Rejection* b = check_sealed_setting(sealing, *parsed_value)) {
        over.add("setting", index, *b);
        continue;
      }
      auto old_size = repo::setting_size(c, account.id, name);
      if (!fits(old_size ? 0 : 1, static_cast<std::int64_t>(value.size()) - old_size.value_or(0),
                "setting", index))
        continue;
      bool over_plaintext =
          old_size && sealing.sealing() && vault::setting_plaintext(c, account.id, name);
      repo::put_setting(c, account.id, name, value);
      if (over_plaintext) ++sealed_now;
    }
    if (sealed_now > 0) vault::sealed_rows(c, account.id, sealed_now);
    repo::set_sequence(c, account.id, seq, usage);
    cursor = seq;
  });
  rejected.merge(over);
  service.announce(account.id, cursor);
  return json_reply(200, "{\"ok\":true,\"cursor\":" + std::to_string(cursor) + "," +
                             rejected.json() + "," + generation_member(service.store()) +
                             vault_member(sealing) + "}");
}

// A snapshot goes out in pieces of about this size, each made from the one read snapshot once
// the piece before it is on the wire: a large account is never held whole.
constexpr std::size_t snapshot_piece = 64 * 1024;
// What one piece may hold at most: its size, a record that starts within it, and the row read.
constexpr std::uint64_t snapshot_piece_lease = snapshot_piece + 2 * rules::max_record_bytes;

class SnapshotSource final : public BodySource {
 public:
  SnapshotSource(Service& service, std::unique_ptr<Store::HeldRead> held, std::string account_id,
                 bool with_records, std::string tail)
      : service_(service),
        held_(std::move(held)),
        account_id_(std::move(account_id)),
        with_records_(with_records),
        tail_(std::move(tail)) {}
  ~SnapshotSource() override {
    cursor_.reset();  // before the snapshot it reads from ends
    held_.reset();
    if (slot_) service_.give_snapshot_slot();
  }
  void hold_slot() { slot_ = true; }

  bool next(std::string& piece) override {
    piece.clear();
    while (piece.size() < snapshot_piece) {
      if (cursor_ && cursor_->next(row_)) {
        if (!first_) piece += ',';
        first_ = false;
        if (list_ == 3) {
          piece += quote(row_.text(0));
          piece += ':';
          piece += row_.text(1);
        } else {
          piece += row_.text(0);
        }
        continue;
      }
      cursor_.reset();
      first_ = true;
      Connection& c = held_->connection();
      switch (list_++) {
        case 0:
          piece += "{\"todos\":[";
          if (with_records_) cursor_ = repo::records_of(c, account_id_, "todo");
          break;
        case 1:
          piece += "],\"categories\":[";
          if (with_records_) cursor_ = repo::records_of(c, account_id_, "category");
          break;
        case 2:
          piece += "],\"settings\":{";
          cursor_ = repo::settings_of(c, account_id_);
          break;
        default:
          piece += "}," + tail_;
          held_.reset();  // the pool has its connection back before the last piece is written
          return false;
      }
    }
    return true;
  }

 private:
  Service& service_;
  std::unique_ptr<Store::HeldRead> held_;
  const std::string account_id_;
  const bool with_records_;
  const std::string tail_;
  std::unique_ptr<Cursor> cursor_;
  Row row_;
  int list_ = 0;  // the list being written: 1 todos, 2 categories, 3 settings
  bool first_ = true;
  bool slot_ = false;
};

Response snapshot(Service& service, const Request& req) {
  // `?records=none` answers the settings alone: a device that takes the records page by page
  // through the pull needs only these, and they are small.
  bool broken = false;
  auto records_param = query_param(query_of(req), "records", broken);
  if (broken || (records_param && *records_param != "none"))
    throw ApiError(errors::bad_request, "records must be none");
  const bool with_records = !records_param;
  repo::Account account = service.signed_in(req);
  auto held = service.store().hold_read();
  account = authenticate(held->connection(), req, service.session_cutoff());
  Sealing sealing = sealing_for(held->connection(), req, account.id);
  // What the account stores is about what the reply will be: its time limit counts from that.
  std::int64_t size = repo::usage(held->connection(), account.id).bytes;
  auto source = std::make_shared<SnapshotSource>(service, std::move(held), account.id, with_records,
                                                 "\"cursor\":" + std::to_string(account.seq) + "," +
                                                     generation_member(service.store()) +
                                                     vault_member(sealing) + "}");
  std::string first;
  // A reply of one piece is an ordinary one, which the server leases at its size.
  if (!source->next(first)) return json_reply(200, std::move(first));
  // A larger one holds a pooled connection until its last piece is made, and one piece in
  // the memory budget at a time.
  if (!service.take_snapshot_slot()) throw ApiError(errors::overloaded);
  source->hold_slot();
  auto lease = service.budget().take("account:" + account.id, snapshot_piece_lease);
  if (!lease) throw ApiError(errors::overloaded);
  Response res = json_reply(200, std::move(first));
  res.source = std::move(source);
  res.size_hint = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
  res.lease = std::move(lease);  // held until the last piece is on the wire
  return res;
}

Response push(Service& service, const Request& req) {
  rules::Parsed parsed = parse_body(req.body, req.lease);
  const json::object& o = as_object(parsed.value, "body");
  const json::value* list = member(o, "operations");
  if (!list || !list->is_array())
    throw ApiError(errors::bad_request, "body.operations must be an array");
  struct Op {
    std::string id;
    std::string entity;
    std::optional<Rejection> breach;  // set: refused by the record rule, never stored
    Record record;
  };
  // The shape of the whole request is checked before anything is applied; a record that
  // breaks the record rule only refuses its own operation.
  std::vector<Op> ops;
  ops.reserve(list->get_array().size());
  std::size_t i = 0;
  for (const auto& item : list->get_array()) {
    std::string where = "operations[" + std::to_string(i++) + "]";
    const json::object& op = as_object(item, where);
    Op next;
    next.id = id_member(op, "id", where);
    if (!parsed.marker.empty() && next.id.find(parsed.marker) != std::string::npos)
      throw ApiError(errors::bad_request, where + ".id is not well-formed text");
    next.entity = text_member(op, "entity", where);
    if (next.entity != "todo" && next.entity != "category")
      throw ApiError(errors::bad_request, where + ".entity must be \"todo\" or \"category\"");
    std::string action = text_member(op, "action", where);
    if (action != "create" && action != "update" && action != "delete")
      throw ApiError(errors::bad_request, where + ".action must be create, update or delete");
    const json::value* payload = member(op, "payload");
    if (!payload) throw ApiError(errors::bad_request, where + ".payload is missing");
    std::optional<std::string_view> entity_id;
    if (const json::value* e = member(op, "entityId"); e && e->is_string())
      entity_id = e->get_string();
    next.breach = rules::check_record(*payload, entity_id, parsed.marker);
    if (!next.breach) next.record = record_of(*payload, i - 1);
    ops.push_back(std::move(next));
  }

  repo::Account account = service.signed_in(req);
  std::int64_t now = service.now();
  // What the write found, kept small: the reply is written after the commit, so the writer
  // never waits for it. A stored record goes into the reply once; later conflicts with the
  // same stored form refer to that result (`sameAs`).
  struct Outcome {
    enum Kind : std::uint8_t { applied, duplicate, conflict, rejected } kind = applied;
    const Rejection* breach = nullptr;    // rejected
    std::int64_t version = 0;             // conflict: the stored version
    std::size_t same_as = 0;              // conflict without `server`: the result that has it
    std::optional<std::string> server;    // conflict: the stored record, first time only
    std::optional<std::int64_t> stamped;  // applied under a time of the service's: that time
  };
  std::vector<Outcome> outcomes;
  std::int64_t moved_to = -1;
  Sealing sealing;
  if (ops.empty()) {
    service.store().read_one([&](Connection& c) { sealing = sealing_for(c, req, account.id); });
  } else {
    service.store().write("a:" + account.id, [&](Connection& c) {
      outcomes.assign(ops.size(), Outcome{});
      // Which result carries each record's stored form, while that form is current.
      std::unordered_map<std::string, std::size_t> carried;
      std::int64_t sealed_now = 0;  // plaintext rows this push replaced with envelopes
      repo::Usage usage;
      std::int64_t start = repo::lock_sequence(c, account.id, &usage), seq = start;
      const repo::Usage before = usage;
      sealing = sealing_for(c, req, account.id);
      // A plaintext record on an encrypted account refuses the whole push (check_sealing
      // throws), before anything of it is stored.
      for (const Op& op : ops)
        if (!op.breach) check_sealing(sealing, *op.record.value);
      for (std::size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        Outcome& out = outcomes[i];
        if (op.breach) {
          out.kind = Outcome::rejected;
          out.breach = &*op.breach;
          continue;
        }
        if (const Rejection* b = check_sealing(sealing, *op.record.value)) {
          out.kind = Outcome::rejected;
          out.breach = b;
          continue;
        }
        const Record& r = op.record;
        auto [applied, stored] = repo::find_op_target(c, account.id, op.id, op.entity, r.id);
        if (applied) {
          out.kind = Outcome::duplicate;
          continue;
        }
        std::string key = op.entity + '\n' + r.id;
        // An envelope cannot be restamped (its tag binds the numbers): one that would need a
        // newer time is a conflict, and the device sends it again with one.
        bool stale_envelope = sealing.slot && stored && r.updated_at <= stored->updated_at;
        if (stored && (r.version <= stored->version || stale_envelope)) {
          // Refused operations are not remembered: pushed again, they are refused again.
          out.kind = Outcome::conflict;
          out.version = stored->version;
          if (auto it = carried.find(key); it != carried.end()) {
            out.same_as = it->second;
          } else {
            out.server = repo::record_body(c, account.id, op.entity, r.id);
            carried.emplace(std::move(key), i);
          }
          continue;
        }
        bool live = !is_tombstone(*r.body);
        repo::StoredRecord next{json::serialize(*r.body), r.version, r.updated_at, live};
        if (stored && r.updated_at <= stored->updated_at) {
          // Clock skew: the stored form must look newer than what every device holds.
          next.updated_at = stored->updated_at + 1;
          next.body = restamp(*r.body, std::nullopt, next.updated_at);
          out.stamped = next.updated_at;
        }
        // Only what grows the account meets its quota: edits that keep or shrink it go
        // through. The operation's id is remembered, so it counts too.
        std::int64_t records = (live ? 1 : 0) - (stored && stored->live ? 1 : 0);
        std::int64_t growth =
            static_cast<std::int64_t>(next.body.size()) - (stored ? stored->size : 0);
        std::int64_t bytes = growth + repo::op_id_cost(op.id);
        bool deleting = stored && stored->live && !live && growth <= deletion_slack;
        if ((records > 0 && usage.records + records > service.config().max_records) ||
            (bytes > 0 && usage.bytes + bytes > service.config().max_stored_bytes && !deleting)) {
          out.kind = Outcome::rejected;
          out.breach = &errors::quota_exceeded;
          continue;
        }
        if (stored && sealing.sealing() && vault::stored_plaintext(c, account.id, op.entity, r.id))
          ++sealed_now;
        repo::put_record(c, account.id, op.entity, r.id, next, ++seq);
        if (!repo::remember_op(c, account.id, op.id, now)) bytes -= repo::op_id_cost(op.id);
        usage.records += records;
        usage.bytes += bytes;
        carried.erase(key);  // the stored form changed
      }
      if (sealed_now > 0) vault::sealed_rows(c, account.id, sealed_now);
      moved_to = seq != start ? seq : -1;
      if (seq != start)
        repo::set_sequence(c, account.id, seq, usage);
      else if (usage.records != before.records || usage.bytes != before.bytes)
        repo::set_usage(c, account.id, usage);
    });
  }
  if (moved_to >= 0) service.announce(account.id, moved_to);
  std::string results = "{\"results\":[";
  std::int64_t tally[4] = {};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& out = outcomes[i];
    ++tally[out.kind];
    if (i) results += ',';
    results += "{\"opId\":" + quote(ops[i].id) + ",";
    switch (out.kind) {
      case Outcome::applied:
        // The device takes the stored time, so that one version has one time everywhere.
        results += "\"status\":\"applied\"";
        if (out.stamped) results += ",\"updatedAt\":" + std::to_string(*out.stamped);
        results += '}';
        break;
      case Outcome::duplicate:
        results += "\"status\":\"duplicate\"}";
        break;
      case Outcome::rejected:
        results += rejected_json(*out.breach) + "}";
        break;
      case Outcome::conflict:
        results += "\"status\":\"conflict\",";
        if (out.server)
          results += "\"server\":" + *out.server;
        else
          results += "\"sameAs\":" + std::to_string(out.same_as);
        results += ",\"version\":" + std::to_string(out.version) + "}";
        break;
    }
  }
  metrics::push_result("applied", tally[Outcome::applied]);
  metrics::push_result("duplicate", tally[Outcome::duplicate]);
  metrics::push_result("rejected", tally[Outcome::rejected]);
  metrics::push_result("conflict", tally[Outcome::conflict]);
  return json_reply(200, results + "]" + vault_member(sealing) + "}");
}

Response pull(Service& service, const Request& req) {
  std::string_view query = query_of(req);
  std::int64_t cursor = cursor_param(query), limit = Service::default_page;
  bool broken = false;
  if (auto raw = query_param(query, "limit", broken)) {
    auto parsed = parse_cursor(*raw);
    if (!parsed || *parsed < 1 || *parsed > 1000)
      throw ApiError(errors::bad_request, "limit must be 1 to 1000");
    limit = *parsed;
  }
  if (broken) throw ApiError(errors::bad_request, "limit must be 1 to 1000");

  std::string token = bearer_token(req.authorization);
  if (token.empty()) throw ApiError(errors::unauthorized);
  std::optional<repo::Changes> found;
  std::int64_t cutoff = service.session_cutoff();
  Sealing sealing;
  service.store().read_one([&](Connection& c) {
    found =
        repo::changes_after(c, sha256_hex(token), cutoff, cursor, limit + 1, Service::page_bytes);
    if (found) sealing = sealing_for(c, req, found->account.id);
  });
  if (!found) throw ApiError(errors::unauthorized);
  service.renew(req, found->account);
  bool extra = static_cast<std::int64_t>(found->records.size()) > limit;
  if (extra) found->records.pop_back();
  bool more = extra || found->cut;
  // A cursor beyond the account's number (data restored from an older backup) comes back as
  // that number, so the device starts over from there.
  std::int64_t next =
      found->records.empty() ? std::min(cursor, found->account.seq) : found->records.back().seq;
  // Written once into a buffer of its final size: no copy of the page on the way.
  std::size_t size = 128;
  for (const auto& ch : found->records) size += ch.body.size() + ch.entity.size() + 32;
  std::string out;
  out.reserve(size);
  out += "{\"changes\":[";
  for (std::size_t i = 0; i < found->records.size(); ++i) {
    const auto& ch = found->records[i];
    if (i) out += ',';
    out += "{\"entity\":";
    out += quote(ch.entity);
    out += ",\"payload\":";
    out += ch.body;
    out += '}';
  }
  out += "],\"cursor\":";
  out += std::to_string(next);
  out += more ? ",\"hasMore\":true," : ",\"hasMore\":false,";
  out += generation_member(service.store());
  out += vault_member(sealing);
  out += '}';
  return json_reply(200, std::move(out));
}

constexpr Route routes[] = {
    {"/api/sync/migrate", "POST", migrate, true},
    {"/api/todos", "GET", snapshot, true},
    {"/api/sync/push", "POST", push, true},
    {"/api/sync/pull", "GET", pull, true},
};

}  // namespace

std::span<const Route> sync_routes() { return routes; }

}  // namespace tavo
