/*
 * Reads, stores and clears one named secret through libsecret's asynchronous calls. Each call
 * carries a heap-allocated Pending to its completion callback, which reports the result and
 * deletes it. The first failure switches the store to memory for good, and the failed operation is
 * run again there, so the caller sees an ordinary result instead of the error.
 */
#include "token_store.h"

#include <libsecret/secret.h>

namespace tavo {
namespace {

// Static, so the pointer stays valid while asynchronous calls are under way. The single attribute
// keeps the secrets of different stores apart.
const SecretSchema* tokenSchema() {
  static const SecretSchema schema = {
      "com.tavo.app.SessionToken",
      SECRET_SCHEMA_NONE,
      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// Holds a bare pointer to the store, so the TokenStore must outlive every call it has started.
template <typename Callback>
struct Pending {
  TokenStore* store;
  Callback done;
  std::string token;
};

}  // namespace

void TokenStore::fallBack(const char* why) {
  if (inMemory_) return;
  inMemory_ = true;
  g_printerr("[tavo] no Secret Service (%s); %s is kept in memory for this run only\n", why, what_);
}

void TokenStore::read(ReadDone done) {
  // From memory, done runs before read() returns; otherwise it runs later from the main loop.
  // Callers must cope with both.
  if (inMemory_) return done(memory_, {});
  auto* pending = new Pending<ReadDone>{this, std::move(done), {}};
  secret_password_lookup(
      tokenSchema(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<Pending<ReadDone>*>(data);
        GError* error = nullptr;
        gchar* value = secret_password_lookup_finish(result, &error);
        if (error) {
          pending->store->fallBack(error->message);
          g_error_free(error);
          // inMemory_ is set by now, so this second call answers at once from memory_ and cannot
          // loop.
          pending->store->read(std::move(pending->done));
        } else {
          std::optional<std::string> token;
          // A null value without an error means nothing is stored under this name and is reported
          // as nullopt, not as a failure.
          if (value) token = value;
          secret_password_free(value);
          pending->done(token, {});
        }
        delete pending;
      },
      pending, "name", name_, nullptr);
}

void TokenStore::store(const std::string& token, Done done) {
  if (inMemory_) {
    memory_ = token;
    return done({});
  }
  // Keeps its own copy of the token, since the caller's string may be gone when a failure makes
  // the retry need it.
  auto* pending = new Pending<Done>{this, std::move(done), token};
  secret_password_store(
      tokenSchema(), SECRET_COLLECTION_DEFAULT, label_, token.c_str(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<Pending<Done>*>(data);
        GError* error = nullptr;
        if (secret_password_store_finish(result, &error)) {
          pending->done({});
        } else {
          pending->store->fallBack(error ? error->message : "unknown error");
          g_clear_error(&error);
          pending->store->store(pending->token, std::move(pending->done));
        }
        // Only after the retry, which still reads the token and callback out of pending.
        delete pending;
      },
      pending, "name", name_, nullptr);
}

void TokenStore::clear(Done done) {
  if (inMemory_) {
    memory_.reset();
    return done({});
  }
  auto* pending = new Pending<Done>{this, std::move(done), {}};
  secret_password_clear(
      tokenSchema(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<Pending<Done>*>(data);
        GError* error = nullptr;
        secret_password_clear_finish(result, &error);  // false without error: nothing stored
        if (error) {
          pending->store->fallBack(error->message);
          g_error_free(error);
          pending->store->clear(std::move(pending->done));
        } else {
          pending->done({});
        }
        delete pending;
      },
      pending, "name", name_, nullptr);
}

}  // namespace tavo
