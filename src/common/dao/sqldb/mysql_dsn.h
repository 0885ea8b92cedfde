// The Go MySQL DSN form:
//   [user[:password]@][net[(address)]]/dbname[?param=value&...]
// net is "tcp" (address host[:port], 127.0.0.1:3306 when left out) or
// "unix" (a socket path). Parameters: timeout, readTimeout, writeTimeout (Go
// durations), charset (the first of a comma list), collation, tls (true,
// false, skip-verify), parseTime, loc, allowNativePasswords,
// clientFoundRows. Any other parameter is refused rather than ignored.
// Error texts never repeat the DSN, which may hold a password.
#pragma once

#include <string>
#include <string_view>

#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::sqldb {

struct MySQLConfig {
  enum class Net { kTCP, kUnix };
  enum class TLS { kOff, kVerify, kSkipVerify };

  std::string user;
  std::string password;
  Net net = Net::kTCP;
  std::string host = "127.0.0.1";  // kTCP
  unsigned port = 3306;            // kTCP
  std::string socket;              // kUnix
  std::string dbName;              // may be empty: no default database
  std::string charset = "utf8mb4";
  std::string collation;
  rt::Duration timeout{0};  // connect; 0: the system's
  rt::Duration readTimeout{0};
  rt::Duration writeTimeout{0};
  TLS tls = TLS::kOff;
  bool clientFoundRows = false;
};

rt::Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn);

// "`name`" with every backtick doubled: a database or table name as an SQL
// identifier, whatever it holds.
std::string QuoteMySQLIdentifier(std::string_view name);

}  // namespace tulvo::sqldb
