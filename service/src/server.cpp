/*
 * Runs the HTTP server from listening to orderly shutdown. A listener accepts connections and
 * gives each its own session, which loops through reading a header, reading a body, handling and
 * writing. I/O runs on the io_context threads, with each session confined to a strand, while the
 * service is called on a separate worker pool and its response posted back to the strand. The
 * sessions share a count of requests in flight and a draining flag; on a signal, serve() stops
 * accepting and waits for that count to reach zero or for a deadline.
 */
#include "server.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace tavo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto read_timeout = std::chrono::seconds(60);  // also the keep-alive idle limit
constexpr auto write_timeout = std::chrono::seconds(60);
constexpr std::uint32_t header_limit = 16 * 1024;
constexpr auto drain_limit = std::chrono::seconds(20);

// State common to all sessions, which hold it by reference. The counters are atomic because
// sessions on different strands change them at the same time.
struct Shared {
  Service& service;
  const ServerOptions& options;
  asio::thread_pool& workers;
  std::atomic<int> in_flight{0};
  std::atomic<bool> draining{false};
};

void log_line(const std::string& method, std::string_view target, int status,
              Clock::time_point start) {
  // Without a "?" q is npos, and substr() then keeps the whole target. The length is passed to
  // fprintf because a string_view need not end in a zero byte.
  auto q = target.find('?');
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The query holds only a cursor; the path alone keeps lines short and free of input.
  std::fprintf(stderr, "%s %.*s %d %.1fms\n", method.c_str(),
               static_cast<int>(target.substr(0, q).size()), target.data(), status, ms);
}

// One connection, serving one request at a time. Each pending operation holds a shared pointer to
// the session, so it is destroyed once no handler is left, and nothing else needs to own it. Its
// fields are touched only on its strand and need no lock.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& shared) : stream_(std::move(socket)), shared_(shared) {}

  void start() {
    // Moves onto the session's strand before the stream is touched.
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Session::read, shared_from_this()));
  }

 private:
  void read() {
    // A parser reads a single message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(shared_.options.max_body);
    parser_->header_limit(header_limit);
    stream_.expires_after(read_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  // A request counts as in flight from its header on, so SIGTERM waits for its body too.
  void on_header(beast::error_code ec, std::size_t) {
    // Header failures go through on_read() too, so both phases share one place that decides
    // between answering and hanging up.
    if (ec) return on_read(ec, 0);
    ++shared_.in_flight;
    counted_ = true;
    // A request without a body is complete after its header and needs no second read.
    if (parser_->is_done()) return on_read(ec, 0);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      // Clients such as curl hold large bodies back until they hear this.
      auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      return http::async_write(
          stream_, *go_on, [self = shared_from_this(), go_on](beast::error_code wec, std::size_t) {
            // The capture of go_on keeps the interim response alive until it is written; on
            // failure close() also takes the request off the in-flight count.
            if (wec) return self->close();
            self->read_body();
          });
    }
    read_body();
  }

  void read_body() {
    // The body gets a full timeout of its own instead of what the header left over.
    stream_.expires_after(read_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    // The peer is gone or silent, or the operation was cancelled, so there is nobody to answer:
    // the connection closes without a log line.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof)
      return close();
    // The logged time starts here, so it covers handling and writing but not the wait for the
    // body.
    start_ = Clock::now();
    auto& header = parser_->get();
    std::string origin(header[http::field::origin]);
    if (ec) {
      // Over the body limit or not HTTP at all: answer once, then hang up.
      if (ec == http::error::partial_message) return close();
      int status = ec == http::error::body_limit ? 413 : 400;
      // Unread bytes of the refused request may still follow, so the connection cannot be used for
      // another one.
      keep_alive_ = false;
      // After a body limit error the header was parsed and can be logged; otherwise its fields may
      // be incomplete, and "-" stands in.
      method_ = ec == http::error::body_limit ? std::string(header.method_string()) : "-";
      target_ = ec == http::error::body_limit ? std::string(header.target()) : "-";
      return write(shared_.service.error_response(status, origin));
    }
    // release() moves the message out of the parser; `header` must not be used from here on.
    auto req = parser_->release();
    keep_alive_ = req.keep_alive() && !shared_.draining;
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.authorization = std::string(req[http::field::authorization]);
    r.origin = std::move(origin);
    beast::error_code ignored;
    auto peer = stream_.socket().remote_endpoint(ignored);
    // The endpoint cannot be read when the peer has already disconnected.
    r.client = ignored ? "unknown" : peer.address().to_string();
    r.body = std::move(req.body());
    method_ = r.method;
    target_ = r.target;
    // Handlers may wait on storage; they run on the worker pool, never on the I/O threads.
    asio::post(shared_.workers, [self = shared_from_this(), r = std::move(r)]() mutable {
      Response res = self->shared_.service.handle_request(r);
      // Back to the strand, since write() uses the stream and fields that belong to it.
      asio::post(self->stream_.get_executor(),
                 [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
    });
  }

  void write(Response res) {
    // Held by the completion handler, because the message must outlive the asynchronous write.
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(11);
    out->result(static_cast<unsigned>(res.status));
    out->set(http::field::server, "tavo-sync");
    out->set(http::field::cache_control, "no-store");
    if (!res.body.empty()) out->set(http::field::content_type, "application/json; charset=utf-8");
    // insert() keeps repeated names as separate fields, where set() would replace the earlier one.
    for (auto& [k, v] : res.headers) out->insert(k, v);
    out->body() = std::move(res.body);
    // Draining is checked again because it may have begun while the handler ran.
    out->keep_alive(keep_alive_ && !shared_.draining);
    // Sets the content length from the body, so it has to come after the body is in place.
    out->prepare_payload();
    status_ = res.status;
    // Renewed because the read deadline may have passed while the handler was working.
    stream_.expires_after(write_timeout);
    http::async_write(stream_, *out,
                      [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
                        self->on_write(ec, out->keep_alive());
                      });
  }

  void on_write(beast::error_code ec, bool keep_alive) {
    log_line(method_, target_, status_, start_);
    // counted_ makes sure each request is taken off the count once, whether it ends here or in
    // close(). An error reply to a malformed header was never counted.
    if (counted_) {
      counted_ = false;
      --shared_.in_flight;
    }
    if (ec || !keep_alive) return close();
    read();
  }

  void close() {
    if (counted_) {
      counted_ = false;
      --shared_.in_flight;
    }
    // Errors are ignored, as the peer may have closed first.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = true;
  bool counted_ = false;
  std::string method_, target_;
  int status_ = 0;
  Clock::time_point start_;
};

// Owns the listening socket and starts a session for each accepted connection. The constructor
// throws when the address cannot be opened or bound, so serve() fails before announcing a port.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, tcp::endpoint endpoint, Shared& shared)
      : ioc_(ioc), acceptor_(asio::make_strand(ioc)), shared_(shared) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }

  // Asks the socket, so that a configured port of 0 yields the one the system picked.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void start() { accept(); }
  void stop() {
    // Posted to the acceptor's strand, so that closing cannot overlap with an accept handler on
    // another thread.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

 private:
  void accept() {
    // Each connection gets its own strand: its handlers run one after another, while different
    // connections run in parallel.
    acceptor_.async_accept(asio::make_strand(ioc_),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                             // The is_open() test catches an accept that had already completed
                             // when the socket was closed.
                             if (ec == asio::error::operation_aborted || !self->acceptor_.is_open())
                               return;
                             if (!ec) {
                               s.set_option(tcp::no_delay(true), ec);
                               std::make_shared<Session>(std::move(s), self->shared_)->start();
                             }
                             // Accepting goes on after other errors, so one failed connection does
                             // not end the service.
                             self->accept();
                           });
  }

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  Shared& shared_;
};

}  // namespace

void serve(Service& service, const ServerOptions& options,
           const std::function<void(std::uint16_t)>& on_listening) {
  // hardware_concurrency() may return 0; the minimum of two covers that.
  int io_threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context ioc(io_threads);
  asio::thread_pool workers(static_cast<std::size_t>(options.workers));
  Shared shared{service, options, workers};

  // SIGTERM: stop accepting, let requests in flight finish, then stop. The handler is in
  // place before the port is announced, so a signal right after start is not fatal.
  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  std::shared_ptr<Listener> listener;
  asio::steady_timer drain(ioc);
  Clock::time_point deadline;
  // Looks at the count every 20 ms. Stopping the context also drops idle keep-alive connections,
  // which are not in flight.
  std::function<void()> wait_drained = [&] {
    if (shared.in_flight == 0 || Clock::now() > deadline) return ioc.stop();
    drain.expires_after(std::chrono::milliseconds(20));
    drain.async_wait([&](beast::error_code) { wait_drained(); });
  };
  std::function<void(beast::error_code, int)> on_signal = [&](beast::error_code ec, int) {
    if (ec) return;
    // Later signals are absorbed: the drain already under way ends the process.
    signals.async_wait(on_signal);
    // exchange() lets only the first signal start the drain, so a repeated one cannot extend the
    // deadline.
    if (shared.draining.exchange(true)) return;
    listener->stop();
    deadline = Clock::now() + drain_limit;
    wait_drained();
  };
  signals.async_wait(on_signal);

  // make_address() reads numeric addresses only and throws on names, hence the mapping for
  // localhost.
  auto address = asio::ip::make_address(options.host == "localhost" ? "127.0.0.1" : options.host);
  listener = std::make_shared<Listener>(ioc, tcp::endpoint(address, options.port), shared);
  // The socket is already listening, so clients that connect before start() wait in the backlog.
  on_listening(listener->port());
  listener->start();

  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread runs the context as well.
  for (int i = 1; i < io_threads; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  // Waits for handlers still running on the pool, even past the drain deadline; responses they
  // post after the context has stopped are not sent.
  workers.join();
}

}  // namespace tavo
