/*
 * Classifies signature types and caches a provider's keys. Get asks the provider only when the
 * refresh flag is set or the provider reports expiry, and otherwise returns the cached value.
 * Expire merely sets the flag, so the fetch happens in the next Get. The factories nest:
 * NewStaticV4 goes through NewStatic, which hands a Static provider to New.
 */
#include "s3client/pkg/credentials/credentials.h"

namespace tulvo::s3client::credentials {

bool IsV2(SignatureType t) { return t == SignatureV2; }
bool IsV4(SignatureType t) { return t == SignatureV4 || t == SignatureDefault; }
bool IsStreamingV4(SignatureType t) { return t == SignatureV4Streaming; }
bool IsAnonymous(SignatureType t) { return t == SignatureAnonymous; }

std::string String(SignatureType t) {
  if (IsV2(t)) return "S3v2";
  if (IsV4(t)) return "S3v4";
  if (IsStreamingV4(t)) return "S3v4Streaming";
  return "Anonymous";
}

RetrieveResult Static::Retrieve() {
  // With either key empty, the stored session token and signer type are dropped too, leaving an
  // empty value marked anonymous.
  if (value_.AccessKeyID.empty() || value_.SecretAccessKey.empty()) {
    return {{.SignerType = SignatureAnonymous}, {}};
  }
  return {value_, {}};
}

RetrieveResult Credentials::Get() {
  std::lock_guard lk(mu_);
  // The flag starts true and Static never expires, so fixed keys are retrieved once, then again
  // only after Expire.
  if (forceRefresh_ || provider_->IsExpired()) {
    auto r = provider_->Retrieve();
    if (!r.err.ok()) return {{}, r.err};
    creds_ = r.value;
    forceRefresh_ = false;
  }
  return {creds_, {}};
}

void Credentials::Expire() {
  std::lock_guard lk(mu_);
  forceRefresh_ = true;
}

bool Credentials::IsExpired() {
  std::lock_guard lk(mu_);
  return forceRefresh_ || provider_->IsExpired();
}

std::shared_ptr<Credentials> New(std::unique_ptr<Provider> provider) {
  return std::make_shared<Credentials>(std::move(provider));
}

std::shared_ptr<Credentials> NewStatic(std::string accessKey, std::string secretKey, std::string sessionToken,
                                       SignatureType type) {
  return New(std::make_unique<Static>(Value{std::move(accessKey), std::move(secretKey), std::move(sessionToken), type}));
}

std::shared_ptr<Credentials> NewStaticV4(std::string accessKey, std::string secretKey, std::string sessionToken) {
  return NewStatic(std::move(accessKey), std::move(secretKey), std::move(sessionToken), SignatureV4);
}

}  // namespace tulvo::s3client::credentials
