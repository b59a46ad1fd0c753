#include "server.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "event_stream.hpp"
#include "limits.hpp"
#include "metrics.hpp"
#include "proxy.hpp"

namespace tavo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t header_limit = 16 * 1024;
// What a connection's read buffer may hold: a header and one read of a body.
constexpr std::size_t read_buffer_limit = 64 * 1024;
// A chunk-size line with its extensions, or the trailer, must fit in this much; the body's
// data itself goes on to the body and its lease as it comes.
constexpr std::size_t chunk_line_limit = 8 * 1024;
// Replies up to this size are a connection's fixed cost, like its read buffer; larger ones are
// counted in the memory budget until written.
constexpr std::size_t unleased_reply = 16 * 1024;
// A JSON body's parse holds 1.5 to 4 times its text (a push of ordinary records): a body is
// admitted with this many times its size in the budget.
constexpr std::uint64_t parse_reserve = 4;
// After a request that held this much, freed memory is handed back to the system.
constexpr std::uint64_t trim_after = 16 * 1024 * 1024;
constexpr auto drain_limit = std::chrono::seconds(20);
// An interim "100 Continue" is a few bytes.
constexpr auto min_write_time = std::chrono::seconds(60);
// A reply has this long, plus its size at the minimum reply rate, to be written in all.
constexpr auto reply_grace = std::chrono::seconds(30);
constexpr auto accept_pause = std::chrono::milliseconds(100);
constexpr auto linger_time = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = 8 * 1024 * 1024;

struct Shared {
  Service& service;
  const ServerOptions& options;
  asio::thread_pool& workers;
  ConnectionCaps& caps;
  std::atomic<int> in_flight{0};
  std::atomic<int> streams{0};
  std::atomic<bool> draining{false};
};

void log_line(const std::string& method, std::string_view target, int status,
              Clock::time_point start) {
  auto q = target.find('?');
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The query holds only a cursor; the path alone keeps lines short and free of input.
  std::fprintf(stderr, "%s %.*s %d %.1fms\n", method.c_str(),
               static_cast<int>(target.substr(0, q).size()), target.data(), status, ms);
  metrics::request(Service::route_label(target), status, ms / 1000);
}

// RFC 9112 6.1: a Transfer-Encoding other than exactly "chunked", or one together with a
// Content-Length, is how requests are smuggled past a proxy.
bool framing_ok(const http::request_parser<http::string_body>::value_type& h) {
  std::size_t te = h.count(http::field::transfer_encoding);
  if (te == 0) return true;
  if (te > 1 || h.count(http::field::content_length) > 0) return false;
  std::string_view v = h[http::field::transfer_encoding];
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return beast::iequals(v, "chunked");
}

// One connection: requests one after another. Phases, each with its own time rule:
//   header   at most options.header_timeout from the start of the wait (also the keep-alive
//            idle limit);
//   body     read only after the request was admitted from its header (route, origin, media
//            type, rate, token, memory), and kept alive by progress: every byte buys
//            1/body_min_rate s, up to body_window of credit, so a slow but live uplink
//            finishes and a stalled one is cut;
//   handler  on the worker pool, no socket time limit;
//   reply    kept alive by progress as the body is, and done within reply_grace plus its size
//            at options.reply_min_rate, so a slow reader cannot hold a large reply for long;
//            a reply over unleased_reply holds its bytes in the memory budget until written.
// A reply that streams (a long-lived event stream, say) takes the socket over after the
// handler, outside these phases, still counted by the connection caps: see hand_over().
// Limits are counted by `client_`: the peer's key, or behind a trusted proxy each request's
// forwarded client.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& shared, std::string peer, bool via_proxy,
          std::shared_ptr<ConnectionCaps::Slot> slot)
      : stream_(std::move(socket)),
        shared_(shared),
        peer_(std::move(peer)),
        via_proxy_(via_proxy),
        client_(client_key(peer_)),
        slot_(std::move(slot)),
        buffer_(read_buffer_limit) {}
  ~Session() { shared_.caps.close(*slot_); }

  // Called when the connection is chosen to make room for another: it closes unless a request
  // has begun on it meanwhile.
  void evict() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->slot_->idle) self->close();
    });
  }

  void start() {
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Session::read_header, shared_from_this()));
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->body_limit(shared_.options.max_body);
    parser_->header_limit(header_limit);
    buffer_.max_size(std::max(read_buffer_limit, buffer_.size()));
    slot_->idle = true;
    stream_.expires_after(shared_.options.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  // A request counts as in flight from its header on, so SIGTERM waits for its body too.
  void on_header(beast::error_code ec, std::size_t) {
    slot_->idle = false;
    if (ec) return on_failure(ec);
    ++shared_.in_flight;
    counted_ = true;
    start_ = Clock::now();
    auto& h = parser_->get();
    head_ = Request{};
    head_.method = std::string(h.method_string());
    http10_ = h.version() < 11;
    head_.target = std::string(h.target());
    head_.authorization = std::string(h[http::field::authorization]);
    head_.origin = std::string(h[http::field::origin]);
    // Two Host fields make a list, which names nothing and is refused as such.
    for (auto [it, end] = h.equal_range(http::field::host); it != end; ++it)
      head_.host += (head_.host.empty() ? "" : ",") + std::string(it->value());
    head_.content_type = std::string(h[http::field::content_type]);
    head_.accept_encoding = std::string(h[http::field::accept_encoding]);
    head_.if_none_match = std::string(h[http::field::if_none_match]);
    if (via_proxy_) {
      std::vector<std::string_view> forwarded;
      for (auto [it, end] = h.equal_range("X-Forwarded-For"); it != end; ++it)
        forwarded.push_back(it->value());
      client_ = client_key(forwarded_client(peer_, forwarded, shared_.options.trusted_proxies));
    }
    head_.client = client_;
    if (!framing_ok(h)) return refuse(shared_.service.error_response(400, head_.origin));
    if (parser_->is_done()) return handle();
    head_.has_body = true;
    // Everything that can be decided from the header is, before a byte of the body is read:
    // a refused request costs no memory and hears no "100 Continue".
    asio::post(shared_.workers, [self = shared_from_this()] {
      std::optional<Response> refusal = self->shared_.service.admit(self->head_);
      if (!refusal) {
        auto length = self->parser_->content_length();
        // A chunked body takes its bytes as they come, from a first slice.
        std::uint64_t first =
            length ? *length : std::min<std::uint64_t>(64 * 1024, self->shared_.options.max_body);
        // The body and, up front, what its parse is likely to hold (api/request.cpp counts the
        // real figure): a body admitted can be parsed, instead of many admitted bodies each
        // holding a share that leaves none of them room to parse.
        auto& budget = self->shared_.service.budget();
        self->lease_ = budget.take(
            self->client_, std::min(first * parse_reserve, std::max(first, budget.per_client())));
        if (!self->lease_)
          refusal = self->shared_.service.overloaded(self->head_.origin);
        else if (length && self->buffer_.size() >= *length) {
          // The whole body came with the header (a small push): it is parsed and handled in
          // this task, sparing two hand-overs between threads.
          beast::error_code ec;
          self->buffer_.consume(self->parser_->put(self->buffer_.data(), ec));
          if (!ec && self->parser_->is_done()) return self->respond(self->take_request());
          return asio::post(self->stream_.get_executor(), [self, ec] {
            if (ec) return self->on_failure(ec);
            self->read_body();
          });
        }
      }
      asio::post(self->stream_.get_executor(), [self, refusal = std::move(refusal)]() mutable {
        if (refusal) return self->refuse(std::move(*refusal));
        self->read_body();
      });
    });
  }

  void read_body() {
    body_deadline_ = Clock::now() + shared_.options.body_window;
    // A chunked body is parsed element by element from the buffer, and an unfinished chunk-size
    // line or trailer stays there whole: this bounds it.
    if (parser_->chunked()) buffer_.max_size(std::max(chunk_line_limit, buffer_.size()));
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      // Clients such as curl hold large bodies back until they hear this.
      auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      stream_.expires_after(min_write_time);
      return http::async_write(
          stream_, *go_on, [self = shared_from_this(), go_on](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->read_some();
          });
    }
    read_some();
  }

  void read_some() {
    stream_.expires_at(body_deadline_);
    http::async_read_some(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::on_some, shared_from_this()));
  }

  void on_some(beast::error_code ec, std::size_t bytes) {
    if (ec) return on_failure(ec);
    auto now = Clock::now();
    auto credit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(bytes) / static_cast<double>(shared_.options.body_min_rate)));
    body_deadline_ =
        std::min(std::max(body_deadline_, now) + credit, now + shared_.options.body_window);
    std::uint64_t held = parser_->get().body().size();
    if (held > lease_->bytes() && !lease_->grow(std::max(held, lease_->bytes() * 2))) {
      if (!lease_->grow(held)) return refuse(shared_.service.overloaded(head_.origin));
    }
    if (parser_->is_done()) return handle();
    read_some();
  }

  // Over the body limit, not HTTP at all (a header, chunk line or trailer too long included),
  // or the peer gone.
  void on_failure(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof || ec == http::error::partial_message)
      return close();
    if (!counted_) {
      ++shared_.in_flight;
      counted_ = true;
    }
    start_ = Clock::now();
    auto& h = parser_->get();
    bool too_large = ec == http::error::body_limit;
    method_ = too_large ? std::string(h.method_string()) : "-";
    target_ = too_large ? std::string(h.target()) : "-";
    refuse(
        shared_.service.error_response(too_large ? 413 : 400, std::string(h[http::field::origin])));
  }

  // A reply after which the connection closes: the rest of the request is never read.
  void refuse(Response res) {
    keep_alive_ = false;
    unread_ = true;
    if (method_.empty()) {
      method_ = head_.method;
      target_ = head_.target;
    }
    write(std::move(res));
  }

  void handle() {
    // Handlers may wait on storage; they run on the worker pool, never on the I/O threads.
    asio::post(shared_.workers, [self = shared_from_this(), r = take_request()]() mutable {
      self->respond(std::move(r));
    });
  }

  Request take_request() {
    auto req = parser_->release();
    keep_alive_ = req.keep_alive() && !shared_.draining;
    Request r = std::move(head_);
    r.body = std::move(req.body());
    method_ = r.method;
    target_ = r.target;
    return r;
  }

  // On a worker: the handler, then the reply back on the connection's own executor.
  void respond(Request r) {
    std::shared_ptr<MemoryBudget::Lease> lease = std::move(lease_);
    std::string origin = r.origin;
    r.lease = lease.get();
    Response res = shared_.service.handle_request(r);
    r = Request{};  // the body and what was parsed from it are gone
    // A large body's parse leaves many small blocks free in the allocator's pools, which keep
    // them: they go back to the system here, so resident memory comes back after large
    // requests (main.cpp sets the allocator's policy).
    if (lease && lease->bytes() >= trim_after) malloc_trim(0);
    lease = reply_lease(std::move(lease), res);
    if (!lease && res.body.size() > unleased_reply && !res.stream && !res.source) {
      res = shared_.service.overloaded(origin);
      keep_alive_ = false;
    }
    asio::post(stream_.get_executor(), [self = shared_from_this(), res = std::move(res),
                                        lease = std::move(lease)]() mutable {
      if (res.stream) return self->hand_over(std::move(res));
      self->reply_lease_ = std::move(lease);
      if (res.source) return self->write_pieces(std::move(res));
      self->write(std::move(res));
    });
  }

  // The budget for a reply's bytes until it is written: what the handler held for it, else
  // the request's own lease cut or grown to the reply's size, else a new one. nullptr when the
  // reply is small (no lease needed) or the budget has no room.
  std::shared_ptr<MemoryBudget::Lease> reply_lease(std::shared_ptr<MemoryBudget::Lease> lease,
                                                   Response& res) {
    std::uint64_t size = res.body.size();
    if (res.source) return std::move(res.lease);  // sized by the handler for one piece
    if (res.lease) {
      // Sized by the handler from what it read; a reply a little larger still goes out.
      if (!res.lease->grow(size)) res.lease->trim(size);
      return std::move(res.lease);
    }
    if (size <= unleased_reply || res.stream) return nullptr;
    if (lease) {
      if (size <= lease->bytes()) {
        lease->trim(size);
        return lease;
      }
      if (lease->grow(size)) return lease;
      lease.reset();
    }
    return shared_.service.budget().take(client_, size);
  }

  // An accepted change stream: the connection is the stream's from here on. It is no request in
  // flight (SIGTERM ends it through the hub) but keeps its place among the connections.
  void hand_over(Response res) {
    if (counted_) {
      counted_ = false;
      --shared_.in_flight;
    }
    ++shared_.streams;
    run_event_stream(std::move(stream_), std::move(res.headers), std::move(res.stream),
                     [self = shared_from_this()] {
                       log_line(self->method_, self->target_, 200, self->start_);
                       --self->shared_.streams;
                     });
  }

  template <class Body>
  void set_head(http::response<Body>& out, Response& res) {
    out.version(11);
    out.result(static_cast<unsigned>(res.status));
    out.set(http::field::server, "tavo-sync");
    // API replies are never stored; the page's files say how they may be cached.
    auto has = [&](std::string_view name) {
      return std::any_of(res.headers.begin(), res.headers.end(),
                         [&](const auto& kv) { return beast::iequals(kv.first, name); });
    };
    if (!has("Cache-Control")) out.set(http::field::cache_control, "no-store");
    if (!res.body.empty() && !has("Content-Type"))
      out.set(http::field::content_type, "application/json; charset=utf-8");
    for (auto& [k, v] : res.headers) out.insert(k, v);
    out.keep_alive(keep_alive_ && !shared_.draining);
    status_ = res.status;
  }

  void write(Response res) {
    auto out = std::make_shared<http::response<http::string_body>>();
    set_head(*out, res);
    out->body() = std::move(res.body);
    out->prepare_payload();
    // HEAD: the length of the body a GET would have had, and no body.
    if (res.head_length) out->content_length(*res.head_length);
    auto now = Clock::now();
    write_end_ = now + reply_grace +
                 std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                     static_cast<double>(out->body().size()) /
                     static_cast<double>(shared_.options.reply_min_rate)));
    write_deadline_ = now + shared_.options.body_window;
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*out);
    write_some(std::move(out), std::move(sr));
  }

  // A piece at a time: each piece the peer takes buys time at body_min_rate, up to body_window,
  // and the whole reply ends by write_end_.
  void write_some(std::shared_ptr<http::response<http::string_body>> out,
                  std::shared_ptr<http::response_serializer<http::string_body>> sr) {
    stream_.expires_at(std::min(write_deadline_, write_end_));
    http::async_write_some(
        stream_, *sr, [self = shared_from_this(), out, sr](beast::error_code ec, std::size_t n) {
          if (ec) return self->on_write(ec, false);
          auto now = Clock::now();
          auto credit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
              static_cast<double>(n) / static_cast<double>(self->shared_.options.body_min_rate)));
          self->write_deadline_ = std::min(std::max(self->write_deadline_, now) + credit,
                                           now + self->shared_.options.body_window);
          if (sr->is_done()) return self->on_write(ec, out->keep_alive());
          self->write_some(out, sr);
        });
  }

  // A reply made in pieces, written chunked: each piece is made on a worker once the one
  // before is on the wire, so the connection holds one piece at a time. The clocks are those
  // of any reply; each piece adds its size at the minimum reply rate to the whole's time.
  void write_pieces(Response res) {
    auto head = std::make_shared<http::response<http::empty_body>>();
    set_head(*head, res);
    // HTTP/1.0 knows no chunks: the body ends where the connection does.
    if (http10_)
      head->keep_alive(false);
    else
      head->chunked(true);
    source_ = std::move(res.source);
    piece_ = std::make_shared<std::string>(std::move(res.body));
    more_ = true;
    auto now = Clock::now();
    // The time for the size the handler foresaw, and more for what goes out beyond it.
    write_end_ = now + reply_grace + at_reply_rate(res.size_hint);
    expected_ = res.size_hint;
    sent_ = 0;
    write_deadline_ = now + shared_.options.body_window;
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    stream_.expires_at(std::min(write_deadline_, write_end_));
    http::async_write_header(
        stream_, *sr, [self = shared_from_this(), head, sr](beast::error_code ec, std::size_t) {
          if (ec) return self->on_write(ec, false);
          self->write_piece();
        });
  }

  Clock::duration at_reply_rate(std::uint64_t bytes) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(bytes) / static_cast<double>(shared_.options.reply_min_rate)));
  }

  // piece_ as one chunk, and after the last piece the end of the body.
  void write_piece() {
    if (piece_->empty() && more_) return make_piece();
    std::uint64_t before = std::max(sent_, expected_);
    sent_ += piece_->size();
    if (sent_ > before) write_end_ += at_reply_rate(sent_ - before);
    chunk_head_.clear();
    if (!piece_->empty() && !http10_) {
      char line[24];
      int n = std::snprintf(line, sizeof line, "%zx\r\n", piece_->size());
      chunk_head_.assign(line, static_cast<std::size_t>(n));
    }
    static constexpr std::string_view crlf = "\r\n", crlf_last = "\r\n0\r\n\r\n",
                                      last = "0\r\n\r\n";
    std::string_view tail = http10_ ? "" : piece_->empty() ? last : more_ ? crlf : crlf_last;
    chunk_.emplace(std::array<asio::const_buffer, 3>{
        asio::buffer(chunk_head_), asio::buffer(*piece_), asio::buffer(tail.data(), tail.size())});
    write_chunk();
  }

  void write_chunk() {
    stream_.expires_at(std::min(write_deadline_, write_end_));
    stream_.async_write_some(*chunk_, [self = shared_from_this()](beast::error_code ec,
                                                                  std::size_t n) {
      if (ec) return self->on_write(ec, false);
      auto now = Clock::now();
      auto credit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(n) / static_cast<double>(self->shared_.options.body_min_rate)));
      self->write_deadline_ = std::min(std::max(self->write_deadline_, now) + credit,
                                       now + self->shared_.options.body_window);
      self->chunk_->consume(n);
      if (beast::buffer_bytes(*self->chunk_) > 0) return self->write_chunk();
      if (!self->more_)
        return self->on_write(ec, self->keep_alive_ && !self->http10_ && !self->shared_.draining);
      self->make_piece();
    });
  }

  void make_piece() {
    // The worker holds the source and the piece itself: the connection may close meanwhile.
    asio::post(shared_.workers, [self = shared_from_this(), source = source_, piece = piece_] {
      bool more = false;
      bool failed = false;
      try {
        more = source->next(*piece);
      } catch (const std::exception& e) {
        // The status is on the wire already: the reply ends unfinished, which the client sees.
        std::fprintf(stderr, "tavo-sync: a reply cut short: %s\n", e.what());
        failed = true;
      }
      asio::post(self->stream_.get_executor(), [self, more, failed] {
        if (failed) return self->on_write(asio::error::interrupted, false);
        self->more_ = more;
        self->write_piece();
      });
    });
  }

  void on_write(beast::error_code ec, bool keep_alive) {
    log_line(method_, target_, status_, start_);
    method_.clear();
    target_.clear();
    end_pieces();
    lease_.reset();
    reply_lease_.reset();
    if (counted_) {
      counted_ = false;
      --shared_.in_flight;
    }
    if (!ec && unread_) return linger();
    if (ec || !keep_alive) return close();
    read_header();
  }

  // Closing with the request's body unread would reset the connection, and the peer could
  // lose the reply before reading it: first stop sending, then read and drop what still
  // comes for a short while.
  void linger() {
    slot_->idle = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(linger_time);
    discard_ = std::make_unique<std::array<char, 16 * 1024>>();
    drop_some();
  }

  void drop_some() {
    stream_.async_read_some(asio::buffer(*discard_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->dropped_ += n;
                              if (ec || self->dropped_ > linger_bytes) return self->close();
                              self->drop_some();
                            });
  }

  void end_pieces() {
    chunk_.reset();
    source_.reset();
    piece_.reset();
  }

  void close() {
    end_pieces();
    lease_.reset();
    reply_lease_.reset();
    if (counted_) {
      counted_ = false;
      --shared_.in_flight;
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  const std::string peer_;
  const bool via_proxy_;  // the peer is a trusted proxy
  std::string client_;
  std::shared_ptr<ConnectionCaps::Slot> slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request head_;
  std::unique_ptr<MemoryBudget::Lease> lease_;
  std::shared_ptr<MemoryBudget::Lease> reply_lease_;
  Clock::time_point body_deadline_, write_deadline_, write_end_;
  bool keep_alive_ = true;
  bool counted_ = false;
  bool unread_ = false;  // refused before its body was read
  std::unique_ptr<std::array<char, 16 * 1024>> discard_;
  std::size_t dropped_ = 0;
  std::string method_, target_;
  int status_ = 0;
  // A reply in pieces: where they come from, the piece being written, and its chunk.
  std::shared_ptr<BodySource> source_;
  std::shared_ptr<std::string> piece_;
  bool more_ = false;
  bool http10_ = false;  // the request's version: its reply cannot come in chunks
  std::uint64_t expected_ = 0, sent_ = 0;
  std::string chunk_head_;
  std::optional<beast::buffers_suffix<std::array<asio::const_buffer, 3>>> chunk_;
  Clock::time_point start_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, tcp::endpoint endpoint, Shared& shared)
      : ioc_(ioc),
        acceptor_(asio::make_strand(ioc)),
        pause_(acceptor_.get_executor()),
        shared_(shared) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void start() { accept(); }
  void stop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
      self->pause_.cancel();
    });
  }

 private:
  void accept() {
    acceptor_.async_accept(
        asio::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
          if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
          if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
              ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
            // Out of file descriptors: retrying at once would spin. Connections that end free
            // some; until then the backlog holds new clients.
            self->pause_.expires_after(accept_pause);
            return self->pause_.async_wait([self](beast::error_code) {
              if (self->acceptor_.is_open()) self->accept();
            });
          }
          if (!ec) self->open(std::move(s));
          self->accept();
        });
  }

  void open(tcp::socket s) {
    beast::error_code ec;
    auto peer = s.remote_endpoint(ec);
    if (ec) return;
    std::string address = peer.address().to_string();
    // A trusted proxy carries many clients' connections: only the total counts them.
    bool via_proxy = shared_.options.trusted_proxies.contains(peer.address());
    // Over a cap the connection is closed at once: cheaper than any reply, and the client's
    // next try finds room when others have finished.
    auto slot = shared_.caps.open(client_key(address), !via_proxy);
    if (!slot) return;
    s.set_option(tcp::no_delay(true), ec);
    auto session =
        std::make_shared<Session>(std::move(s), shared_, std::move(address), via_proxy, slot);
    slot->evict = [weak = std::weak_ptr<Session>(session)] {
      if (auto s = weak.lock()) s->evict();
    };
    session->start();
  }

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  Shared& shared_;
};

}  // namespace

std::size_t connection_room(std::size_t wanted) {
  // Files besides client sockets: the database, its WAL, the pool's connections, logs.
  constexpr std::size_t reserve = 128;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return wanted;
  std::size_t room = lim.rlim_cur > reserve ? lim.rlim_cur - reserve : 1;
  return std::min(wanted, room);
}

void serve(Service& service, const ServerOptions& options,
           const std::function<void(std::uint16_t)>& on_listening) {
  // Two I/O threads: a request costs them microseconds (the handlers run on the workers), and
  // each more one only adds wake-ups and contention on the I/O context's queue (with one per
  // core, its lock and condition variable were most of the service's context switches).
  // Two, so one busy writing a large piece never holds up every connection.
  int io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
  // What the sessions use is made before the I/O context and so outlives it: sessions still
  // queued when it stops are destroyed with it, and give their places back on the way.
  asio::thread_pool workers(static_cast<std::size_t>(options.workers));
  ConnectionCaps caps(connection_room(options.max_connections), options.max_connections_per_client);
  Shared shared{service, options, workers, caps};
  asio::io_context ioc(io_threads);

  // SIGTERM: stop accepting, let requests in flight finish, then stop. The handler is in
  // place before the port is announced, so a signal right after start is not fatal.
  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  std::shared_ptr<Listener> listener;
  asio::steady_timer drain(ioc);
  Clock::time_point deadline;
  std::function<void()> wait_drained = [&] {
    if ((shared.in_flight == 0 && shared.streams == 0) || Clock::now() > deadline)
      return ioc.stop();
    drain.expires_after(std::chrono::milliseconds(20));
    drain.async_wait([&](beast::error_code) { wait_drained(); });
  };
  std::function<void(beast::error_code, int)> on_signal = [&](beast::error_code ec, int) {
    if (ec) return;
    // Later signals are absorbed: the drain already under way ends the process.
    signals.async_wait(on_signal);
    if (shared.draining.exchange(true)) return;
    listener->stop();
    if (options.on_drain) options.on_drain();
    deadline = Clock::now() + drain_limit;
    wait_drained();
  };
  signals.async_wait(on_signal);

  auto address = asio::ip::make_address(options.host == "localhost" ? "127.0.0.1" : options.host);
  listener = std::make_shared<Listener>(ioc, tcp::endpoint(address, options.port), shared);
  metrics::set_gauges([&] {
    metrics::Gauges g;
    g.connections = static_cast<std::int64_t>(caps.count());
    g.streams = shared.streams;
    g.in_flight = shared.in_flight;
    g.memory_in_use = static_cast<std::int64_t>(service.budget().in_use());
    g.memory_budget = static_cast<std::int64_t>(service.budget().total());
    try {
      auto totals = service.stored_totals();
      g.sessions = totals.sessions;
      g.accounts = totals.accounts;
      g.encrypted_accounts = totals.encrypted_accounts;
    } catch (const std::exception& e) {
      // Left out of this scrape (the gauges stay unknown); the next one asks again.
      std::fprintf(stderr, "tavo-sync: metrics: storage: %s\n", e.what());
    }
    return g;
  });
  on_listening(listener->port());
  listener->start();

  std::vector<std::thread> threads;
  for (int i = 1; i < io_threads; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  workers.join();
  metrics::set_gauges(nullptr);
}

}  // namespace tavo
