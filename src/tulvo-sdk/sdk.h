// The SDK transports of the server connection: the settings of a connection
// (SdkConfig) and of its S3 gateway (S3Config), the per-process token store
// with the OpenID Connect password grant (RetrieveToken), the HTTP transport
// that adds configured headers, the S3 gateway client that reads and writes
// node contents, and the certificates a server presented (ServerCerts).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"
#include "rt/io.h"
#include "rt/time.h"
#include "s3client/http/message.h"
#include "tree/tree.pb.h"

namespace tulvo::sdk {

class ServerCerts;

struct SdkConfig {
  std::string Url;  // scheme, host, optional port; no trailing "/"
  std::string ClientKey;
  std::string ClientSecret;
  std::string User;
  std::string Password;
  std::string IdToken;  // used unchanged when set
  std::string RefreshToken;
  int64_t TokenExpiresAt = 0;  // seconds since the epoch
  bool SkipVerify = false;
  bool UseTokenCache = false;
  std::map<std::string, std::string> CustomHeaders;
  // Under SkipVerify, the certificates trusted for Url: those the server
  // presented at first contact, pinned for this connection's owner (see
  // ServerCerts). Without a pool SkipVerify refuses HTTPS.
  std::shared_ptr<ServerCerts> Pins;
};

struct S3Config {
  std::string Bucket;
  std::string Endpoint;  // the gateway's URL: scheme and host
  std::string Region;
  std::string ApiKey;
  std::string ApiSecret;
  bool UseDovraSpecificHeader = false;
  bool IsDebug = false;
};

// The option records of object operations.
struct GetRequestData {
  int64_t StartOffset = 0;
  int64_t Length = -1;  // -1: the whole object
  std::string VersionId;
};
struct PutRequestData {
  int64_t Size = -1;  // -1: unknown
  std::map<std::string, std::string> Metadata;
};
struct CopyRequestData {
  std::map<std::string, std::string> Metadata;
};

// Tokens by connection (the MD5 of its Url and credentials), in memory only.
// Entries live 20 minutes unless stored with another lifetime; expired ones
// are swept at most every 10 minutes, on use. Safe for concurrent use.
class TokenStore {
 public:
  void Store(const SdkConfig& c, const std::string& token, rt::Duration lifetime = std::chrono::minutes(20));
  // "" when none is kept or it expired.
  std::string TokenFor(const SdkConfig& c);

 private:
  void sweepLocked(rt::Time now);
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, rt::Time>> entries_;
  rt::Time lastSweep_ = rt::ZeroTime();
};
TokenStore& DefaultTokenStore();
std::string computeKey(const SdkConfig& c);

// The bearer token of the connection: from the store when UseTokenCache is
// set, else IdToken when set (stored for the time it has left), else an
// OpenID Connect password grant (POST Url + "/auth/dex/token"), stored for
// "expires_in" minus 60 seconds. Errors: the transport's unchanged; "could not
// unmarshall response with status %d: %s\nerror cause: %s"; "could not
// retrieve token, %s: %s"; a grant answer without a text "id_token" or a
// numeric "expires_in" is "could not retrieve token: the answer has no ...".
rt::Result<std::string> RetrieveToken(const SdkConfig& c, TokenStore& store = DefaultTokenStore());

// Sets every configured header (canonical name, replacing the request's
// values) and hands the request on.
class CustomHeaderRoundTripper final : public s3client::http::Transport {
 public:
  CustomHeaderRoundTripper(std::shared_ptr<s3client::http::Transport> rt, std::map<std::string, std::string> headers)
      : rt_(std::move(rt)), Headers(std::move(headers)) {}
  s3client::http::RoundTripResult RoundTrip(s3client::http::Request& req) override;

 private:
  std::shared_ptr<s3client::http::Transport> rt_;

 public:
  std::map<std::string, std::string> Headers;
};

// The HTTP transport of a connection: the process's default one, or under
// SkipVerify one trusting only the pinned certificates; wrapped in a
// CustomHeaderRoundTripper when CustomHeaders is not empty.
rt::Result<std::shared_ptr<s3client::http::Transport>> NewTransport(const SdkConfig& c);

// Contents of nodes through the server's S3 gateway; each operation makes
// its own client, signed with the token as access key and ApiSecret.
class S3Client {
 public:
  S3Client(SdkConfig config, S3Config s3config) : config(std::move(config)), s3config(std::move(s3config)) {}
  rt::Result<std::shared_ptr<rt::ReadCloser>> GetObject(const rt::Context& ctx, const ::tree::Node& node, const GetRequestData& rd);
  rt::Result<int64_t> PutObject(const rt::Context& ctx, const ::tree::Node& node, std::shared_ptr<rt::Reader> reader,
                                const PutRequestData& rd);
  // Always 0 bytes; the copy's error.
  rt::Result<int64_t> CopyObject(const rt::Context& ctx, const ::tree::Node& from, const ::tree::Node& to, const CopyRequestData& rd);

  SdkConfig config;
  S3Config s3config;
};

// The certificates a server's HTTPS address presents, fetched once (TLS over
// TCP, 1 s dial time-out, the chain checked against the system's roots
// unless skipVerify, and then kept with the root that anchors it) and kept
// until Forget. They are the only roots its
// gRPC connection trusts; under SkipVerify they are also the only ones the
// HTTPS requests trust: a certificate changed after the first contact is
// refused until the owner forgets the pins (after a failed handshake) and
// the next contact pins the new one.
class ServerCerts {
 public:
  ServerCerts(std::string url, bool skipVerify) : url_(std::move(url)), skipVerify_(skipVerify) {}
  ~ServerCerts();
  // The chain as PEM text.
  rt::Result<std::string> PEM();
  // A file name holding PEM() (an in-memory file of this process), for
  // transports that read roots from files.
  rt::Result<std::string> CAFile();
  // The transport trusting these certificates only (made once per pinning).
  rt::Result<std::shared_ptr<s3client::http::Transport>> Transport();
  void Forget();
  // How many times the address was dialled.
  int Dials() const;

 private:
  std::string url_;
  bool skipVerify_;
  mutable std::mutex mu_;
  std::string pem_;
  std::string file_;
  std::vector<int> fds_;
  std::shared_ptr<s3client::http::Transport> transport_;
  int dials_ = 0;
};

}  // namespace tulvo::sdk
