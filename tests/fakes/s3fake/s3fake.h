// A scriptable in-process HTTP peer for the S3 client's tests: every request
// is recorded and answered by the test's handler, which can also drop the
// connection without an answer. Listens on 127.0.0.1 on a free port.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tulvo::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query, undecoded
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool drop = false;  // close the connection instead of answering
  // Send the head (announcing the whole body) and only this many bytes of
  // the body, then close the connection: a transfer broken midway.
  std::optional<size_t> cutBodyAt;
  // Send the body, announce one byte more and keep the connection open
  // without a word until the client goes: a server that never finishes.
  bool hold = false;
  // Send the head without a length, then the body over and over as chunks
  // until the client goes: a body that never ends.
  bool endless = false;
  // Read the request and answer nothing, keeping the connection open until
  // the client goes: a server that stalls before its answer.
  bool silent = false;
};

class S3Fake {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;
  explicit S3Fake(Handler handler);
  ~S3Fake();
  S3Fake(const S3Fake&) = delete;
  S3Fake& operator=(const S3Fake&) = delete;

  uint16_t Port() const;
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::vector<FakeRequest> Requests() const;
  size_t RequestCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An S3 error document.
std::string ErrorXML(const std::string& code, const std::string& message = "", const std::string& region = "");

}  // namespace tulvo::testing
