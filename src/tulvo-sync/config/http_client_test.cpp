// The agent's HTTP client against loopback servers: TLS with and without
// certificate checks, time-outs, cancellation and what an answer carries.
#include <cstdlib>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include "tests/fakes/oidc/oidc_server.h"
#include "tests/testutil/tempdir.h"
#include "rt/timer.h"
#include "tulvo-sync/config/http_client.h"

using namespace tulvo;
using namespace tulvo::agent::config;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Answers each TLS connection once with 200 "secure", with a self-signed
// certificate made for the test.
class TlsServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so a client that
  // connects before the thread runs just waits in the queue.
  TlsServer() : ssl_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    std::string cert = dir_.Join("cert.pem"), key = dir_.Join("key.pem");
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                      key + "' -out '" + cert + "' >/dev/null 2>&1";
    // When the command fails, the constructor returns without starting a thread and the test skips
    // itself.
    ok_ = std::system(cmd.c_str()) == 0;
    if (!ok_) return;
    ssl_.use_certificate_chain_file(cert);
    ssl_.use_private_key_file(key, asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    // Started last, because the thread uses the certificate and key loaded above.
    thread_ = std::thread([this] {
      while (!stopping_) {
        asio::ip::tcp::socket sock(io_);
        boost::system::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec || stopping_) return;
        boost::beast::ssl_stream<asio::ip::tcp::socket> tls(std::move(sock), ssl_);
        tls.handshake(asio::ssl::stream_base::server, ec);
        // The loop goes on after a failed handshake, since the same server must still answer the
        // second, unchecked request of the test.
        if (ec) continue;  // the client refused the certificate
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(tls, buf, req, ec);
        if (ec) continue;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.body() = "secure";
        res.keep_alive(false);
        res.prepare_payload();
        http::write(tls, res, ec);
        tls.shutdown(ec);
      }
    });
  }
  ~TlsServer() {
    // The flag must be set before the connection below. The thread blocks in accept, the
    // connection wakes it, and it then sees the flag and returns. If setup failed, port_ is 0, the
    // connect error lands in ec and there is no thread to join.
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket wake(io_);
    wake.connect({asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/a/frontend/bootconf"; }

 private:
  testutil::TempDir dir_{"tls-server"};
  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(HttpClient, CertificatesAreCheckedUnlessTheLoginSaysOtherwise) {
  TlsServer server;
  if (!server.ok()) GTEST_SKIP() << "openssl could not make a test certificate";
  HttpCall call;
  call.url = server.URL();
  call.timeout = 10s;
  auto checked = HttpDo(rt::Background(), call);
  ASSERT_FALSE(checked);
  // The word comes from curl's own text for a failed peer verification, which HttpDo appends to
  // the method and URL.
  EXPECT_NE(checked.error().Message().find("certificate"), std::string::npos) << checked.error().Message();
  call.insecureSkipVerify = true;
  auto trusted = HttpDo(rt::Background(), call);
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->statusText, "200 OK");
  EXPECT_EQ(trusted->body, "secure");
}

TEST(HttpClient, ATimeOutOrACancelledContextEndsTheRequest) {
  tulvo::testing::OidcServer server;
  // The server holds its answer for 5 s. The 3 s limits below are shorter, so they show that the
  // client gave up and did not wait for the answer.
  server.SetBootconf({200, "{}", 5000ms});
  HttpCall call;
  call.url = server.URL() + "/a/frontend/bootconf";
  call.timeout = 300ms;
  auto started = rt::SteadyClock::now();
  auto slow = HttpDo(rt::Background(), call);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(), "GET " + call.url + ": timed out after 300ms");
  EXPECT_LT(rt::SteadyClock::now() - started, 3s);

  call.timeout = 30s;
  auto cc = rt::WithCancel(rt::Background());
  // Fires while HttpDo is blocked. Curl notices at its next progress call, up to about a second
  // later, which the 3 s limit allows for.
  rt::Timer cancel = rt::Timer::AfterFunc(200ms, cc.cancel);
  started = rt::SteadyClock::now();
  auto cancelled = HttpDo(cc.ctx, call);
  ASSERT_FALSE(cancelled);
  // The time-out is now 30 s, so the context's error must be the one reported, with the same "GET
  // url: " in front.
  EXPECT_EQ(cancelled.error().Message(), "GET " + call.url + ": context canceled");
  EXPECT_LT(rt::SteadyClock::now() - started, 3s);

  // No server is expected on port 1, so this is a transport error. The rest of the message is
  // curl's text, so the test pins just the prefix.
  auto refused = HttpDo(rt::Background(), HttpCall{.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("GET http://127.0.0.1:1/: ")) << refused.error().Message();
}

}  // namespace
