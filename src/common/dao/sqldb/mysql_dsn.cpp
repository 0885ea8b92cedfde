/*
 * Turns a DSN of the form user:password@net(address)/name?key=value into a MySQLConfig, and quotes
 * identifiers for SQL text. The part before the last slash goes to ParseAddress once the user is
 * split off, and each parameter after it goes to SetParam. The first fault ends the parse with an
 * "invalid DSN: " error, and parts left out keep the config's defaults.
 */
#include "common/dao/sqldb/mysql_dsn.h"

#include <charconv>

#include "rt/text.h"
#include "rt/url.h"

namespace tulvo::sqldb {
namespace {

rt::Error Invalid(std::string_view why) { return rt::Errorf("invalid DSN: {}", why); }

rt::Result<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return rt::Unexpected(rt::Error::New("not a boolean"));
}

// A charset or collation name goes into SQL text: letters, digits, "_".
bool PlainName(std::string_view s) {
  // The connector puts these names unquoted into SET NAMES, so an empty name, a space or a quote
  // must not get through.
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

rt::Error SetParam(MySQLConfig& cfg, const std::string& key, const std::string& value) {
  auto bad = [&] { return Invalid(fmt::format("bad value for {}", key)); };
  auto duration = [&](rt::Duration& out) -> rt::Error {
    auto d = rt::ParseDuration(value);
    // Zero passes, and the connector treats it as no timeout set.
    if (!d || d->count() < 0) return bad();
    out = *d;
    return {};
  };
  if (key == "timeout") return duration(cfg.timeout);
  if (key == "readTimeout") return duration(cfg.readTimeout);
  if (key == "writeTimeout") return duration(cfg.writeTimeout);
  if (key == "charset") {
    // Only the first name of a list counts: "utf8mb4,utf8" gives utf8mb4, and the rest is not even
    // checked.
    std::string first(rt::Cut(value, ",").before);
    if (!PlainName(first)) return bad();
    cfg.charset = first;
    return {};
  }
  if (key == "collation") {
    if (!PlainName(value)) return bad();
    cfg.collation = value;
    return {};
  }
  if (key == "tls") {
    // Tested first, because ParseBool would refuse it.
    if (value == "skip-verify") {
      cfg.tls = MySQLConfig::TLS::kSkipVerify;
    } else if (auto b = ParseBool(value)) {
      cfg.tls = *b ? MySQLConfig::TLS::kVerify : MySQLConfig::TLS::kOff;
    } else {
      return bad();
    }
    return {};
  }
  if (key == "clientFoundRows") {
    auto b = ParseBool(value);
    if (!b) return bad();
    cfg.clientFoundRows = *b;
    return {};
  }
  // Accepted for the DSNs written for other clients; they change nothing
  // here (times come back as texts, native passwords are always allowed).
  if (key == "parseTime" || key == "allowNativePasswords") {
    return ParseBool(value) ? rt::Error{} : bad();
  }
  if (key == "loc") return {};
  // Keys are case-sensitive, so a misspelt "readtimeout" is reported rather than ignored.
  return Invalid(fmt::format("unknown parameter {}", key));
}

rt::Error ParseAddress(MySQLConfig& cfg, std::string_view netAddr) {
  if (netAddr.empty()) return {};
  std::string_view net = netAddr, addr;
  if (auto open = netAddr.find('('); open != std::string_view::npos) {
    if (netAddr.back() != ')') return Invalid("the network address is not closed by \")\"");
    net = netAddr.substr(0, open);
    // The 2 takes off both parentheses: "tcp(db:3307)" has 12 characters with the "(" at 3, which
    // leaves 12 - 3 - 2 = 7, "db:3307".
    addr = netAddr.substr(open + 1, netAddr.size() - open - 2);
  }
  if (net == "unix") {
    cfg.net = MySQLConfig::Net::kUnix;
    cfg.socket = addr.empty() ? "/tmp/mysql.sock" : std::string(addr);
    return {};
  }
  if (net != "tcp") return Invalid(fmt::format("unknown network {}", net));
  cfg.net = MySQLConfig::Net::kTCP;
  if (addr.empty()) return {};
  std::string_view host = addr, port;
  if (addr.front() == '[') {  // [v6]:port
    auto close = addr.find(']');
    if (close == std::string_view::npos) return Invalid("bad address");
    // Drops the brackets, so "[::1]:3307" gives the host "::1". IPv6 addresses need them, as the
    // other branch cuts at the last colon.
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Invalid("bad address");
      port = rest.substr(1);
    }
  } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  // Either half may be missing: ":3307" keeps the default host, "db:" the default port.
  if (!host.empty()) cfg.host = std::string(host);
  if (!port.empty()) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The digits must fill the whole text, so "3306x" is refused, as are 0 and 65536.
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) return Invalid("bad port");
    cfg.port = p;
  }
  return {};
}

}  // namespace

rt::Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn) {
  MySQLConfig cfg;
  // The last slash, because a socket path has slashes too, as in "unix(/tmp/a.sock)/db". One in
  // the name or a parameter must therefore be written %2F.
  auto slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return rt::Unexpected(Invalid("missing the slash before the database name"));
  std::string_view head = dsn.substr(0, slash), tail = dsn.substr(slash + 1);

  // Cutting at the last "@" and then at the first ":" lets a password contain both:
  // "u:p:x@tcp(h)/d" gives the password "p:x". User and password are not unescaped.
  if (auto at = head.rfind('@'); at != std::string_view::npos) {
    auto userinfo = rt::Cut(head.substr(0, at), ":");
    cfg.user = std::string(userinfo.before);
    cfg.password = std::string(userinfo.after);
    head = head.substr(at + 1);
  }
  if (rt::Error e = ParseAddress(cfg, head); !e.ok()) return rt::Unexpected(e);

  auto q = rt::Cut(tail, "?");
  auto name = rt::url::PathUnescape(q.before);
  if (!name) return rt::Unexpected(Invalid("bad escape in the database name"));
  cfg.dbName = *name;
  if (q.found) {
    for (const std::string& part : rt::Split(q.after, "&")) {
      if (part.empty()) continue;
      auto kv = rt::Cut(part, "=");
      if (!kv.found) return rt::Unexpected(Invalid("a parameter without a value"));
      // Unescaped only after the split, so that %26 and %3D in a value do not act as separators. A
      // key given twice is applied twice, and the later value stays.
      auto key = rt::url::QueryUnescape(kv.before);
      auto value = rt::url::QueryUnescape(kv.after);
      if (!key || !value) return rt::Unexpected(Invalid("bad escape in the parameters"));
      if (rt::Error e = SetParam(cfg, *key, *value); !e.ok()) return rt::Unexpected(e);
    }
  }
  return cfg;
}

// Doubles each backtick inside the name so that it cannot end the quoting: a`b becomes `a``b`.
std::string QuoteMySQLIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  out += '`';
  return out;
}

}  // namespace tulvo::sqldb
