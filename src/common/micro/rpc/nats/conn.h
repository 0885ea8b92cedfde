// One lazily made NATS connection, shared by the operations of a registry or
// a broker.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "rt/error.h"

namespace tulvo::rpc::natsconn {

class Conn {
 public:
  Conn() = default;
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Uses these URLs from the next connection on; closes the current one
  // when they differ.
  void SetURLs(std::vector<std::string> urls);
  std::vector<std::string> URLs() const;
  // The connection, made now when there is none; the error names the URLs.
  // It stays open while a caller holds it, also after Close.
  rt::Result<std::shared_ptr<natsConnection>> Get();
  bool Connected() const;
  void Close();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
  std::shared_ptr<natsConnection> nc_;
};

// "what: <status text>[: last error]".
rt::Error StatusError(std::string_view what, natsStatus s);

}  // namespace tulvo::rpc::natsconn
