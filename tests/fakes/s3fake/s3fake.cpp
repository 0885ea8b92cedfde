/*
 * Serves HTTP/1.1 from one background thread: an accept loop starts a session for each connection,
 * and the session reads a request, records it, calls the test's handler and writes the reply its
 * flags ask for. The flags are tested in the order drop, silent, endless, cutBodyAt; what remains
 * is an ordinary or held answer, after which a keep-alive session reads again. The handler runs on
 * the network thread, so while it blocks no other connection moves. The request list is shared
 * with the test's threads under a mutex.
 */
#include "tests/fakes/s3fake/s3fake.h"

#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tulvo::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

struct S3Fake::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  mutable std::mutex mu;
  std::vector<FakeRequest> requests;
  // A session lives through the shared pointers its pending operations capture. With nothing
  // pending it would be destroyed and its socket closed, so a silent or held one is parked here
  // until the fake goes.
  std::vector<std::shared_ptr<void>> held;  // sessions kept open on purpose
  std::thread thread;

  struct Session : std::enable_shared_from_this<Session> {
    Impl* impl;
    tcp::socket socket;
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    bhttp::response<bhttp::string_body> res;
    Session(Impl* i, tcp::socket s) : impl(i), socket(std::move(s)) {}

    void Read() {
      req = {};
      auto self = shared_from_this();
      // A parser takes a single message, so each read makes a new one. The buffer stays with the
      // session, as it may already hold the start of the next request.
      auto parser = std::make_shared<bhttp::request_parser<bhttp::string_body>>();
      // Raises Beast's default limit for request bodies. A body over 64 MiB fails the read, and
      // the session ends with nothing recorded.
      parser->body_limit(64 * 1024 * 1024);
      bhttp::async_read(socket, buffer, *parser, [self, parser](beast::error_code ec, size_t) {
        if (ec) return;
        self->req = parser->release();
        self->Handle();
      });
    }

    void Handle() {
      FakeRequest fr;
      fr.method = std::string(req.method_string());
      fr.target = std::string(req.target());
      // "/b/k?x=1" gives path "/b/k" and query "x=1". Without a '?', q is npos and the path is the
      // whole target.
      auto q = fr.target.find('?');
      fr.path = fr.target.substr(0, q);
      fr.query = q == std::string::npos ? "" : fr.target.substr(q + 1);
      // A header sent twice keeps its last value.
      for (const auto& f : req) fr.headers[Lower(std::string(f.name_string()))] = std::string(f.value());
      fr.body = req.body();
      {
        // Recorded before the handler runs, so dropped and silent requests count too. The lock
        // ends first, which lets a handler call Requests() without deadlock.
        std::lock_guard lk(impl->mu);
        impl->requests.push_back(fr);
      }
      FakeReply reply = impl->handler(fr);
      if (reply.drop) {
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        return;
      }
      if (reply.silent) {
        std::lock_guard lk(impl->mu);
        impl->held.push_back(shared_from_this());
        return;
      }
      if (reply.endless) {
        auto head = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\n");
        for (const auto& [k, v] : reply.headers) *head += k + ": " + v + "\r\n";
        *head += "Transfer-Encoding: chunked\r\n\r\n";
        // A body of "hello" becomes "5\r\nhello\r\n". The body must not be empty: a chunk of size
        // 0 marks the end of the stream.
        auto chunk = std::make_shared<std::string>(HexSize(reply.body.size()) + "\r\n" + reply.body + "\r\n");
        auto self = shared_from_this();
        asio::async_write(socket, asio::buffer(*head), [self, head, chunk](beast::error_code ec, size_t) {
          if (!ec) self->WriteForEver(chunk);
        });
        return;
      }
      // Tests whether a value is set, so 0 counts and sends the head alone. With a 10-byte body
      // and a cut at 4, the head announces 10 bytes and 4 follow.
      if (reply.cutBodyAt) {
        auto raw = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\n");
        for (const auto& [k, v] : reply.headers) *raw += k + ": " + v + "\r\n";
        *raw += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        *raw += reply.body.substr(0, *reply.cutBodyAt);
        auto self = shared_from_this();
        asio::async_write(socket, asio::buffer(*raw), [self, raw](beast::error_code, size_t) {
          beast::error_code e;
          self->socket.shutdown(tcp::socket::shutdown_both, e);
          self->socket.close(e);
        });
        return;
      }
      res = {};
      res.version(11);
      res.result(static_cast<unsigned>(reply.status));
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      bool head = fr.method == "HEAD";
      res.body() = head ? std::string() : reply.body;
      res.keep_alive(req.keep_alive());
      // HEAD announces the length the body would have and sends none of it. A held reply of 5
      // bytes announces 6, so the client keeps waiting for the last one.
      if (head) {
        res.content_length(reply.body.size());
      } else if (reply.hold) {
        res.content_length(reply.body.size() + 1);
      } else {
        res.prepare_payload();
      }
      auto self = shared_from_this();
      // The serializer refers to res instead of copying it, so both must outlive the write: res as
      // a member of the session, sr through the capture in done.
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(res);
      if (head) sr->split(true);
      bool hold = reply.hold;
      auto done = [self, sr, hold](beast::error_code ec, size_t) {
        if (ec) return;
        if (hold) {
          self->impl->held.push_back(self);
          return;
        }
        // Closing just the sending side lets the client read the whole answer and then see end of
        // file.
        if (!self->res.keep_alive()) {
          beast::error_code e;
          self->socket.shutdown(tcp::socket::shutdown_send, e);
          return;
        }
        self->Read();
      };
      if (head) {
        bhttp::async_write_header(socket, *sr, done);
      } else {
        bhttp::async_write(socket, *sr, done);
      }
    }

    // Each finished write starts the next with the same chunk; a failed write, as when the client
    // has gone, ends the loop.
    void WriteForEver(std::shared_ptr<std::string> chunk) {
      auto self = shared_from_this();
      asio::async_write(socket, asio::buffer(*chunk), [self, chunk](beast::error_code ec, size_t) {
        if (!ec) self->WriteForEver(chunk);
      });
    }
  };

  static std::string HexSize(size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
  }

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      // Closing the acceptor completes the pending accept with an error, which ends the loop.
      if (ec) return;
      std::make_shared<Session>(this, std::move(s))->Read();
      Accept();
    });
  }
};

S3Fake::S3Fake(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when it has no work. The socket
  // already listens by then, so Port() is valid as soon as the constructor returns.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

S3Fake::~S3Fake() {
  asio::post(impl_->io, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->io.stop();
  // The thread's callbacks use impl_, so it must have ended before impl_ is destroyed. This waits
  // for a handler that is still running.
  impl_->thread.join();
}

uint16_t S3Fake::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<FakeRequest> S3Fake::Requests() const {
  // Returns a copy made under the lock, so a test can walk it while more requests arrive.
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

size_t S3Fake::RequestCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests.size();
}

std::string ErrorXML(const std::string& code, const std::string& message, const std::string& region) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code>";
  // An empty message or region leaves its element out altogether.
  if (!message.empty()) out += "<Message>" + message + "</Message>";
  if (!region.empty()) out += "<Region>" + region + "</Region>";
  return out + "<RequestId>req-1</RequestId><HostId>host-1</HostId></Error>";
}

}  // namespace tulvo::testing
