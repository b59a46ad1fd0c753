#include "event_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <deque>

namespace tavo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr auto write_timeout = std::chrono::seconds(30);

class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(beast::tcp_stream stream, std::shared_ptr<StreamStart> start,
              std::function<void()> on_end)
      : stream_(std::move(stream)),
        start_(std::move(start)),
        on_end_(std::move(on_end)),
        heartbeat_(stream_.get_executor()),
        sent_(start_->known) {}

  void begin(std::vector<std::pair<std::string, std::string>> headers) {
    tune_socket();
    stream_.expires_never();
    std::string head =
        "HTTP/1.1 200 OK\r\nServer: tavo-sync\r\nContent-Type: text/event-stream\r\n"
        "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\nConnection: close\r\n";
    for (auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    std::int64_t now = std::max(start_->current, start_->known);
    sent_ = now;
    head += sse_event("ready", "{\"cursor\":" + std::to_string(start_->current) +
                                   ",\"heartbeat\":" + std::to_string(start_->heartbeat_ms) + "}");
    queue(std::move(head));

    std::weak_ptr<EventStream> weak = shared_from_this();
    auto executor = stream_.get_executor();
    start_->subscription->attach(
        [weak, executor](std::int64_t seq) {
          asio::post(executor, [weak, seq] {
            if (auto self = weak.lock()) self->changed(seq);
          });
        },
        [weak, executor] {
          asio::post(executor, [weak] {
            if (auto self = weak.lock()) self->finish();
          });
        });
    watch_peer();
    beat();
  }

 private:
  // Idle streams must not pin a dead peer's slot for the kernel's default quarter of an hour:
  // unacknowledged heartbeats end the connection within a minute.
  void tune_socket() {
    int fd = stream_.socket().native_handle();
    int on = 1, idle = 60, interval = 10, count = 3;
    unsigned int user_timeout_ms = 60000;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  }

  void changed(std::int64_t seq) {
    if (done_ || seq <= sent_) return;
    sent_ = seq;
    queue(sse_event("change", "{\"cursor\":" + std::to_string(seq) + "}"));
  }

  void beat() {
    heartbeat_.expires_after(std::chrono::milliseconds(start_->heartbeat_ms));
    heartbeat_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done_) return;
      self->queue(":\n\n");
      self->beat();
    });
  }

  // The client sends nothing on a stream; whatever ends the read (its close, a reset, or bytes
  // it should not send) ends the stream. It reads from the socket itself: the stream's timer
  // is for writes only, and a read through it would keep whatever expiry was armed when it
  // started (the request's own header time, or a write's), ending a healthy stream.
  void watch_peer() {
    stream_.socket().async_read_some(
        asio::buffer(probe_),
        [self = shared_from_this()](beast::error_code, std::size_t) { self->finish(); });
  }

  void queue(std::string text) {
    if (done_) return;
    out_.push_back(std::move(text));
    if (!writing_) write_next();
  }

  void write_next() {
    if (out_.empty() || done_) {
      writing_ = false;
      // Only a pending write may be timed; the peer watch waits as long as the stream lives.
      if (!done_) stream_.expires_never();
      return;
    }
    writing_ = true;
    stream_.expires_after(write_timeout);
    asio::async_write(stream_, asio::buffer(out_.front()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->finish();
                        self->out_.pop_front();
                        self->write_next();
                      });
  }

  void finish() {
    if (done_) return;
    done_ = true;
    start_->subscription->detach();
    heartbeat_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    if (on_end_) std::exchange(on_end_, nullptr)();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<StreamStart> start_;
  std::function<void()> on_end_;
  asio::steady_timer heartbeat_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool done_ = false;
  std::int64_t sent_;
  char probe_[16];
};

}  // namespace

void run_event_stream(beast::tcp_stream stream,
                      std::vector<std::pair<std::string, std::string>> headers,
                      std::shared_ptr<StreamStart> start, std::function<void()> on_end) {
  auto s = std::make_shared<EventStream>(std::move(stream), std::move(start), std::move(on_end));
  s->begin(std::move(headers));
}

}  // namespace tavo
