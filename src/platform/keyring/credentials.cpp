/*
 * Stores, reads and removes secrets by service name and key, either in the desktop's Secret
 * Service through libsecret's blocking calls or in a map in memory. A call to the Secret Service
 * takes the store's mutex, starts a Deadline that can cancel it, and turns a GError into an rt
 * error through FromGError. Both stores report a missing entry with ErrSecretNotFound, so callers
 * can tell an absent secret from a store that failed.
 */
#include "platform/keyring/credentials.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "rt/timer.h"

namespace tulvo::platform {

namespace {

// Set, Get and Delete share this schema and must pass the same attribute names, or an entry once
// written is not found again. The entry with the null name ends the attribute list.
const SecretSchema* Schema() {
  // Matched by attributes only, so other tools find the entries by service
  // and user name.
  static const SecretSchema schema = {
      "com.dovra.TulvoSync.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Cancels the call's GCancellable when the time-out passes.
class Deadline {
 public:
  explicit Deadline(rt::Duration timeout)
      : cancellable_(g_cancellable_new(), [](GCancellable* c) { g_object_unref(c); }) {
    // The callback holds its own reference, so the cancellable is still alive if the timer fires
    // while the Deadline is being destroyed.
    timer_ = rt::Timer::AfterFunc(timeout, [c = cancellable_] { g_cancellable_cancel(c.get()); });
  }
  ~Deadline() { timer_.Stop(); }
  GCancellable* get() const { return cancellable_.get(); }
  // Only the timer cancels the cancellable, so cancelled means timed out.
  bool expired() const { return g_cancellable_is_cancelled(cancellable_.get()); }

 private:
  std::shared_ptr<GCancellable> cancellable_;
  rt::Timer timer_;
};

// Takes ownership of err and frees it, so the message is copied first. The deadline is tested
// before the message is used, because a call cut short would otherwise report only that it was
// cancelled.
rt::Error FromGError(GError* err, const Deadline& d, std::string_view what, rt::Duration timeout) {
  std::string msg = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  if (d.expired()) return rt::Errorf("keyring {}: no answer within {}", what, rt::FormatDuration(timeout));
  return rt::Errorf("keyring {}: {}", what, msg);
}

// The Deadline starts once the mutex is held, so waiting for another caller is not counted: with a
// time-out of 10 s, a second caller may wait about 20 s in all.
class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(rt::Duration timeout) : timeout_(timeout) {}

  rt::Error Set(const std::string& service, const std::string& key, const std::string& secret) override {
    std::lock_guard<std::mutex> l(mu_);
    Deadline d(timeout_);
    GError* err = nullptr;
    std::string label = service + ":" + key;
    // The label is only for display; look-ups go by the attribute pairs, whose variadic list must
    // end with nullptr.
    gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), d.get(), &err,
                                             "service", service.c_str(), "username", key.c_str(), nullptr);
    if (!ok) return FromGError(err, d, "write", timeout_);
    return {};
  }

  rt::Result<std::string> Get(const std::string& service, const std::string& key) override {
    std::lock_guard<std::mutex> l(mu_);
    Deadline d(timeout_);
    GError* err = nullptr;
    gchar* value = secret_password_lookup_sync(Schema(), d.get(), &err, "service", service.c_str(), "username", key.c_str(), nullptr);
    // A null value means either a failure or no entry, and only err tells them apart, so it is
    // tested first.
    if (err) return rt::Unexpected(FromGError(err, d, "read", timeout_));
    if (!value) return rt::Unexpected(ErrSecretNotFound());
    std::string out(value);
    // The value belongs to the caller and is released with libsecret's own function, which also
    // wipes it.
    secret_password_free(value);
    return out;
  }

  rt::Error Delete(const std::string& service, const std::string& key) override {
    std::lock_guard<std::mutex> l(mu_);
    Deadline d(timeout_);
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(Schema(), d.get(), &err, "service", service.c_str(), "username", key.c_str(), nullptr);
    // As in Get, a false result without an error means that nothing matched.
    if (err) return FromGError(err, d, "delete", timeout_);
    if (!removed) return ErrSecretNotFound();
    return {};
  }

 private:
  std::mutex mu_;  // one call at a time: the store is reached rarely
  rt::Duration timeout_;
};

}  // namespace

rt::Error ErrSecretNotFound() {
  static const rt::Error err = rt::Error::New("secret not found in keyring");
  return err;
}

bool IsSecretNotFound(const rt::Error& err) { return err.Is(ErrSecretNotFound()); }

std::shared_ptr<CredentialStore> NewSecretServiceStore(rt::Duration timeout) {
  return std::make_shared<SecretServiceStore>(timeout);
}

rt::Error MemoryCredentialStore::Set(const std::string& service, const std::string& key, const std::string& secret) {
  std::lock_guard<std::mutex> l(mu_);
  // Counted before the injected failure is looked at, so a failed write counts too, as does a
  // Delete that finds nothing.
  ++writes_;
  if (!fail_.ok()) return fail_;
  entries_[{service, key}] = secret;
  return {};
}

rt::Result<std::string> MemoryCredentialStore::Get(const std::string& service, const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  if (!fail_.ok()) return rt::Unexpected(fail_);
  auto it = entries_.find({service, key});
  if (it == entries_.end()) return rt::Unexpected(ErrSecretNotFound());
  return it->second;
}

rt::Error MemoryCredentialStore::Delete(const std::string& service, const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  ++writes_;
  if (!fail_.ok()) return fail_;
  if (entries_.erase({service, key}) == 0) return ErrSecretNotFound();
  return {};
}

void MemoryCredentialStore::FailWith(rt::Error err) {
  std::lock_guard<std::mutex> l(mu_);
  // An empty error is ok(), so FailWith({}) makes the store work again with its entries intact.
  fail_ = std::move(err);
}

std::map<std::pair<std::string, std::string>, std::string> MemoryCredentialStore::Entries() const {
  std::lock_guard<std::mutex> l(mu_);
  // The copy is made under the lock, so later writes do not show in it.
  return entries_;
}

int MemoryCredentialStore::Writes() const {
  std::lock_guard<std::mutex> l(mu_);
  return writes_;
}

}  // namespace tulvo::platform
