/*
 * Checks the DSN parser and the identifier quoting of the MySQL side without a server. Accepted
 * strings are held against a whole expected MySQLConfig, refused ones against the prefix of the
 * error text and the absence of the password. Both tables go through ParseMySQLDSN in a loop, with
 * SCOPED_TRACE naming the DSN in a failure.
 */
#include "common/dao/sqldb/mysql_dsn.h"

#include <gtest/gtest.h>

#include "tests/testutil/status.h"

namespace tulvo::sqldb {
namespace {

using namespace std::chrono_literals;

TEST(MySQLDSNTest, ParsesTheGoForm) {
  struct Case {
    std::string dsn;
    MySQLConfig want;
  };
  // Each edit starts from a default MySQLConfig, so a case names just the fields its DSN changes
  // and the rest are checked against the defaults.
  auto cfg = [](auto&& edit) {
    MySQLConfig c;
    edit(c);
    return c;
  };
  const std::vector<Case> cases{
      {"/", MySQLConfig{}},
      {"user:pa:ss@word@tcp(db.example:3307)/cells", cfg([](MySQLConfig& c) {
         // The password holds both separators: the user ends at the first colon, and the password
         // runs to the last @ before the net.
         c.user = "user";
         c.password = "pa:ss@word";
         c.host = "db.example";
         c.port = 3307;
         c.dbName = "cells";
       })},
      {"root@tcp(localhost)/x%60y", cfg([](MySQLConfig& c) {
         c.user = "root";
         c.host = "localhost";
         // %60 decodes to a backtick in the name, and the port left out of the address stays 3306.
         c.dbName = "x`y";
       })},
      {"u:p@tcp([::1]:3310)/db", cfg([](MySQLConfig& c) {
         c.user = "u";
         c.password = "p";
         c.host = "::1";
         c.port = 3310;
         c.dbName = "db";
       })},
      {"u@unix(/run/my sql/sock)/a`b", cfg([](MySQLConfig& c) {
         c.user = "u";
         c.net = MySQLConfig::Net::kUnix;
         c.socket = "/run/my sql/sock";
         c.dbName = "a`b";
       })},
      {"u@tcp/db?timeout=1.5s&readTimeout=30s&writeTimeout=1m&charset=latin1,utf8&collation=latin1_bin&tls=skip-verify"
       "&parseTime=true&loc=Local&allowNativePasswords=1&clientFoundRows=true",
       cfg([](MySQLConfig& c) {
         c.user = "u";
         c.dbName = "db";
         // 1.5s is 1500 ms and 1m is 60 s; parseTime, loc and allowNativePasswords are accepted
         // but have no field to show up in.
         c.timeout = 1500ms;
         c.readTimeout = 30s;
         c.writeTimeout = 60s;
         c.charset = "latin1";
         c.collation = "latin1_bin";
         c.tls = MySQLConfig::TLS::kSkipVerify;
         c.clientFoundRows = true;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto got = ParseMySQLDSN(c.dsn);
    ASSERT_OK(got);
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->net, c.want.net);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->socket, c.want.socket);
    EXPECT_EQ(got->dbName, c.want.dbName);
    EXPECT_EQ(got->charset, c.want.charset);
    EXPECT_EQ(got->collation, c.want.collation);
    EXPECT_EQ(got->timeout, c.want.timeout);
    EXPECT_EQ(got->readTimeout, c.want.readTimeout);
    EXPECT_EQ(got->writeTimeout, c.want.writeTimeout);
    EXPECT_EQ(got->tls, c.want.tls);
    EXPECT_EQ(got->clientFoundRows, c.want.clientFoundRows);
  }
}

TEST(MySQLDSNTest, RefusesWhatItCannotReadWithoutRepeatingThePassword) {
  // Every string carries the word secret, even the first, which has no slash and so no password to
  // tell apart.
  for (const std::string dsn :
       {"secret", "u:secret@tcp(h:1)", "u:secret@tcp(h:1/db", "u:secret@udp(h:1)/db", "u:secret@tcp(h:0)/db",
        "u:secret@tcp(h:99999)/db", "u:secret@tcp(h:x)/db", "u:secret@tcp(h)/db?sql_mode=ANSI", "u:secret@tcp(h)/db?timeout=soon",
        "u:secret@tcp(h)/db?charset=utf8;DROP", "u:secret@tcp(h)/db?collation=a%20b", "u:secret@tcp(h)/db?tls=maybe",
        "u:secret@tcp(h)/db?parseTime", "u:secret@tcp(h)/d%zz"}) {
    SCOPED_TRACE(dsn);
    auto got = ParseMySQLDSN(dsn);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("invalid DSN: ")) << got.error().Message();
    EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
  }
}

TEST(MySQLDSNTest, QuotesIdentifiersByDoublingBackticks) {
  EXPECT_EQ(QuoteMySQLIdentifier("cells"), "`cells`");
  EXPECT_EQ(QuoteMySQLIdentifier("a`b"), "`a``b`");
  // The backtick inside is doubled, so it can't end the identifier and the SQL after it stays part
  // of the name.
  EXPECT_EQ(QuoteMySQLIdentifier("x`; DROP DATABASE mysql; -- "), "`x``; DROP DATABASE mysql; -- `");
  EXPECT_EQ(QuoteMySQLIdentifier(""), "``");
}

}  // namespace
}  // namespace tulvo::sqldb
