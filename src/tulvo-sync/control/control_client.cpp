/*
 * Finds the running agent by asking loopback ports for their configuration and comparing log
 * folders, and hands it a task change over a WebSocket. Each network step is started
 * asynchronously on a private io_context and driven to its end by RunUntil before the next begins.
 * The steps of one exchange share one deadline, so the limit covers the exchange as a whole. After
 * a timeout the socket is closed, so callers return at once.
 */
#include "tulvo-sync/control/control_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "tulvo-sync/common/messages.h"

namespace tulvo::agent::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Runs the operations started on `io` until they are done or the deadline
// passed; then the socket is closed, which ends them with an error.
bool RunUntil(asio::io_context& io, tcp::socket& socket, rt::SteadyTime deadline) {
  // The previous step left the context stopped when it ran out of work; without a restart the next
  // run would return immediately.
  io.restart();
  io.run_until(deadline);
  // Stopped means no work is left, so the handler has run and the caller's error code is set.
  if (io.stopped()) return true;
  beast::error_code ignored;
  socket.close(ignored);
  io.restart();
  // The cancelled handlers must run before returning, since they write to the caller's locals by
  // reference.
  io.run();
  return false;
}

tcp::endpoint Loopback(uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// The log folder named by the answer of GET "/config" on the port, or nothing.
std::optional<std::string> LogFolderAt(uint16_t port, rt::Duration limit) {
  asio::io_context io;
  tcp::socket socket(io);
  // One limit for connecting, sending and reading together, not for each.
  const auto deadline = rt::SteadyClock::now() + limit;
  beast::error_code ec;
  socket.async_connect(Loopback(port), [&](beast::error_code e) { ec = e; });
  if (!RunUntil(io, socket, deadline) || ec) return std::nullopt;
  http::request<http::empty_body> req{http::verb::get, "/config", 11};
  req.set(http::field::host, "localhost:" + std::to_string(port));
  http::async_write(socket, req, [&](beast::error_code e, size_t) { ec = e; });
  if (!RunUntil(io, socket, deadline) || ec) return std::nullopt;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Caps the answer at 8 MiB; a longer body ends the read with an error.
  parser.body_limit(8 << 20);
  http::async_read(socket, buf, parser, [&](beast::error_code e, size_t) { ec = e; });
  if (!RunUntil(io, socket, deadline) || ec) return std::nullopt;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  if (parser.get().result() != http::status::ok) return std::nullopt;
  // Parsing without exceptions: bad JSON gives a discarded value, which is not an object and fails
  // the next check.
  auto j = nlohmann::json::parse(parser.get().body(), nullptr, false);
  if (!j.is_object() || !j.contains("Logs") || !j["Logs"].is_object()) return std::nullopt;
  // A missing "Folder" reads as null here and is turned down by the string check.
  const auto& folder = j["Logs"]["Folder"];
  if (!folder.is_string()) return std::nullopt;
  return folder.get<std::string>();
}

}  // namespace

std::optional<std::string> FindAgentAddress(const config::Global& cfg, const FindAgentOptions& opts) {
  const std::string want = cfg.Logs().Folder;
  // Both ends are included and the lowest matching port wins. Ports are tried one after another,
  // so ten silent ones at 200 ms each take about two seconds.
  for (int port = opts.fromPort; port <= opts.toPort; ++port) {
    if (port <= 0 || port > 65535) continue;
    auto folder = LogFolderAt(static_cast<uint16_t>(port), opts.perPort);
    // The folders are compared as plain text, so two spellings of one path do not match.
    if (folder && *folder == want) return "localhost:" + std::to_string(port);
  }
  return std::nullopt;
}

rt::Error SendTaskChange(const std::string& address, const std::string& cmd, const config::Task& task, rt::Duration timeout) {
  const size_t colon = address.rfind(':');
  int port = 0;
  try {
    // "localhost:8080" gives 8080. A missing colon, or a port that is no number or too large for
    // an int, ends as 0 and is refused below. Only the port decides where to connect; the host
    // part serves the handshake and the error texts.
    port = colon == std::string::npos ? 0 : std::stoi(address.substr(colon + 1));
  } catch (const std::exception&) {
    port = 0;
  }
  if (port <= 0 || port > 65535) return rt::Errorf("invalid agent address \"{}\"", address);
  const auto deadline = rt::SteadyClock::now() + timeout;
  const auto late = [&] { return rt::Errorf("the agent at {} did not answer within {}", address, rt::FormatDuration(timeout)); };

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  // RunUntil closes the TCP socket beneath the WebSocket, which ends whichever WebSocket operation
  // is pending.
  tcp::socket& socket = ws.next_layer();
  beast::error_code ec;
  socket.async_connect(Loopback(static_cast<uint16_t>(port)), [&](beast::error_code e) { ec = e; });
  if (!RunUntil(io, socket, deadline)) return late();
  if (ec) return rt::Errorf("cannot reach the agent at {}: {}", address, ec.message());
  ws.read_message_max(8 << 20);
  ws.async_handshake(address, "/status", [&](beast::error_code e) { ec = e; });
  if (!RunUntil(io, socket, deadline)) return late();
  if (ec) return rt::Errorf("the agent at {} refused its status connection: {}", address, ec.message());

  const std::string change =
      common::NewMessage(common::MsgConfig, nlohmann::ordered_json{{"Cmd", cmd}, {"Task", config::ToJson(task)}}).Bytes();
  const std::string ping = common::NewMessage(common::MsgPing).Bytes();
  ws.text(true);
  // The change has to go before the PING, because the PONG is what tells that the change was dealt
  // with. Both strings outlive their writes, as asio::buffer only refers to them.
  for (const std::string* frame : {&change, &ping}) {
    ws.async_write(asio::buffer(*frame), [&](beast::error_code e, size_t) { ec = e; });
    if (!RunUntil(io, socket, deadline)) return late();
    if (ec) return rt::Errorf("cannot send the change to the agent at {}: {}", address, ec.message());
  }
  // States of running tasks may come in between; the answer to this
  // client's own messages is an ERROR before the PONG, or the PONG alone.
  for (;;) {
    beast::flat_buffer buf;
    ws.async_read(buf, [&](beast::error_code e, size_t) { ec = e; });
    // Still the deadline set at the start, so a steady flow of states cannot prolong the wait.
    if (!RunUntil(io, socket, deadline)) return late();
    if (ec) return rt::Errorf("the agent at {} closed the connection before it answered: {}", address, ec.message());
    auto j = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    // Frames that are not JSON objects are skipped, as are types other than the two below.
    if (!j.is_object()) continue;
    const std::string type = j.value("Type", "");
    if (type == common::MsgPong) break;
    if (type == common::MsgError) {
      const auto& content = j["Content"];
      // Content that is not a string is reported as its JSON text.
      return rt::Error::New(content.is_string() ? content.get<std::string>() : content.dump());
    }
  }
  // No closing handshake: the agent may still be answering the PING (it
  // sends the tasks' states), and the change is in.
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  return {};
}

}  // namespace tulvo::agent::control
