#include "request.hpp"

#include <cctype>
#include <optional>

#include "error.hpp"
#include "text.hpp"

namespace tavo {
namespace json = boost::json;

namespace {

// The allocations of one parse, counted against the request's lease: a parse holds many times
// the bytes of its text (a value is 16 bytes, "0," two), and the budget must say what the
// process really holds. The lease grows by doubling, so the budget's lock is taken a few
// times per parse, and only grows: the peak is what counts, until the reply trims it.
class CountedResource final : public boost::container::pmr::memory_resource {
 public:
  CountedResource(MemoryBudget::Lease& lease, std::uint64_t base) : lease_(lease), base_(base) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    held_ += n;
    std::uint64_t need = base_ + held_;
    if (need > lease_.bytes() && !lease_.grow(std::max(need, lease_.bytes() * 2)) &&
        !lease_.grow(need)) {
      held_ -= n;
      throw ApiError(errors::overloaded);
    }
    // The plain operator for ordinary alignments, as the default resource does: the aligned one
    // takes another road through the allocator that holds large blocks longer.
    if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(n);
    return ::operator new(n, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    held_ -= n;
    if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      ::operator delete(p);
    else
      ::operator delete(p, std::align_val_t(align));
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  MemoryBudget::Lease& lease_;
  const std::uint64_t base_;  // the body itself
  std::uint64_t held_ = 0;
};

}  // namespace

rules::Parsed parse_body(const std::string& body, MemoryBudget::Lease* lease) {
  if (body.empty()) throw ApiError(errors::bad_request, "the request needs a JSON body");
  std::string error;
  // The parser's working memory is counted as it grows: every wide array or object piles up
  // there, whole, before it is built (a flat array of tiny values holds 36 times its text). The
  // tree itself stays in the default resource, where it is leanest (built in a counted one, a
  // flat array of 2 million values took half as much again), and is covered by the share the
  // server reserves with the body: four times its size.
  std::optional<CountedResource> counter;
  json::storage_ptr working;
  if (lease) working = json::storage_ptr(&counter.emplace(*lease, body.size()));
  auto parsed = rules::parse_json(body, error, {}, std::move(working));
  if (!parsed) throw ApiError(errors::bad_request, "invalid JSON: " + error);
  return std::move(*parsed);
}

const json::object& as_object(const json::value& v, const std::string& where) {
  if (!v.is_object()) throw ApiError(errors::bad_request, where + " must be an object");
  return v.get_object();
}

const json::value* member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

std::string text_member(const json::object& o, std::string_view key, const std::string& where) {
  const json::value* v = member(o, key);
  if (!v || !v->is_string())
    throw ApiError(errors::bad_request, where + "." + std::string(key) + " must be a string");
  return std::string(v->get_string());
}

std::string id_member(const json::object& o, std::string_view key, const std::string& where) {
  std::string s = text_member(o, key, where);
  if (s.empty() || s.size() > rules::max_id_bytes)
    throw ApiError(errors::bad_request, where + "." + std::string(key) + " must be 1 to 256 bytes");
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F)
      throw ApiError(errors::bad_request,
                     where + "." + std::string(key) + " contains a control character");
  return s;
}

std::string bearer_token(const std::string& header) {
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
  std::size_t b = scheme.size();
  while (b < header.size() && header[b] == ' ') ++b;
  std::size_t e = header.size();
  while (e > b && header[e - 1] == ' ') --e;
  return header.substr(b, e - b);
}

std::string quote(std::string_view s) { return json::serialize(json::string(s)); }

std::string_view query_of(const Request& req) {
  std::string_view target = req.target;
  auto qmark = target.find('?');
  return qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);
}

std::int64_t cursor_param(std::string_view query) {
  bool broken = false;
  std::int64_t cursor = 0;
  if (auto raw = query_param(query, "cursor", broken)) {
    auto parsed = parse_cursor(*raw);
    if (!parsed) throw ApiError(errors::bad_request, "cursor must be a non-negative integer");
    cursor = *parsed;
  }
  if (broken) throw ApiError(errors::bad_request, "cursor must be a non-negative integer");
  return cursor;
}

}  // namespace tavo
