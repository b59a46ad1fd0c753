#include "instance.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace tavo {
namespace {

// 40 failed attempts with 25 ms after each make 1000 ms of pauses, the figure in sendHandover's
// message; change them together.
constexpr int kConnectAttempts = 40;
constexpr int kConnectPauseMs = 25;
// Used on both sides: as a timer over a whole incoming connection, and as the sender's socket
// timeout.
constexpr guint kSendTimeoutSeconds = 10;

}  // namespace

bool preparePrivateFolder(const std::string& identifier, std::string& folder, std::string& error) {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value falls back to the temporary folder. Users share that one, so
  // the name ends in the uid, e.g. "-1000".
  if (runtime && *runtime && g_path_is_absolute(runtime)) {
    folder = std::string(runtime) + "/" + identifier;
  } else {
    folder = std::string(g_get_tmp_dir()) + "/" + identifier + "-" + std::to_string(getuid());
  }
  // A folder that already exists is no error here; the checks below decide whether it is accepted.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + folder + ": " + g_strerror(errno);
    return false;
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link to a folder fails S_ISDIR below.
  if (lstat(folder.c_str(), &info) != 0) {
    error = "cannot inspect " + folder + ": " + g_strerror(errno);
    return false;
  }
  // Mode 0750 & 077 leaves 050 and is refused; 0700 leaves 0.
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0) {
    error = "refusing " + folder + ": it must be a folder of this user with mode 0700";
    return false;
  }
  return true;
}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& identifier, Role& role,
                                                    std::string& error) {
  role = Role::failed;
  std::string folder;
  if (!preparePrivateFolder(identifier, folder, error)) return nullptr;
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->socketPath_ = folder + "/instance.sock";
  std::string lockPath = folder + "/instance.lock";
  // Close-on-exec: the web processes must not keep the lock alive after we end.
  lock->fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock->fd_ < 0) {
    error = "cannot open " + lockPath + ": " + g_strerror(errno);
    return nullptr;
  }
  if (flock(lock->fd_, LOCK_EX | LOCK_NB) == 0) {
    role = Role::first;
  } else if (errno == EWOULDBLOCK) {
    role = Role::second;
  } else {
    error = "cannot lock " + lockPath + ": " + g_strerror(errno);
    return nullptr;
  }
  return lock;
}

InstanceLock::~InstanceLock() {
  if (service_) {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    // Only the lock holder ever binds the socket, so removing it here cannot hit another's. A
    // socket left behind is harmless: the next lock holder removes it before it listens.
    if (unlink(socketPath_.c_str()) != 0 && errno != ENOENT) {
      g_printerr("[tavo] cannot remove %s: %s\n", socketPath_.c_str(), g_strerror(errno));
    }
  }
  // Closing releases the lock; the descriptor is ours alone, so there is nothing a failure of
  // close could leave undone.
  if (fd_ >= 0) close(fd_);
}

// One incoming connection, read asynchronously on the main loop; dropped after 10 s. It may carry
// the launcher's activation data (tag 1544), then carries one hand-over.
struct HandoverConnection {
  // Takes over the caller's reference to the connection. The object owns itself: each path through
  // the callbacks ends in one delete or starts another read.
  HandoverConnection(InstanceLock* o, GSocketConnection* c) : owner(o), connection(c) {}
  InstanceLock* owner;
  GSocketConnection* connection;
  GCancellable* cancellable = g_cancellable_new();
  guint timeout = 0;
  unsigned char header[kHandoverHeaderSize]{};
  HandoverHeader decoded;
  std::string payload;
  HandoverEvent event;

  ~HandoverConnection() {
    // Zero means the timer has already fired and removed itself, so its id must not be removed
    // again.
    if (timeout) g_source_remove(timeout);
    // The hand-over is delivered or given up by now; a failed close has nothing left to lose.
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    g_object_unref(cancellable);
  }

  GInputStream* input() { return g_io_stream_get_input_stream(G_IO_STREAM(connection)); }

  void readHeader() {
    // The buffer is a member because the read finishes after this function has returned.
    g_input_stream_read_all_async(input(), header, kHandoverHeaderSize, G_PRIORITY_DEFAULT,
                                  cancellable, onHeader, this);
  }

  // The window is shown for every hand-over, also one whose payload could not be taken; the
  // answer tells the sender which it was (it waits for it, as a window message's sender does).
  void deliver(char answer) {
    if (owner->onHandover_) owner->onHandover_(event);
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    GError* failure = nullptr;
    if (!g_output_stream_write_all(out, &answer, 1, nullptr, nullptr, &failure)) {
      // The window is shown already; the second start says on its side that it got no answer.
      g_printerr("[tavo] cannot answer a hand-over: %s\n", failure->message);
      g_error_free(failure);
    }
    delete this;
  }

  static void onPayload(GObject* stream, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<HandoverConnection*>(data);
    gsize read = 0;
    GError* error = nullptr;
    bool complete = g_input_stream_read_all_finish(G_INPUT_STREAM(stream), result, &read, &error) &&
                    read == self->payload.size();
    if (self->decoded.tag == kActivationTag) {
      if (!complete) {
        // No hand-over follows a cut-off activation frame; the second start reports that it
        // got no answer.
        g_printerr("[tavo] the launcher's activation data ended after %" G_GSIZE_FORMAT
                   " of %u bytes (%s)\n",
                   read, self->decoded.length, error ? error->message : "connection closed");
        g_clear_error(&error);
        return (void)(delete self);
      }
      self->event.activation = decodeActivationPayload(self->payload);
      return self->readHeader();
    }
    if (!complete) {
      g_printerr("[tavo] a hand-over ended after %" G_GSIZE_FORMAT
                 " of %u bytes (%s); showing the "
                 "window without its arguments\n",
                 read, self->decoded.length, error ? error->message : "connection closed");
      g_clear_error(&error);
      return self->deliver(kHandoverShownOnly);
    }
    self->event.handover = decodeHandoverPayload(self->decoded.tag, self->payload);
    self->deliver(kHandoverTaken);
  }

  static void onHeader(GObject* stream, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<HandoverConnection*>(data);
    gsize read = 0;
    GError* error = nullptr;
    if (!g_input_stream_read_all_finish(G_INPUT_STREAM(stream), result, &read, &error) ||
        read != kHandoverHeaderSize) {
      // A connection closed before it sent anything asked for nothing.
      if (error || read != 0) {
        g_printerr("[tavo] a hand-over ended after %" G_GSIZE_FORMAT
                   " of its %d header bytes (%s)\n",
                   read, static_cast<int>(kHandoverHeaderSize),
                   error ? error->message : "connection closed");
      }
      g_clear_error(&error);
      return (void)(delete self);
    }
    self->decoded = decodeHandoverHeader(self->header);
    const std::uint32_t tag = self->decoded.tag, length = self->decoded.length;
    const bool handover = tag == kHandoverTag || tag == kHandoverTagLegacy;
    if (!handover && !(tag == kActivationTag && length <= kActivationMaxPayload)) {
      g_printerr("[tavo] ignoring a malformed hand-over (tag %u, %u bytes)\n", tag, length);
      return (void)(delete self);
    }
    if (handover && length > kHandoverMaxPayload) {
      g_printerr(
          "[tavo] a hand-over of %u bytes is over the limit of %u; showing the window "
          "without its arguments\n",
          length, kHandoverMaxPayload);
      return self->deliver(kHandoverShownOnly);
    }
    self->payload.assign(length, '\0');
    g_input_stream_read_all_async(G_INPUT_STREAM(stream), self->payload.data(),
                                  self->payload.size(), G_PRIORITY_DEFAULT, self->cancellable,
                                  onPayload, self);
  }
};

namespace {

gboolean onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* owner = static_cast<InstanceLock*>(data);
  GError* failure = nullptr;
  GCredentials* credentials =
      g_socket_get_credentials(g_socket_connection_get_socket(connection), &failure);
  uid_t uid = credentials ? g_credentials_get_unix_user(credentials, &failure) : uid_t(-1);
  if (credentials) g_object_unref(credentials);
  if (failure) {
    g_printerr("[tavo] ignoring a hand-over whose sender is unknown: %s\n", failure->message);
    g_error_free(failure);
    return TRUE;  // the connection closes when the service drops its reference
  }
  if (uid != getuid()) {
    g_printerr("[tavo] ignoring a hand-over from another user\n");
    return TRUE;  // the connection closes when the service drops its reference
  }
  auto* self = new HandoverConnection{owner, G_SOCKET_CONNECTION(g_object_ref(connection))};
  self->timeout = g_timeout_add_seconds(
      kSendTimeoutSeconds,
      [](gpointer data) {
        auto* pending = static_cast<HandoverConnection*>(data);
        pending->timeout = 0;
        g_cancellable_cancel(pending->cancellable);  // the pending read then ends the connection
        return G_SOURCE_REMOVE;
      },
      self);
  self->readHeader();
  return TRUE;
}

}  // namespace

bool InstanceLock::listen(std::function<void(const HandoverEvent&)> onHandover,
                          std::string& error) {
  onHandover_ = std::move(onHandover);
  // Left by an instance that crashed; we hold the lock now. When it cannot be removed, binding
  // fails below with its own message.
  unlink(socketPath_.c_str());
  service_ = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(socketPath_.c_str());
  GError* failure = nullptr;
  mode_t previous = umask(077);
  bool ok =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &failure);
  umask(previous);
  g_object_unref(address);
  if (!ok) {
    error = "cannot listen on " + socketPath_ + ": " + failure->message;
    g_error_free(failure);
    g_object_unref(service_);
    service_ = nullptr;
    return false;
  }
  g_signal_connect(service_, "incoming", G_CALLBACK(onIncoming), this);
  g_socket_service_start(service_);
  return true;
}

void sendHandover(const std::string& socketPath, const InstanceHandover& handover,
                  const Activation& activation) {
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, kSendTimeoutSeconds);
  GSocketAddress* address = g_unix_socket_address_new(socketPath.c_str());
  GSocketConnection* connection = nullptr;
  GError* failure = nullptr;
  // The running instance takes its lock before it listens, so a start in between finds no socket
  // yet and has to retry.
  for (int attempt = 0; attempt < kConnectAttempts && !connection; ++attempt) {
    // GLib expects an empty error for each call. This also leaves failure null after a successful
    // attempt, ready for the read below.
    g_clear_error(&failure);
    connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &failure);
    if (!connection) g_usleep(kConnectPauseMs * 1000);
  }
  g_object_unref(address);
  g_object_unref(client);
  if (!connection) {
    g_printerr(
        "[tavo] another instance is running, but its hand-over socket did not answer "
        "within 1000 ms: %s\n",
        failure ? failure->message : "unknown error");
    g_clear_error(&failure);
    return;
  }
  std::string frames;
  std::string launch = encodeActivationPayload(activation);
  // Oversized activation data is left out, because the receiver would drop the whole connection
  // and lose the hand-over too.
  if (launch.size() > 1 && launch.size() <= kActivationMaxPayload) {
    frames = encodeHandoverFrame(kActivationTag, launch);
  }
  std::string payload = encodeHandoverPayload(handover);
  // The hand-over goes last: the receiver answers and closes after it, so a later frame would not
  // be read.
  frames += encodeHandoverFrame(kHandoverTag, payload);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  // The answer may come before all is written (a payload the instance will not take), so it is
  // read whatever the write did.
  GError* writeFailure = nullptr;
  g_output_stream_write_all(out, frames.data(), frames.size(), nullptr, nullptr, &writeFailure);
  char answer = 0;
  gsize read = 0;
  g_input_stream_read_all(in, &answer, 1, &read, nullptr, &failure);
  if (read == 1 && answer == kHandoverShownOnly) {
    g_printerr(
        "[tavo] the running instance showed its window, but did not take the arguments "
        "(%" G_GSIZE_FORMAT " bytes)\n",
        payload.size());
  } else if (read != 1 || answer != kHandoverTaken) {
    // A write error comes first as the earlier cause. Both are null when the peer closed without
    // answering, hence the fixed text.
    GError* cause = writeFailure ? writeFailure : failure;
    g_printerr("[tavo] the arguments were not forwarded within 10000 ms: %s\n",
               cause ? cause->message : "the running instance closed the connection");
  }
  g_clear_error(&writeFailure);
  g_clear_error(&failure);
  // All there is to know is reported above; closing cannot change it.
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace tavo
