// Access keys behind a provider that can hand out fresh ones, and the
// signature versions they call for.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "rt/error.h"

namespace tulvo::s3client::credentials {

enum class SignatureType : int {
  SignatureDefault = 0,
  SignatureV4 = 1,
  SignatureV2 = 2,
  SignatureV4Streaming = 3,
  SignatureAnonymous = 4,
};
using enum SignatureType;

bool IsV2(SignatureType t);
bool IsV4(SignatureType t);  // the default type means version 4
bool IsStreamingV4(SignatureType t);
bool IsAnonymous(SignatureType t);
// "S3v2", "S3v4", "S3v4Streaming", else "Anonymous".
std::string String(SignatureType t);

struct Value {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  SignatureType SignerType = SignatureDefault;
  friend bool operator==(const Value&, const Value&) = default;
};

struct RetrieveResult {
  Value value;
  rt::Error err;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual bool IsExpired() = 0;
  virtual RetrieveResult Retrieve() = 0;
};

// Fixed keys; keys with an empty access or secret key retrieve as anonymous.
class Static final : public Provider {
 public:
  explicit Static(Value v) : value_(std::move(v)) {}
  bool IsExpired() override { return false; }
  RetrieveResult Retrieve() override;
  const Value& Stored() const { return value_; }

 private:
  Value value_;
};

// Caches the provider's keys; the first Get always retrieves. Shared by every
// copy of a client, so all of it is serialised on one mutex (a provider must
// not call back into its Credentials).
class Credentials {
 public:
  explicit Credentials(std::unique_ptr<Provider> provider) : provider_(std::move(provider)) {}

  // The cached keys, fetched again when stale. A retrieval error leaves the
  // cache and the refresh flag as they were.
  RetrieveResult Get();
  void Expire();
  bool IsExpired();

 private:
  std::mutex mu_;
  Value creds_;
  bool forceRefresh_ = true;
  std::unique_ptr<Provider> provider_;
};

std::shared_ptr<Credentials> New(std::unique_ptr<Provider> provider);
std::shared_ptr<Credentials> NewStatic(std::string accessKey, std::string secretKey, std::string sessionToken,
                                       SignatureType type);
std::shared_ptr<Credentials> NewStaticV4(std::string accessKey, std::string secretKey, std::string sessionToken);

}  // namespace tulvo::s3client::credentials
