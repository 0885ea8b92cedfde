// The configuration's secrets in the credential store (the in-memory store;
// the Secret Service itself is tested in platform/keyring).
#include <fstream>

#include <gtest/gtest.h>

#include "platform/datadir.h"
#include "platform/keyring/credentials.h"
#include "tests/testutil/tempdir.h"
#include "tulvo-sync/config/config.h"

using namespace tulvo;
using namespace tulvo::agent::config;

namespace {

// An unsigned token whose payload is {"name":"alice smith","sub":"1"}.
const std::string kAliceToken = "eyJhbGciOiJub25lIn0.eyJuYW1lIjogImFsaWNlIHNtaXRoIiwgInN1YiI6ICIxIn0.sig";
// The id is the login's URI with the token's name put in as user, percent-encoded: "alice smith"
// becomes "alice%20smith".
const std::string kAliceId = "https://alice%20smith@h.example";
// Tokens long enough that a temporary folder's random name, which the file
// holds in its log path, never contains one by chance.
const std::string kAccess1 = "access-token-1", kRefresh1 = "refresh-token-1";
const std::string kAccess2 = "access-token-2", kRefresh2 = "refresh-token-2";

// The folder and the store outlive every Global made by Load. Dropping one Global and calling Load
// again therefore acts as a restart: what was held in memory is gone, the file and the store
// remain.
struct Fixture {
  testutil::TempDir dir{"keyring-config"};
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  std::unique_ptr<Global> Load() {
    LoadOptions o;
    o.autoStart = [] { return false; };
    o.credentials = store;
    return Global::Load(dir.path(), o);
  }
  std::string File() const { return platform::ReadFile(dir.path() + "/config.json").value_or(""); }
  std::string Entry(const std::string& key) const {
    auto all = store->Entries();
    auto it = all.find({keyringService, key});
    return it == all.end() ? "<none>" : it->second;
  }
};

// Leaves Id unset. CreateAuthority works it out from the URI and the ID token, so two logins with
// the same ID token name the same record.
Authority Login(std::string access, std::string id, std::string refresh) {
  Authority a;
  a.URI = "https://h.example";
  a.IdToken = std::move(id);
  a.AccessToken = std::move(access);
  a.RefreshToken = std::move(refresh);
  a.ExpiresAt = 1700000000;
  return a;
}

// The right side is a plain folder without a user part, so it never has a secret. Just the left
// side can produce an entry in the store.
Task S3Task(std::string uuid, std::string left) {
  Task t;
  t.Uuid = std::move(uuid);
  t.LeftURI = std::move(left);
  t.RightURI = "fs:///tmp/photos";
  t.Direction = "Bi";
  return t;
}

TEST(ConfigKeyring, TokensLiveInTheStoreAndComeBackAfterARestart) {
  Fixture f;
  auto g = f.Load();
  ASSERT_TRUE(g->CreateAuthority(Login(kAccess1, kAliceToken, kRefresh1)).ok());
  const std::string key = kAliceId + "::AccessToken";
  // One entry holds all three tokens in the order access, ID, refresh, although its key ends in
  // "::AccessToken".
  EXPECT_EQ(f.Entry(key), kAccess1 + "__//__" + kAliceToken + "__//__" + kRefresh1);
  EXPECT_EQ(f.File().find(kAccess1), std::string::npos) << f.File();
  EXPECT_EQ(f.File().find(kRefresh1), std::string::npos) << f.File();
  // The fields stay in the file with empty values, which also proves that the record was written
  // at all.
  EXPECT_NE(f.File().find("\"id_token\":\"\",\"access_token\":\"\",\"refresh_token\":\"\""), std::string::npos) << f.File();

  // Saves that change no token do not write to the store again.
  int writes = f.store->Writes();
  ASSERT_TRUE(g->CreateTask(S3Task("t1", "fs:///tmp/a")).ok());
  // A save compares each token value with the one it last stored and skips the write when they are
  // equal. Creating a task saves the whole configuration, so it would show a needless write.
  EXPECT_EQ(f.store->Writes(), writes);

  Authority refreshed = g->Authorities()[0];
  refreshed.AccessToken = kAccess2;
  refreshed.RefreshToken = kRefresh2;
  ASSERT_TRUE(g->UpdateAuthority(refreshed, true).ok());
  EXPECT_EQ(f.Entry(key), kAccess2 + "__//__" + kAliceToken + "__//__" + kRefresh2);

  // The first Global goes before the second loads, so the tokens below can come from nothing but
  // the file and the store.
  g.reset();
  auto back = f.Load();
  ASSERT_EQ(back->Authorities().size(), 1u);
  EXPECT_EQ(back->Authorities()[0].AccessToken, kAccess2);
  EXPECT_EQ(back->Authorities()[0].IdToken, kAliceToken);
  EXPECT_EQ(back->Authorities()[0].RefreshToken, kRefresh2);

  // The tokens to remove are left blank on purpose. The ID token alone leads to the same id, and
  // with it to the record and its store entry.
  ASSERT_TRUE(back->RemoveAuthority(Login("", kAliceToken, "")).ok());
  EXPECT_EQ(f.Entry(key), "<none>");
  EXPECT_TRUE(f.Load()->Authorities().empty());
}

// What is stored, what the file leaves out and what a restart brings back
// follow one rule: a record with an access or a refresh token keeps all
// three tokens; the file never holds any.
TEST(ConfigKeyring, StoringBlankingAndLoadingAgreeOnWhichTokensAreKept) {
  struct Case {
    std::string access, id, refresh;
    bool kept;
  } cases[] = {
      {"a", kAliceToken, "r", true},
      {"a", "", "", true},
      {"", "", "r", true},
      {"", kAliceToken, "r", true},
      {"a", kAliceToken, "", true},
      {"", kAliceToken, "", false},  // an ID token alone grants nothing
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string what = "access=" + c.access + " id=" + c.id + " refresh=" + c.refresh;
    {
      // Destroyed at the end of this block, so the Load further down starts from the file and the
      // store.
      auto g = f.Load();
      ASSERT_TRUE(g->CreateAuthority(Login(c.access, c.id, c.refresh)).ok()) << what;
      EXPECT_EQ(g->Authorities()[0].AccessToken, c.access) << what;  // memory keeps them either way
    }
    std::string file = f.File();
    EXPECT_NE(file.find("\"id_token\":\"\",\"access_token\":\"\",\"refresh_token\":\"\""), std::string::npos) << what;
    // A kept record makes one entry however many of its tokens are set, since they share a value.
    EXPECT_EQ(f.store->Entries().size(), c.kept ? 1u : 0u) << what;
    auto back = f.Load();
    const Authority a = back->Authorities()[0];
    // For a kept record a blank token comes back blank too: access "" with refresh "r" is stored
    // with an empty first part.
    EXPECT_EQ(a.AccessToken, c.kept ? c.access : "") << what;
    EXPECT_EQ(a.IdToken, c.kept ? c.id : "") << what;
    EXPECT_EQ(a.RefreshToken, c.kept ? c.refresh : "") << what;
  }
}

TEST(ConfigKeyring, StoredValuesSplitIntoExactlyThreeParts) {
  // Cases that name just the value and the error leave the last three fields empty, so they also
  // check that a rejected value puts no token into the record. Two separators back to back are
  // valid and give three empty parts. One separator gives two parts and three give four, and both
  // are refused.
  struct Case {
    std::string value;
    std::string err, access, id, refresh;
  } cases[] = {
      {"acc__//__idt__//__ref", "", "acc", "idt", "ref"},
      {"__//____//__", "", "", "", ""},
      {"acc__//__ref", "wrong format stored in keyring"},
      {"a__//__b__//__c__//__d", "wrong format stored in keyring"},
      {"no separator", "wrong format stored in keyring"},
  };
  for (const auto& c : cases) {
    platform::MemoryCredentialStore store;
    Authority a = Login("", "", "");
    // AuthFromKeyring is called directly here, so the id that CreateAuthority would derive is set
    // by hand. It has to match the key used with Set below.
    a.Id = "https://u@h";
    ASSERT_TRUE(store.Set(keyringService, "https://u@h::AccessToken", c.value).ok());
    auto got = AuthFromKeyring(store, a);
    EXPECT_EQ(got.err.Message(), c.err) << c.value;
    EXPECT_EQ(got.authority.AccessToken, c.access) << c.value;
    EXPECT_EQ(got.authority.IdToken, c.id) << c.value;
    EXPECT_EQ(got.authority.RefreshToken, c.refresh) << c.value;
  }
  platform::MemoryCredentialStore empty;
  Authority a = Login("", "", "");
  a.Id = "https://u@h";
  EXPECT_EQ(AuthFromKeyring(empty, a).err.Message(), "secret not found in keyring");
  // A record holding tokens is not read from the store at all.
  empty.FailWith(rt::Error::New("must not be asked"));
  EXPECT_TRUE(AuthFromKeyring(empty, Login("x", "", "")).err.ok());
}

// A failed write is logged and not noted as stored. The next save therefore finds the value still
// unsaved and tries again, even when that save was caused by an unrelated task.
TEST(ConfigKeyring, ARefusingStoreKeepsTokensInMemoryUntilALaterSaveStoresThem) {
  Fixture f;
  auto g = f.Load();
  f.store->FailWith(rt::Error::New("keyring locked"));
  ASSERT_TRUE(g->CreateAuthority(Login(kAccess1, kAliceToken, kRefresh1)).ok());  // the file is still written
  EXPECT_TRUE(f.store->Entries().empty());
  EXPECT_EQ(f.File().find(kAccess1), std::string::npos);
  EXPECT_EQ(g->Authorities()[0].AccessToken, kAccess1);
  // An empty error makes the store work again.
  f.store->FailWith({});
  ASSERT_TRUE(g->CreateTask(S3Task("t", "fs:///x")).ok());
  EXPECT_EQ(f.Entry(kAliceId + "::AccessToken"), kAccess1 + "__//__" + kAliceToken + "__//__" + kRefresh1);
}

TEST(ConfigKeyring, AFileThatStillHoldsTokensKeepsThemAndTheNextSaveMovesThem) {
  Fixture f;
  // The stream is a temporary that closes at the end of this statement, so the whole text is on
  // disk before Load reads it.
  std::ofstream(f.dir.path() + "/config.json")
      << R"({"Tasks":null,"Authorities":[{"id":"https://u@h.example","uri":"https://h.example","username":"u",)"
      << R"("loginDate":"2024-01-02T03:04:05Z","refreshDate":"0001-01-01T00:00:00Z","tasksCount":0,)"
      << R"("id_token":"I","access_token":"A","refresh_token":"R","expires_at":5}]})";
  f.store->FailWith(rt::Error::New("must not be asked"));  // the file's tokens win: no lookup
  auto g = f.Load();
  // The store must work again before Save, which moves the tokens there.
  f.store->FailWith({});
  ASSERT_EQ(g->Authorities().size(), 1u);
  EXPECT_EQ(g->Authorities()[0].AccessToken, "A");
  ASSERT_TRUE(g->Save().ok());
  // The file lists the ID token first, the entry puts the access token first: I, A, R becomes A,
  // I, R.
  EXPECT_EQ(f.Entry("https://u@h.example::AccessToken"), "A__//__I__//__R");
  // Searched with its quotes, because a bare A also occurs in "Authorities".
  EXPECT_EQ(f.File().find("\"A\""), std::string::npos) << f.File();
}

TEST(ConfigKeyring, TaskURISecretsMoveToTheStoreAndTheFileKeepsTheKeyId) {
  Fixture f;
  const std::string uri = "s3://AKID:S3CR%2FT@127.0.0.1:9000/photos/a?secure=true";
  {
    auto g = f.Load();
    ASSERT_TRUE(g->CreateTask(S3Task("t1", uri)).ok());
    EXPECT_EQ(g->Tasks()[0].LeftURI, uri);  // the running agent uses the secret
  }
  EXPECT_EQ(f.File().find("S3CR"), std::string::npos) << f.File();
  EXPECT_NE(f.File().find("\"LeftURI\":\"s3://AKID@127.0.0.1:9000/photos/a?secure=true\""), std::string::npos) << f.File();
  // The entry is the complete URI with its password still percent-encoded, not the password alone.
  // That lets a later load check that the secret belongs to the URI in the file.
  EXPECT_EQ(f.Entry("t1::LeftURI"), uri);
  EXPECT_EQ(f.Entry("t1::RightURI"), "<none>");

  auto g = f.Load();
  ASSERT_EQ(g->Tasks().size(), 1u);
  EXPECT_EQ(g->Tasks()[0].LeftURI, uri);

  // A new key for the task replaces the entry; an endpoint without secret
  // removes it; so does removing the task.
  const std::string other = "s3://AK2:NEWSECRET@127.0.0.1:9000/photos";
  ASSERT_TRUE(g->UpdateTask(S3Task("t1", other)).ok());
  EXPECT_EQ(f.Entry("t1::LeftURI"), other);
  ASSERT_TRUE(g->UpdateTask(S3Task("t1", "fs:///tmp/other")).ok());
  EXPECT_EQ(f.Entry("t1::LeftURI"), "<none>");
  ASSERT_TRUE(g->CreateTask(S3Task("t2", other)).ok());
  // The task passed here has the uuid but an empty left URI, so the removal has to find both the
  // task and its entry by uuid.
  ASSERT_TRUE(g->RemoveTask(S3Task("t2", "")).ok());
  EXPECT_EQ(f.Entry("t2::LeftURI"), "<none>");
}

TEST(ConfigKeyring, ASecretStoredForAnotherURIIsNotGivenToTheTask) {
  Fixture f;
  // The Global is a temporary that is gone after this statement, so the edit below can't be
  // overwritten by it.
  ASSERT_TRUE(f.Load()->CreateTask(S3Task("t1", "s3://AKID:SECRET@host:9000/photos")).ok());
  // Someone changed the bucket in the file by hand.
  std::string file = f.File();
  // Both words are 7 characters long. Just the first match changes, which is the bucket in the
  // left URI. The right side's "/tmp/photos" stays.
  file.replace(file.find("/photos"), 7, "/videos");
  std::ofstream(f.dir.path() + "/config.json") << file;
  auto g = f.Load();
  // The stored URI without its password still ends in "/photos" and so differs from the file's.
  // The secret is withheld and the task keeps the URI as edited.
  EXPECT_EQ(g->Tasks()[0].LeftURI, "s3://AKID@host:9000/videos");
}

}  // namespace
