// A server login made over the status socket, end to end: the real agent on
// a private keyring, an in-test OpenID Connect server, a restart.
#include <gtest/gtest.h>

#include "platform/keyring/credentials.h"
#include "tests/e2e/agent_process.h"
#include "tests/fakes/oidc/oidc_server.h"

using namespace tulvo::e2e;
using tulvo::testing::OidcServer;

namespace {

// {"alg":"none"} . {"name":"carol"} . signature
const std::string kCarolToken = "eyJhbGciOiJub25lIn0.eyJuYW1lIjoiY2Fyb2wifQ.sig";

// The test compares this string with the whole request body, so the field order and the plus signs
// between scopes are part of what it checks.
std::string Form(const std::string& refresh) {
  return "client_id=tulvo-sync&grant_type=refresh_token&refresh_token=" + refresh + "&scope=openid+email+profile+dovra+offline";
}

// Whole seconds, the unit of expires_at; the fraction is cut off, so the result can lie up to a
// second behind the clock.
int64_t UnixNow() { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The AUTHORITIES frame whose first login satisfies pred.
template <class Pred>
std::optional<ojson> Logins(WsClient& c, Pred pred, std::chrono::seconds limit = 30s) {
  // The checks run from left to right: pred only sees Content[0] once Content is known to be a
  // non-empty array. Callers may therefore index the returned frame's Content[0] without checking
  // again.
  return ReadUntil(
      c, [&](const ojson& j) { return IsType(j, "AUTHORITIES") && j["Content"].is_array() && !j["Content"].empty() && pred(j["Content"][0]); },
      limit);
}

TEST(AgentLogins, TokensGoToTheKeyringAreRefreshedBeforeExpiryAndComeBackAfterARestart) {
  // The variable's value becomes the skip message, so it should hold the reason.
  if (const char* why = std::getenv("TULVO_KEYRING_UNAVAILABLE")) GTEST_SKIP() << why;
  if (!std::getenv("TULVO_KEYRING_READY")) GTEST_SKIP() << "no private keyring: run through scripts/with-keyring";
  OidcServer server;
  server.SetBootconf({200, R"({"customWording":{"title":"E2E Files"}})"});
  // This id finds the login in AUTHORITIES frames and, with "::AccessToken" appended, its keyring
  // entry. The name carol matches the one in kCarolToken.
  const std::string id = "http://carol@127.0.0.1:" + std::to_string(server.port());
  auto keyring = tulvo::platform::NewSecretServiceStore();

  HomeDir home;
  auto agent = std::make_unique<RunningAgent>(home);
  ASSERT_NE(agent->port(), 0) << agent->output();
  auto c = Connect(agent->port(), "/status");
  ASSERT_TRUE(c);
  // With the refresh due 10 s before expiry, 13 s leaves about 3 s in which the checks below can
  // still find the first tokens in the keyring.
  int64_t expiresAt = UnixNow() + 13;
  ojson login = {{"uri", server.URL()}, {"id_token", kCarolToken}, {"access_token", "ACCESS-0"},
                 {"refresh_token", "REFRESH-0"}, {"expires_at", expiresAt}};
  c->Send(ojson{{"Type", "CONFIG"}, {"Content", {{"Cmd", "create"}, {"Authority", login}}}}.dump());
  auto created = Logins(*c, [&](const ojson& a) { return a.value("id", "") == id; });
  ASSERT_TRUE(created) << agent->output();
  const ojson& shown = (*created)["Content"][0];
  EXPECT_EQ(shown["serverLabel"], "E2E Files");
  EXPECT_EQ(shown["username"], "carol");
  EXPECT_EQ(created->dump().find("ACCESS-0"), std::string::npos);

  // The keyring holds the tokens; the file and GET /config do not.
  auto entry = keyring->Get("com.dovra.TulvoSync", id + "::AccessToken");
  ASSERT_TRUE(entry) << entry.error().Message();
  // One entry holds all three tokens, joined by "__//__" in the order access, id, refresh.
  EXPECT_EQ(*entry, "ACCESS-0__//__" + kCarolToken + "__//__REFRESH-0");
  std::string file = ReadText(home.config());
  EXPECT_EQ(file.find("ACCESS-0"), std::string::npos) << file;
  EXPECT_EQ(file.find("REFRESH-0"), std::string::npos) << file;
  // The keys stay in the file with empty values. The match also depends on their order and on
  // there being no spaces between them.
  EXPECT_NE(file.find("\"id_token\":\"\",\"access_token\":\"\",\"refresh_token\":\"\""), std::string::npos) << file;
  auto conf = HttpDo(agent->port(), "GET", "/config");
  ASSERT_EQ(conf.status, 200);
  EXPECT_EQ(conf.body.find("ACCESS-0"), std::string::npos);
  EXPECT_EQ(conf.body.find(kCarolToken), std::string::npos);

  // The refresh comes 10 s before expiry with the refresh grant's form.
  ASSERT_TRUE(server.WaitFor("/oidc/oauth2/token", 1, 30s)) << agent->output();
  auto post = server.Requests("/oidc/oauth2/token")[0];
  EXPECT_EQ(post.body, Form("REFRESH-0"));
  double at = std::chrono::duration<double>(post.wallAt.time_since_epoch()).count();
  // For an expiresAt of 1000013 the refresh is due at 1000003, and the request may arrive from
  // 1000002 to 1000008.
  EXPECT_GE(at, static_cast<double>(expiresAt - 10) - 1.0);
  EXPECT_LE(at, static_cast<double>(expiresAt - 10) + 5.0);

  // Every client hears the new state.
  auto refreshed = Logins(*c, [](const ojson& a) { return a.contains("refreshStatus") && a["refreshStatus"].value("valid", false); });
  ASSERT_TRUE(refreshed) << agent->output();
  const ojson& now = (*refreshed)["Content"][0];
  // A missing expires_at reads as 0 and fails here.
  EXPECT_NEAR(static_cast<double>(now.value("expires_at", int64_t(0))), static_cast<double>(UnixNow() + 3600), 30);
  EXPECT_NE(now.value("refreshDate", ""), "0001-01-01T00:00:00Z");
  EXPECT_EQ(refreshed->dump().find("access-1"), std::string::npos);
  // Polls for up to about 5 s (100 times 50 ms), since the frame may arrive before the keyring
  // write is done. A failed read counts as an empty string and is tried again.
  for (int i = 0; i < 100 && keyring->Get("com.dovra.TulvoSync", id + "::AccessToken").value_or("") != "access-1__//__id-1__//__refresh-1"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(keyring->Get("com.dovra.TulvoSync", id + "::AccessToken").value_or(""), "access-1__//__id-1__//__refresh-1");

  // After a restart the tokens come back from the keyring: with the expiry
  // passed meanwhile, the first refresh sends the refresh token that only
  // the keyring holds.
  c.reset();
  // The agent has to be gone before its config file is edited; home outlives it, so the next agent
  // starts on the same folder.
  agent.reset();
  ojson cfg = ojson::parse(ReadText(home.config()));
  // Left at about an hour ahead, the expiry would put the next refresh far beyond the 30 s wait
  // below.
  cfg["Authorities"][0]["expires_at"] = UnixNow() - 60;
  { std::ofstream(home.config(), std::ios::trunc) << cfg.dump(); }
  agent = std::make_unique<RunningAgent>(home);
  ASSERT_NE(agent->port(), 0) << agent->output();
  // The server lives through the restart and its count goes on, so the new agent's first refresh
  // is request 2, at index 1.
  ASSERT_TRUE(server.WaitFor("/oidc/oauth2/token", 2, 30s)) << agent->output();
  EXPECT_EQ(server.Requests("/oidc/oauth2/token")[1].body, Form("refresh-1"));
  c = Connect(agent->port(), "/status");
  ASSERT_TRUE(c);
  c->Send(R"({"Type":"PING"})");
  EXPECT_TRUE(Logins(*c, [&](const ojson& a) { return a.value("id", "") == id; }));
}

}  // namespace
