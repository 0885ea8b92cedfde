// Token refresh and the token monitors against an in-test OpenID Connect
// server over loopback.
#include <thread>

#include <gtest/gtest.h>

#include "platform/keyring/credentials.h"
#include "rt/select.h"
#include "tests/fakes/oidc/oidc_server.h"
#include "tests/testutil/tempdir.h"
#include "tulvo-sync/config/config.h"

using namespace tulvo;
using namespace tulvo::agent::config;
using namespace std::chrono_literals;
using tulvo::testing::OidcServer;
using tulvo::testing::ScriptedAnswer;

namespace {

const std::string kTokenPath = "/oidc/oauth2/token";
// Form encoding writes the spaces between scopes as "+". The token r1 is the default of
// Fixture::Login.
const std::string kForm = "client_id=tulvo-sync&grant_type=refresh_token&refresh_token=r1&scope=openid+email+profile+dovra+offline";

// Members are destroyed in reverse order, so g goes first. Its monitors end while the server and
// the store still exist.
struct Fixture {
  testutil::TempDir dir{"token-monitor"};
  OidcServer server;
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  std::unique_ptr<Global> g;

  explicit Fixture(TokenTiming timing = {}) {
    LoadOptions o;
    o.autoStart = [] { return false; };
    o.credentials = store;
    // Makes CreateAuthority ask the server for its title, so each login also causes a request to
    // the bootconf path.
    o.serverInfo = true;
    o.tokens = timing;
    g = Global::Load(dir.path(), o);
  }
  // expiresIn counts from now and may be negative: -60 is a token that ran out a minute ago. The
  // ID token is the same in each call, so repeated logins are the same user.
  Authority Login(int64_t expiresIn, std::string refresh = "r1") const {
    Authority a;
    a.URI = server.URL();
    a.AccessToken = "a1";
    a.IdToken = "i1";
    a.RefreshToken = std::move(refresh);
    a.ExpiresAt = rt::Unix(rt::Now()) + expiresIn;
    return a;
  }
  std::string Key() const { return g->Authorities().at(0).Id; }
};

// The next "token" notice, skipping the others.
std::optional<AuthChange> NextToken(const rt::Chan<Notice>& ch, rt::Duration within = 20s) {
  // The deadline is set once, so notices that are skipped don't prolong the wait.
  auto until = rt::SteadyClock::now() + within;
  for (;;) {
    std::optional<Notice> n;
    auto left = std::chrono::duration_cast<rt::Duration>(until - rt::SteadyClock::now());
    // Gives nothing when the deadline has passed, when the time-out case wins the select (the
    // receive is case 0), or when the receive yields no notice.
    if (left <= rt::Duration(0) || rt::Select().Recv(ch, n).After(left).Wait() != 0 || !n) return std::nullopt;
    if (auto* ac = std::get_if<AuthChange>(&*n); ac && ac->Type == ChangeKind::Token) return *ac;
  }
}

TEST(TokenRefresh, PostsTheRefreshFormAndSavesTheNewTokens) {
  Fixture f;
  f.server.SetBootconf({200, R"({"customWording":{"title":"Team Files"},"backend":{"packageLabel":"x"}})"});
  Authority login = f.Login(3600);
  login.URI += "/";  // stripped for the server information only
  // Taken before the login, so that its "create" notice is seen as well.
  auto watch = f.g->Watch();
  ASSERT_TRUE(f.g->CreateAuthority(login).ok());
  // One request, at the path with a single slash although the URI ends in one.
  ASSERT_EQ(f.server.Requests("/a/frontend/bootconf").size(), 1u);
  EXPECT_EQ(f.g->Authorities()[0].ServerLabel, "Team Files");

  rt::Error err = f.g->RefreshAuthority(f.Key());
  ASSERT_TRUE(err.ok()) << err.Message();
  // The token request keeps the URI's trailing slash, so the path arrives with two.
  auto posts = f.server.Requests("/" + kTokenPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].body, kForm);
  EXPECT_EQ(posts[0].headers["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(posts[0].headers["Cache-Control"], "no-cache");

  Authority now = f.g->Authorities()[0];
  EXPECT_EQ(now.AccessToken, "access-1");
  EXPECT_EQ(now.IdToken, "id-1");
  EXPECT_EQ(now.RefreshToken, "refresh-1");
  // The 5 s cover the whole-second clock and the time between the refresh and this check.
  EXPECT_NEAR(static_cast<double>(now.ExpiresAt), static_cast<double>(rt::Unix(rt::Now()) + 3600), 5);
  EXPECT_FALSE(rt::IsZero(now.RefreshDate));
  auto entries = f.store->Entries();
  // The new tokens reach the credential store too, not just the record in memory.
  EXPECT_EQ((entries[{keyringService, now.Id + "::AccessToken"}]), "access-1__//__id-1__//__refresh-1");

  std::vector<std::string> types;
  for (int i = 0; i < 2; ++i) {
    std::optional<Notice> n;
    ASSERT_EQ(rt::Select().Recv(watch, n).After(10s).Wait(), 0);
    // Both notices are read after the refresh is done, yet the first still shows a1. A notice
    // carries the record as it was when it was sent.
    types.push_back(std::string(ChangeKindName(std::get<AuthChange>(*n).Type)) + ":" + std::get<AuthChange>(*n).Authority.AccessToken);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"create:a1", "update:access-1"}));
}

TEST(ServerInfo, TheLabelIsTheServersTitleOrElseTheURI) {
  OidcServer server;
  // The title counts just when the complete body is valid JSON and the title is a non-empty
  // string. A number, a string in place of the object, or text after the closing brace falls back
  // to the URI.
  struct Case {
    ScriptedAnswer answer;
    bool titled;
  } cases[] = {
      {{200, R"({"customWording":{"title":"Team Files"}})"}, true},
      {{500, R"({"customWording":{"title":"Team Files"}})"}, true},  // whatever the status
      {{200, R"({"customWording":{"title":""}})"}, false},
      {{200, R"({"customWording":{"title":7}})"}, false},
      {{200, R"({"customWording":"Team Files"})"}, false},
      {{200, R"({"customWording":{"title":"Team Files"}} trailing)"}, false},
      {{200, "[]"}, false},
      {{200, R"({"customWording":{"title":"Team Files"}})", 3000ms}, false},  // later than the time-out
  };
  for (const auto& c : cases) {
    server.SetBootconf(c.answer);
    Authority a;
    // Two slashes, to show that the request drops both while the label and the id keep them.
    a.URI = server.URL() + "//";
    a.IdToken = "eyJhbGciOiJub25lIn0.eyJuYW1lIjoiYm9iIn0.sig";  // {"name":"bob"}
    auto started = rt::SteadyClock::now();
    LoadInfo(a, 500ms);
    // Less than the 3 s the last case is held, so passing means that LoadInfo gave up at its own
    // time-out.
    EXPECT_LT(rt::SteadyClock::now() - started, 2500ms);
    EXPECT_EQ(a.ServerLabel, c.titled ? "Team Files" : a.URI) << c.answer.body;
    EXPECT_EQ(a.Username, "bob");
    EXPECT_EQ(a.Id, "http://bob@127.0.0.1:" + std::to_string(server.port()) + "//");
  }
  for (const auto& r : server.Requests()) EXPECT_EQ(r.target, "/a/frontend/bootconf");
  // No server at all: the URI stays the label.
  Authority gone;
  gone.URI = "http://127.0.0.1:1";
  LoadInfo(gone, 500ms);
  EXPECT_EQ(gone.ServerLabel, gone.URI);
}

TEST(TokenRefresh, FailuresKeepTheTokensAndSayWhy) {
  TokenTiming timing;
  // Short enough for the last case, whose answer is held for 2 s, to run into it.
  timing.request = 300ms;
  Fixture f(timing);
  ASSERT_TRUE(f.g->CreateAuthority(f.Login(3600)).ok());
  // The errors are compared by prefix because what follows "error cause: " is the JSON parser's
  // own wording. An "expires_in" of the wrong type rejects the whole answer, so its access token
  // "x" must not be stored either.
  struct Case {
    ScriptedAnswer answer;
    std::string prefix;  // of the error
  } cases[] = {
      {{400, R"({"error":"invalid_grant"})"}, R"(received status code 400 - {"error":"invalid_grant"})"},
      {{200, "not json"}, "could not unmarshall response with status 200: 200 OK\nerror cause: "},
      {{200, R"({"access_token":"x","expires_in":"soon"})"}, "could not unmarshall response with status 200: 200 OK\nerror cause: "},
      {{200, "{}", 2000ms}, "POST " + f.server.URL() + kTokenPath + ": timed out after 300ms"},
  };
  for (const auto& c : cases) {
    f.server.QueueToken(c.answer);
    rt::Error err = f.g->RefreshAuthority(f.Key());
    EXPECT_TRUE(err.Message().starts_with(c.prefix)) << err.Message();
    EXPECT_EQ(f.g->Authorities()[0].AccessToken, "a1");
  }
  // Without a refresh token nothing is asked.
  size_t before = f.server.Requests(kTokenPath).size();
  Authority noRefresh = f.g->Authorities()[0];
  noRefresh.RefreshToken = "";
  ASSERT_TRUE(f.g->UpdateAuthority(noRefresh, false).ok());
  EXPECT_EQ(f.g->RefreshAuthority(f.Key()).Message(), "no refresh token for " + f.Key());
  // The count is unchanged, so the missing refresh token was noticed before a request was sent.
  EXPECT_EQ(f.server.Requests(kTokenPath).size(), before);
}

TEST(TokenRefresh, ALoginMadeDuringARefreshKeepsItsNewerTokens) {
  Fixture f;
  ASSERT_TRUE(f.g->CreateAuthority(f.Login(3600)).ok());
  // Held for a second, which leaves time to log in again while the refresh is under way.
  f.server.QueueToken({200, R"({"access_token":"stale","refresh_token":"stale-r","expires_in":60})", 1000ms});
  rt::Error err;
  std::thread refresh([&] { err = f.g->RefreshAuthority(f.Key()); });
  // Once the server has the request, the refresh has already sent the old token r1. Updating
  // earlier could let it start with r2, and the test would prove nothing.
  ASSERT_TRUE(f.server.WaitFor(kTokenPath, 1, 10s));
  Authority again = f.Login(3600, "r2");
  again.AccessToken = "a2";
  ASSERT_TRUE(f.g->UpdateAuthority(again, false).ok());
  refresh.join();
  // An answer overtaken by a newer login is dropped quietly and is no error. err is read after the
  // join, when the thread is done writing it.
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(f.g->Authorities()[0].AccessToken, "a2");
  EXPECT_EQ(f.g->Authorities()[0].RefreshToken, "r2");
}

TEST(TokenMonitor, RefreshesTenSecondsBeforeExpiryAndAnnouncesTheNewState) {
  Fixture f;
  // 12 s of life less the 10 s lead makes the refresh due after about 2 s.
  ASSERT_TRUE(f.g->CreateAuthority(f.Login(12)).ok());
  // Read before the monitor starts, since the refresh replaces it.
  int64_t expiresAt = f.g->Authorities()[0].ExpiresAt;
  auto watch = f.g->Watch();
  f.g->StartTokenMonitors();
  auto token = NextToken(watch);
  ASSERT_TRUE(token);
  auto posts = f.server.Requests(kTokenPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, kForm);
  // Not before the moment 10 s ahead of expiry (the clock is read in whole
  // seconds), nor long after it.
  double at = std::chrono::duration<double>(posts[0].wallAt.time_since_epoch()).count();
  // With the login at second 0, expiry is at 12 and the refresh is due at 2, so it must fall
  // between 1 and 7.
  EXPECT_GE(at, static_cast<double>(expiresAt - 10) - 1.0);
  EXPECT_LE(at, static_cast<double>(expiresAt - 10) + 5.0);
  EXPECT_EQ(token->Authority.AccessToken, "access-1");
  ASSERT_TRUE(token->Authority.RefreshStatus);
  EXPECT_TRUE(token->Authority.RefreshStatus->Valid);
  // The state is also kept for later readers, not just sent with the notice.
  EXPECT_EQ(f.g->PublicAuthorities()[0].RefreshStatus, (RefreshStatus{true, ""}));
}

TEST(TokenMonitor, AnExpiredTokenIsRefreshedAtOnceAndShortLivedOnesDoNotLoop) {
  TokenTiming timing;
  timing.retry = 300ms;
  Fixture f(timing);
  // A token that lives 5 s was due 5 s before it arrived, so without a pause the monitor would ask
  // again and again.
  f.server.SetExpiresIn(5);  // shorter than the 10 s lead
  ASSERT_TRUE(f.g->CreateAuthority(f.Login(-60)).ok());
  auto started = rt::SteadyClock::now();
  f.g->StartTokenMonitors();
  ASSERT_TRUE(f.server.WaitFor(kTokenPath, 1, 10s));
  EXPECT_LT(f.server.Requests(kTokenPath)[0].at - started, 3s);
  // Each answer is due at once; the monitor waits `retry` between them.
  ASSERT_TRUE(f.server.WaitFor(kTokenPath, 3, 10s));
  rt::SleepFor(1s);
  auto posts = f.server.Requests(kTokenPath);
  // The 10 ms below the 300 ms pause allow for timer inaccuracy.
  for (size_t i = 1; i < posts.size(); ++i) EXPECT_GE(posts[i].at - posts[i - 1].at, 290ms) << i;
  // The third request comes after about 0.6 s and one more second adds three or four, so about
  // seven are normal. A loop without the pause would go far beyond ten.
  EXPECT_LE(posts.size(), 10u);
  // Each refresh sends the refresh token the previous one gave.
  EXPECT_NE(posts[1].body.find("refresh_token=refresh-1&"), std::string::npos) << posts[1].body;
}

TEST(TokenMonitor, ASecondLoginOfTheSameUserUpdatesTheFirstAndStartsNoSecondMonitor) {
  Fixture f;
  // A refreshed token is then not due again during the test, so every further request has another
  // cause.
  f.server.SetExpiresIn(3600);
  f.g->StartTokenMonitors();
  auto watch = f.g->Watch();
  // The monitors are already running here, so the login has to get one on its own.
  ASSERT_TRUE(f.g->CreateAuthority(f.Login(-60)).ok());
  // Also takes the first login's earlier notices out of the channel, so the list below starts with
  // the second login.
  ASSERT_TRUE(NextToken(watch));
  // Logged in again with tokens that are due as well: one monitor takes
  // them, so exactly one more refresh follows.
  ASSERT_TRUE(f.g->CreateAuthority(f.Login(-60, "r2")).ok());
  // Same URI and same ID token give the same id, so the second login changes the record and adds
  // none. That is why its first notice is "update" and not "create".
  ASSERT_EQ(f.g->Authorities().size(), 1u);
  std::vector<std::string> types;
  while (types.size() < 3) {
    std::optional<Notice> n;
    ASSERT_EQ(rt::Select().Recv(watch, n).After(10s).Wait(), 0);
    types.push_back(std::string(ChangeKindName(std::get<AuthChange>(*n).Type)));
  }
  // The login, then its refresh: stored, then announced as a token state.
  EXPECT_EQ(types, (std::vector<std::string>{"update", "update", "token"}));
  // Time for a surplus monitor to send its request. Two in total means one for each login.
  rt::SleepFor(500ms);
  auto posts = f.server.Requests(kTokenPath);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[1].body.find("refresh_token=r2&"), std::string::npos) << posts[1].body;
}

TEST(TokenMonitor, FailedRefreshesBackOffAndEachAttemptIsAnnounced) {
  TokenTiming timing;
  // The wait doubles after each failure up to maxRetry: 100, 200, 400, then 400 again where
  // doubling would give 800.
  timing.retry = 100ms;
  timing.maxRetry = 400ms;
  Fixture f(timing);
  // One more than the five attempts awaited. A sixth may start before the checks are done, and it
  // must fail too, or its new token would replace a1.
  for (int i = 0; i < 6; ++i) f.server.QueueToken({400, R"({"error":"invalid_grant"})"});
  ASSERT_TRUE(f.g->CreateAuthority(f.Login(-60)).ok());
  auto watch = f.g->Watch();
  f.g->StartTokenMonitors();
  for (int i = 0; i < 5; ++i) {
    auto token = NextToken(watch);
    ASSERT_TRUE(token) << i;
    ASSERT_TRUE(token->Authority.RefreshStatus);
    EXPECT_FALSE(token->Authority.RefreshStatus->Valid);
    EXPECT_EQ(token->Authority.RefreshStatus->Error, R"(received status code 400 - {"error":"invalid_grant"})");
  }
  auto posts = f.server.Requests(kTokenPath);
  ASSERT_GE(posts.size(), 5u);
  const rt::Duration least[] = {100ms, 200ms, 400ms, 400ms};
  for (size_t i = 0; i < 4; ++i) EXPECT_GE(posts[i + 1].at - posts[i].at, least[i] - 10ms) << i;
  // The wait stops growing at maxRetry.
  EXPECT_LT(posts[4].at - posts[3].at, 750ms);
  EXPECT_EQ(f.g->Authorities()[0].AccessToken, "a1");
}

TEST(TokenMonitor, RemovingTheLoginOrClosingTheConfigurationEndsItsMonitorAndRequest) {
  TokenTiming timing;
  timing.retry = 100ms;
  Fixture f(timing);
  // Each new token is due at once, so the monitor keeps asking at the 100 ms pause and its end can
  // be seen.
  f.server.SetExpiresIn(0);
  ASSERT_TRUE(f.g->CreateAuthority(f.Login(-60)).ok());
  f.g->StartTokenMonitors();
  ASSERT_TRUE(f.server.WaitFor(kTokenPath, 2, 10s));
  ASSERT_TRUE(f.g->RemoveAuthority(f.g->Authorities()[0]).ok());
  // Counted after RemoveAuthority has returned. At a 100 ms pause, the 500 ms below would leave
  // room for about five more requests.
  size_t seen = f.server.Requests(kTokenPath).size();
  rt::SleepFor(500ms);
  EXPECT_EQ(f.server.Requests(kTokenPath).size(), seen);

  // A request the server holds is abandoned when the configuration goes.
  Authority other = f.Login(-60);
  other.IdToken = "eyJhbGciOiJub25lIn0.eyJuYW1lIjoiYm9iIn0.sig";  // {"name":"bob"}
  f.server.QueueToken({200, "{}", 20000ms});
  ASSERT_TRUE(f.g->CreateAuthority(other).ok());
  // The request must have reached the server before the configuration goes, otherwise no pending
  // exchange would be tested.
  ASSERT_TRUE(f.server.WaitFor(kTokenPath, seen + 1, 10s));
  auto closing = rt::SteadyClock::now();
  f.g.reset();
  // Far below the 20 s the server holds its answer, so the destructor must have cut the request
  // short.
  EXPECT_LT(rt::SteadyClock::now() - closing, 5s);
}

}  // namespace
