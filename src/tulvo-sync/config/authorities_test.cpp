/*
 * These tests exercise the logins kept in the configuration: how a login gets its identity, how
 * changes to it reach the file and the watchers, and what its public copy shows. The tests that
 * need a configuration load it from a fresh temporary folder, change it through the same calls the
 * agent uses, and then compare memory, file text and received notices. Notices arrive from another
 * task, so they are collected with a time limit instead of being read at once. Folder and
 * configuration are locals, declared in that order, so the configuration is destroyed before its
 * folder is deleted.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/datadir.h"
#include "rt/select.h"
#include "tulvo-sync/config/config.h"
#include "tests/testutil/status.h"

namespace fs = std::filesystem;
using namespace tulvo;
using namespace tulvo::agent::config;

namespace {

struct Dir {
  Dir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "auth-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    // With an error code argument remove_all reports failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// An unsigned token whose payload is {"name":"alice smith","sub":"1"}.
const std::string kAliceToken = "eyJhbGciOiJub25lIn0.eyJuYW1lIjogImFsaWNlIHNtaXRoIiwgInN1YiI6ICIxIn0.sig";

// Builds a login as a server would hand it over, with no Id, user name or label yet. The fixed
// expiry lets the last test check that this value survives in the public copy.
Authority Login(std::string uri, std::string idToken, std::string access = "acc", std::string refresh = "ref") {
  Authority a;
  a.URI = std::move(uri);
  a.IdToken = std::move(idToken);
  a.AccessToken = std::move(access);
  a.RefreshToken = std::move(refresh);
  a.ExpiresAt = 1700000000;
  return a;
}

// Collects up to n login changes and skips notices of other kinds without counting them. The ten
// seconds apply to each wait, not to the whole call. A timeout or a closed channel ends the loop
// early, so a missing notice shows up as a short list in the caller's comparison instead of a hung
// test.
std::vector<AuthChange> Receive(const rt::Chan<Notice>& ch, size_t n) {
  std::vector<AuthChange> out;
  while (out.size() < n) {
    std::optional<Notice> got;
    if (rt::Select().Recv(ch, got).After(std::chrono::seconds(10)).Wait() != 0 || !got) break;
    if (auto* ac = std::get_if<AuthChange>(&*got)) out.push_back(*ac);
  }
  return out;
}

TEST(Authorities, LoadInfoNamesTheLoginAfterItsTokenAndServer) {
  // The user name is percent-encoded into the Id, so "alice smith" becomes "alice%20smith", while
  // port and trailing slash stay as given. A token that cannot be decoded is no error: the Id is
  // still built, with nothing before the "@".
  struct Case {
    std::string uri, token, user, id;
  } cases[] = {
      {"https://files.example.com", kAliceToken, "alice smith", "https://alice%20smith@files.example.com"},
      {"http://127.0.0.1:8080/", kAliceToken, "alice smith", "http://alice%20smith@127.0.0.1:8080/"},
      {"https://files.example.com", "not-a-token", "", "https://@files.example.com"},
      {"https://files.example.com", "a.%%%.b", "", "https://@files.example.com"},
  };
  for (const auto& c : cases) {
    Authority a = Login(c.uri, c.token);
    LoadIdentity(a);
    EXPECT_EQ(a.Username, c.user) << c.uri << " " << c.token;
    EXPECT_EQ(a.ServerLabel, c.uri);
    EXPECT_EQ(a.Id, c.id);
    // The key of a login that never went through LoadIdentity must equal the Id, otherwise a new
    // login could not be matched with a stored one.
    EXPECT_EQ(AuthorityKey(Login(c.uri, c.token)), c.id);
  }
  Authority bad = Login("://nope", kAliceToken);
  LoadIdentity(bad);
  EXPECT_EQ(bad.Id, "");
}

TEST(Authorities, CreateUpdateRemoveSaveWithBlankTokensAndAnnounce) {
  Dir d;
  auto g = Global::Load(d.path);
  // Watching starts before the first change, because a watcher gets just the notices announced
  // after it was registered.
  auto ch = g->Watch();
  ASSERT_OK(g->CreateAuthority(Login("https://h.example", kAliceToken, "a1", "r1")));
  ASSERT_EQ(g->Authorities().size(), 1u);
  Authority stored = g->Authorities()[0];
  EXPECT_EQ(stored.Id, "https://alice%20smith@h.example");
  EXPECT_EQ(stored.AccessToken, "a1");  // in memory the tokens are kept
  EXPECT_FALSE(rt::IsZero(stored.LoginDate));

  // The file never holds a token.
  std::string file = platform::ReadFile(g->Path()).value_or("");
  // The search text has no space after the colon, so it depends on the compact form that Encode
  // writes.
  EXPECT_NE(file.find("\"access_token\":\"\""), std::string::npos) << file;
  // As JSON values: the bare texts may turn up in the random folder names.
  EXPECT_EQ(file.find("\"a1\""), std::string::npos) << file;
  EXPECT_EQ(file.find("\"r1\""), std::string::npos) << file;

  // A second login of the same user updates the stored one.
  ASSERT_OK(g->CreateAuthority(Login("https://h.example", kAliceToken, "a2", "r2")));
  ASSERT_EQ(g->Authorities().size(), 1u);
  EXPECT_EQ(g->Authorities()[0].AccessToken, "a2");
  // A token refresh stamps RefreshDate.
  Authority refreshed = g->Authorities()[0];
  refreshed.AccessToken = "a3";
  ASSERT_OK(g->UpdateAuthority(refreshed, true));
  EXPECT_EQ(g->Authorities()[0].AccessToken, "a3");
  EXPECT_FALSE(rt::IsZero(g->Authorities()[0].RefreshDate));

  // Another user on the same server is another login.
  ASSERT_OK(g->CreateAuthority(Login("https://h.example", "", "b1", "rb")));
  ASSERT_EQ(g->Authorities().size(), 2u);

  // The login passed here carries the default token "acc" while the stored one has "a3", so the
  // removal must match by identity and not by token.
  ASSERT_OK(g->RemoveAuthority(Login("https://h.example", kAliceToken)));
  ASSERT_EQ(g->Authorities().size(), 1u);
  EXPECT_EQ(g->Authorities()[0].AccessToken, "b1");
  ASSERT_OK(g->RemoveAuthority(Login("https://other.example", kAliceToken)));  // nothing to remove

  // Two creations, two updates and one removal make five notices. The removal notice carries "a3",
  // the token of the stored login, not the one passed in.
  auto got = Receive(ch, 5);
  std::vector<std::string> order;
  for (const auto& n : got) order.push_back(std::string(ChangeKindName(n.Type)) + ":" + n.Authority.AccessToken);
  EXPECT_EQ(order, (std::vector<std::string>{"create:a1", "update:a2", "update:a3", "create:b1", "remove:a3"}));

  // This load reads the file just written and is given no credential store, so the tokens known to
  // the first instance must not reappear.
  auto reloaded = Global::Load(d.path);
  ASSERT_EQ(reloaded->Authorities().size(), 1u);
  EXPECT_EQ(reloaded->Authorities()[0].AccessToken, "");
}

TEST(Authorities, PublicCopiesHaveNoTokensAndCountTheTasksThatUseThem) {
  Dir d;
  auto g = Global::Load(d.path);
  ASSERT_OK(g->CreateAuthority(Login("https://h.example:8443", kAliceToken)));
  // Fills in just what counting needs; the two URIs decide which login a task belongs to.
  auto task = [](std::string uuid, std::string left, std::string right) {
    Task t;
    t.Uuid = std::move(uuid);
    t.LeftURI = std::move(left);
    t.RightURI = std::move(right);
    t.Direction = "Bi";
    return t;
  };
  ASSERT_OK(g->CreateTask(task("1", "fs:///a", "https://alice%20smith@h.example:8443/personal/a")));
  // Both ends use the same login, yet the task must count once.
  ASSERT_OK(g->CreateTask(task("2", "https://alice%20smith@h.example:8443/x", "https://alice%20smith@h.example:8443/y")));
  ASSERT_OK(g->CreateTask(task("3", "fs:///a", "https://bob@h.example:8443/x")));         // another user
  ASSERT_OK(g->CreateTask(task("4", "fs:///a", "https://alice%20smith@h.example/x")));     // another port
  ASSERT_OK(g->CreateTask(task("5", "fs:///a", "http://alice%20smith@h.example:8443/x")));  // another scheme
  auto pub = g->PublicAuthorities();
  ASSERT_EQ(pub.size(), 1u);
  // Tasks 1 and 2 match. Tasks 3, 4 and 5 each differ from the login in one part, namely user,
  // port or scheme, so a looser comparison would give a higher count.
  EXPECT_EQ(pub[0].TasksCount, 2);
  EXPECT_EQ(pub[0].Id, "https://alice%20smith@h.example:8443");
  EXPECT_EQ(pub[0].Username, "alice smith");
  EXPECT_EQ(pub[0].IdToken, "");
  EXPECT_EQ(pub[0].AccessToken, "");
  EXPECT_EQ(pub[0].RefreshToken, "");
  EXPECT_EQ(pub[0].ExpiresAt, 1700000000);
}

}  // namespace
