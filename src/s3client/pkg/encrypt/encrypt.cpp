#include "s3client/pkg/encrypt/encrypt.h"

#include "s3client/pkg/s3signer/digest.h"

namespace tulvo::s3client::encrypt {
namespace {

class SSECKey final : public ServerSide {
 public:
  SSECKey(std::string key, bool copy) : key_(std::move(key)), copy_(copy) {}
  void Marshal(http::Header& h) const override {
    std::string prefix = copy_ ? "X-Amz-Copy-Source-Server-Side-Encryption-Customer-"
                               : "X-Amz-Server-Side-Encryption-Customer-";
    h.Set(prefix + "Algorithm", "AES256");
    h.Set(prefix + "Key", s3signer::Base64Encode(key_));
    h.Set(prefix + "Key-MD5", s3signer::Base64Encode(s3signer::SumMD5(key_)));
  }
  std::string Type() const override { return kSSEC; }
  bool copy() const { return copy_; }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  bool copy_;
};

std::shared_ptr<ServerSide> Convert(std::shared_ptr<ServerSide> s, bool toCopy) {
  auto* k = dynamic_cast<const SSECKey*>(s.get());
  if (!k || k->copy() == toCopy) return s;
  return std::make_shared<SSECKey>(k->key(), toCopy);
}

}  // namespace

rt::Result<std::shared_ptr<ServerSide>> NewSSEC(std::string_view key) {
  if (key.size() != 32) return rt::Unexpected(rt::Error::New("encrypt: invalid SSE-C key length"));
  return std::shared_ptr<ServerSide>(std::make_shared<SSECKey>(std::string(key), false));
}

std::shared_ptr<ServerSide> SSE(std::shared_ptr<ServerSide> s) { return Convert(std::move(s), false); }
std::shared_ptr<ServerSide> SSECopy(std::shared_ptr<ServerSide> s) { return Convert(std::move(s), true); }

bool IsCopyForm(const ServerSide* s) {
  auto* k = dynamic_cast<const SSECKey*>(s);
  return k && k->copy();
}

}  // namespace tulvo::s3client::encrypt
