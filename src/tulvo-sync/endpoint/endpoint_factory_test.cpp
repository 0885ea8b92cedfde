/*
 * Checks which endpoint each URI yields, how its settings are read and which error text a refused
 * URI gives. Most tests walk a table of rows, make the endpoint for each row's URI and inspect it
 * through casts and its reported info, with the row named in the trace. Tests that touch server
 * URIs load a configuration from a temporary folder and install it as process-wide state, so they
 * put null back before that configuration is destroyed. The login test also runs a fake document
 * server and reads the metadata of the calls it recorded.
 */
#include "tulvo-sync/endpoint/endpoint_factory.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "common/sync/endpoints/s3/client.h"
#include "rt/context.h"
#include "tests/fakes/docserver/docserver.h"
#include "tests/testutil/tempdir.h"
#include "tulvo-sync/common/version.h"

namespace fs = std::filesystem;
using namespace tulvo;
using namespace tulvo::agent::endpoint;

namespace {

using FactoryDir = ::tulvo::testutil::TempDir;

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // The old value is copied before the change, because setenv and unsetenv may invalidate the
  // pointer that getenv returned. A null value removes the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is removed again, not left behind as an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive this object; a string literal does.
  const char* name_;
  // Empty when the variable was not set, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

// FromFolder: an error of the local-folder endpoint itself, checked for the
// path it names.
enum class Kind { Folder, Memory, Error, FromFolder };

}  // namespace

TEST(EndpointFactory, MakesTheEndpointOfEachScheme) {
  FactoryDir dir;
  const std::string folder = dir.path();
  struct Case {
    std::string name;
    std::string uri;
    std::string other;
    bool browse;
    Kind kind;
    std::string text;  // the error, or the endpoint's URI
  };
  const std::vector<Case> cases = {
      {"local folder", "fs://" + folder, "", false, Kind::Folder, "fs://" + folder},
      {"scheme in upper case", "FS://" + folder, "", false, Kind::Folder, "fs://" + folder},
      {"query and fragment ignored", "fs://" + folder + "?x=1#top", "", false, Kind::Folder, "fs://" + folder},
      {"escaped path", "fs://" + folder + "/a%20b", "", false, Kind::Folder, "fs://" + folder + "/a b"},
      {"other side unparsable", "fs://" + folder, "::", false, Kind::Folder, "fs://" + folder},
      {"missing folder", "fs://" + folder + "/missing", "", false, Kind::FromFolder, folder + "/missing"},
      {"no folder", "fs://", "", false, Kind::FromFolder, "root folder"},
      {"no folder, browsing from the root", "fs://", "", true, Kind::Folder, "fs://"},
      {"browsing a folder", "fs://" + folder, "", true, Kind::Folder, "fs://" + folder},
      {"host instead of a path", "fs://home/me", "", false, Kind::Error,
       "fs URI \"fs://home/me\" names the host \"home\": write a local folder as fs:///absolute/path"},
      {"relative path", "fs:home/me", "", false, Kind::Error,
       "fs URI \"fs:home/me\" has a relative path: write a local folder as fs:///absolute/path"},
      {"in-memory tree", "db://", "", false, Kind::Memory, ""},
      {"in-memory tree ignores the rest", "db://anything/at/all?x=1", "fs://" + folder, false, Kind::Memory, ""},
      {"http without a login", "http://me@server:8080/personal/me", "", false, Kind::Error, "cannot find authority"},
      {"https without a login", "https://me@server/personal/me", "", true, Kind::Error, "cannot find authority"},
      {"router not built yet", "router:///personal/me/folder", "router:///c", false, Kind::Error,
       "endpoint scheme \"router\" is not supported yet"},
      {"unknown scheme", "ftp://host/x", "", false, Kind::Error, "unsupported scheme ftp"},
      {"memdb is not a scheme", "memdb://", "", false, Kind::Error, "unsupported scheme memdb"},
      {"no scheme", folder, "", false, Kind::Error,
       "endpoint URI \"" + folder + "\" has no scheme (use fs:///path or db://)"},
      {"empty URI", "", "", false, Kind::Error, "endpoint URI \"\" has no scheme (use fs:///path or db://)"},
      {"unparsable", "::bad", "", false, Kind::Error, "parse \"::bad\": missing protocol scheme"},
      {"bad port", "fs://host:x/y", "", false, Kind::Error, "parse \"fs://host:x/y\": invalid port \":x\" after host"},
      {"bad escape", "fs:///a%zz", "", false, Kind::Error, "parse \"fs:///a%zz\": invalid URL escape \"%zz\""},
  };
  // The "escaped path" row needs this folder, since "a%20b" in its URI decodes to "a b". The
  // folder "missing" is left out on purpose for its own row.
  fs::create_directory(folder + "/a b");
  FactoryDir confDir;
  // A configuration from a fresh folder holds no logins, so the http and https rows do not depend
  // on those of the user running the tests.
  auto conf = agent::config::Global::Load(confDir.path());
  SetAuthorityConfig(conf.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = EndpointFromURI(c.uri, c.other, c.browse);
    if (c.kind == Kind::Error || c.kind == Kind::FromFolder) {
      ASSERT_FALSE(ep);
      if (c.kind == Kind::Error) {
        EXPECT_EQ(ep.error().Message(), c.text);
      } else {
        // Here the message comes from the folder endpoint itself, so the test looks for the path
        // or phrase it must contain and does not pin the full wording.
        EXPECT_NE(ep.error().Message().find(c.text), std::string::npos) << ep.error().Message();
      }
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().Message();
    // A successful result could still hold a null pointer, so both layers are checked before the
    // endpoint is used.
    ASSERT_TRUE(*ep);
    if (c.kind == Kind::Folder) {
      auto client = std::dynamic_pointer_cast<filesystem::FSClient>(*ep);
      ASSERT_TRUE(client);
      EXPECT_EQ((*ep)->GetEndpointInfo().URI, c.text);
      EXPECT_TRUE(model::AsDataSyncTarget(*ep));
    } else {
      EXPECT_TRUE(std::dynamic_pointer_cast<memory::MemDB>(*ep));
      EXPECT_TRUE(model::AsPathSyncSource(*ep));
    }
  }
  // The factory was handed a raw pointer, so it is cleared while conf still exists.
  SetAuthorityConfig(nullptr);
}

// Two logins share one server and differ by user and tokens. The endpoint must pick the one its
// URI names, then take up that login's new token while it is in use.
TEST(EndpointFactory, ServerURIsUseTheirLoginAndFollowItsTokens) {
  fakes::DocServer server;
  ASSERT_EQ(server.StartError(), "");
  server.PutFolder("personal/docs");
  FactoryDir confDir;
  auto conf = agent::config::Global::Load(confDir.path());
  SetAuthorityConfig(conf.get());
  auto login = [&](const std::string& user, const std::string& token) {
    agent::config::Authority a;
    a.URI = server.URL();
    a.Username = user;
    a.AccessToken = token;
    a.RefreshToken = "refresh-" + token;
    a.ExpiresAt = 4102444800;
    a.InsecureSkipVerify = true;
    return a;
  };
  // The other user's login is created first, so a lookup that matched on the server alone and took
  // the first hit would send "token-x" and fail the bearer check below.
  ASSERT_TRUE(conf->CreateAuthority(login("other", "token-x")).ok());
  ASSERT_TRUE(conf->CreateAuthority(login("user", "token-0")).ok());
  std::string uri = "https://user@127.0.0.1:" + std::to_string(server.HttpPort()) + "/personal/docs";
  auto ep = EndpointFromURI(uri, "fs:///tmp");
  ASSERT_TRUE(ep) << ep.error().Message();
  EXPECT_EQ((*ep)->GetEndpointInfo().URI, server.URL() + "/personal/docs");
  EXPECT_TRUE(model::AsDataSyncTarget(*ep));
  EXPECT_TRUE(model::As<model::SessionProvider>(*ep));
  // Gives the token sent with the latest recorded call, or "" when that call had none. At least
  // one call must have been made before, as back() needs a non-empty list.
  auto bearer = [&] {
    auto calls = server.GrpcCalls();
    auto it = calls.back().metadata.find("x-dovra-bearer");
    return it == calls.back().metadata.end() ? std::string() : it->second;
  };
  auto ua = [&] {
    auto calls = server.GrpcCalls();
    auto it = calls.back().metadata.find("x-dovra-grpc-user-agent");
    return it == calls.back().metadata.end() ? std::string() : it->second;
  };
  ASSERT_TRUE((*ep)->LoadNode(rt::Background(), "").has_value());
  EXPECT_EQ(bearer(), "token-0");
  EXPECT_EQ(ua(), "tulvo-sync/" + agent::common::Version);

  // Another user's refresh on the same server changes nothing; the login's
  // own refresh reaches the next request.
  server.AcceptToken("token-y");
  server.AcceptToken("token-1");
  // The other login is refreshed first, so a wrongly taken "token-y" has a chance to show up in a
  // call before "token-1" arrives.
  ASSERT_TRUE(conf->UpdateAuthority(login("other", "token-y"), true).ok());
  ASSERT_TRUE(conf->UpdateAuthority(login("user", "token-1"), true).ok());
  // The new token may reach the endpoint some time after the update returns, so each try makes a
  // fresh request and looks at the token it carried.
  bool refreshed = server.WaitUntil([&] {
    (void)(*ep)->LoadNode(rt::Background(), "");  // only the server's count is checked
    return bearer() == "token-1";
  });
  EXPECT_TRUE(refreshed);
  // Looks through the whole record and not just the last call: a brief use of "token-y" would
  // otherwise be hidden by the later "token-1".
  for (const auto& c : server.GrpcCalls()) {
    auto it = c.metadata.find("x-dovra-bearer");
    if (it != c.metadata.end()) {
      EXPECT_NE(it->second, "token-y");
    }
  }
  // The endpoint's listener goes with it, without waiting for a notice.
  const size_t watching = conf->Watchers();
  // This resets the shared pointer inside the result, dropping the test's only reference to the
  // endpoint. The count was taken before, so it must fall by exactly one.
  ep->reset();
  EXPECT_TRUE(server.WaitUntil([&] { return conf->Watchers() == watching - 1; }));
  SetAuthorityConfig(nullptr);
}

TEST(EndpointFactory, S3URIs) {
  struct Case {
    std::string name, uri;
    std::string bucket, root, endpointURI;
    bool normalize, secure;
  } cases[] = {
      {"bucket and root", "s3://key:secret@host:9000/photos/a/b?normalize=true", "photos", "a/b", "s3://host:9000/photos/a/b", true, false},
      {"secure asked for", "s3://key:secret@host:9000/photos/a/b?normalize=true&secure=true", "photos", "a/b",
       "s3://host:9000/photos/a/b", true, true},
      {"only \"true\" counts", "s3://key:secret@host:9000/photos?normalize=yes&secure=1", "photos", "", "s3://host:9000/photos", false,
       false},
      {"Amazon S3 is always TLS", "s3://key:secret@s3.eu-west-1.amazonaws.com/photos?secure=false", "photos", "",
       "s3://s3.eu-west-1.amazonaws.com/photos", false, true},
      {"whole bucket, trailing slash", "s3://key:secret@127.0.0.1:9000/photos/", "photos", "", "s3://127.0.0.1:9000/photos", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = EndpointFromURI(c.uri, "fs:///tmp/x");
    ASSERT_TRUE(ep) << ep.error().Message();
    auto client = std::dynamic_pointer_cast<s3::Client>(*ep);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Bucket, c.bucket);
    EXPECT_EQ(client->RootPath, c.root);
    EXPECT_EQ(client->GetEndpointInfo().RequiresNormalization, c.normalize);
    EXPECT_EQ(client->Secure, c.secure);
    EXPECT_EQ(client->GetEndpointInfo().URI, c.endpointURI);
    EXPECT_TRUE(model::AsDataSyncTarget(*ep));
    EXPECT_TRUE(model::As<model::ChecksumProvider>(*ep));
  }
  struct Bad {
    std::string uri, text;
  } bad[] = {
      {"s3://host/photos", "please provide API keys and secret in URL"},
      {"s3://key:TOPSECRET@host:9000", "s3 URI \"s3://key:xxxxx@host:9000\" names no bucket: write s3://key:secret@host/bucket[/folder]"},
      {"s3://key:TOPSECRET@host:x/photos", "parse \"s3://key:xxxxx@host:x/photos\": invalid port \":x\" after host"},
      {"s3://key:TOPSECRET@bad_host!/photos", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.uri);
    auto ep = EndpointFromURI(b.uri);
    ASSERT_FALSE(ep);
    // An empty text means that the wording is left open and the row matters for the secret check
    // alone.
    if (!b.text.empty()) {
      EXPECT_EQ(ep.error().Message(), b.text);
    }
    // Runs for every row, because the URI is quoted in errors of both the parser and the factory,
    // and the secret must appear as "xxxxx" there.
    EXPECT_EQ(ep.error().Message().find("TOPSECRET"), std::string::npos);
  }
}

TEST(EndpointFactory, BrowseOnlyFoldersAreNotWritten) {
  FactoryDir dir;
  for (bool browse : {true, false}) {
    SCOPED_TRACE(browse ? "browse-only" : "sync");
    // Each mode gets its own folder; in a shared one, an identity file written by one pass would
    // decide the other's check.
    const std::string folder = dir.path() + (browse ? "/browsed" : "/synced");
    fs::create_directory(folder);
    auto ep = EndpointFromURI("fs://" + folder, "", browse);
    ASSERT_TRUE(ep) << ep.error().Message();
    auto node = (*ep)->LoadNode(rt::Background(), "/");
    ASSERT_TRUE(node) << node.error().Message();
    // A synced folder gets its identity file at its first read; a browsed one never.
    EXPECT_EQ(fs::exists(folder + "/" + std::string(filesystem::FolderIdFile)), !browse);
  }
}

// Both endpoints are alive when compared, so equal addresses could only mean a shared object.
// Sharing would let two tasks work on the same in-memory tree.
TEST(EndpointFactory, EveryCallMakesANewEndpoint) {
  auto a = EndpointFromURI("db://");
  auto b = EndpointFromURI("db://");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
}

TEST(EndpointFactory, SchemeTableListsEveryKindOnce) {
  std::vector<std::string> names;
  for (const auto& e : Schemes()) names.push_back(e.scheme);
  // Comparing the whole list pins the order too, and catches a missing or doubled entry. Adding a
  // scheme to the table means extending this list.
  EXPECT_EQ(names, (std::vector<std::string>{"fs", "s3", "http", "https", "router", "db"}));
}

TEST(EndpointFactory, DefaultDirProposesTulvoInTheHomeFolder) {
  struct Case {
    const char* name;
    const char* home;
    const char* uri;
    std::string want;
  };
  // The first three rows show how the home path is tidied: a trailing slash does not double, and
  // backslashes become slashes. The others have a known home but no "fs" scheme, so nothing is
  // proposed.
  const Case cases[] = {
      {"fs URI", "/home/me", "fs:///anything", "/home/me/Tulvo"},
      {"home with a trailing slash", "/home/me/", "fs://", "/home/me/Tulvo"},
      {"home with backslashes", "C:\\Users\\name", "fs:///x", "C:/Users/name/Tulvo"},
      {"s3 URI", "/home/me", "s3://k:s@host/bucket", ""},
      {"not a URI", "/home/me", "::", ""},
      {"no scheme", "/home/me", "/home/me", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so HOME is back to its former value before the next row sets its
    // own.
    ScopedEnv env("HOME", c.home);
    EXPECT_EQ(DefaultDirForURI(c.uri), c.want);
  }
}
