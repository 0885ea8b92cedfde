// The operating system's credential store: secrets kept by service name and
// key, outside any file of the agent. On Linux it is the desktop's Secret
// Service (libsecret); there is no file fallback, so a machine without one
// keeps secrets in memory only and every call reports why.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Writes the entry, replacing one stored under the same service and key.
  virtual rt::Error Set(const std::string& service, const std::string& key, const std::string& secret) = 0;
  // The entry's secret; ErrSecretNotFound() when there is none.
  virtual rt::Result<std::string> Get(const std::string& service, const std::string& key) = 0;
  // Removes the entry; ErrSecretNotFound() when there was none.
  virtual rt::Error Delete(const std::string& service, const std::string& key) = 0;
};

// "secret not found in keyring"; test with IsSecretNotFound.
rt::Error ErrSecretNotFound();
bool IsSecretNotFound(const rt::Error& err);

// The Secret Service of the session bus. Each call gives up after `timeout`
// (an unlock prompt nobody answers, a bus that does not reply) with an error.
// Entries carry the attributes "service" and "username" (the key) and the
// label "<service>:<key>".
std::shared_ptr<CredentialStore> NewSecretServiceStore(rt::Duration timeout = std::chrono::seconds(10));

// An in-memory store for tests, with an injectable failure.
class MemoryCredentialStore : public CredentialStore {
 public:
  rt::Error Set(const std::string& service, const std::string& key, const std::string& secret) override;
  rt::Result<std::string> Get(const std::string& service, const std::string& key) override;
  rt::Error Delete(const std::string& service, const std::string& key) override;

  // While set, every call fails with this error and changes nothing.
  void FailWith(rt::Error err);
  // The entries by (service, key).
  std::map<std::pair<std::string, std::string>, std::string> Entries() const;
  // Calls of Set and Delete so far (reads are not counted).
  int Writes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  rt::Error fail_;
  int writes_ = 0;
};

}  // namespace tulvo::platform
