// The updater against an in-test update server with a key pair made for the
// run: checks, downloads, verification and the replacement of a stand-in
// executable in a scratch folder.
#include "tulvo-sync/control/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/proto/plainjson/plainjson.h"
#include "rt/select.h"
#include "tests/fakes/httpfake/httpfake.h"
#include "tests/testutil/signing.h"
#include "tests/testutil/files.h"
#include "tests/testutil/logcapture.h"
#include "tests/testutil/ports.h"
#include "tests/testutil/tempdir.h"
#include "tulvo-sync/common/messages.h"
#include "tulvo-sync/control/commands.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tulvo::testing::FakeAnswer;
using tulvo::testing::FakeRequest;
using tulvo::testing::HttpFake;
using tulvo::testutil::Base64;
using tulvo::testutil::Keys;
using tulvo::testutil::Sha256;

namespace tulvo::agent::control {
namespace {

// 300 * 1024 + 14 = 307,214 bytes, which stays under the 2,000,000-byte cap of the
// endless-download test, so the listed size is the bound reached first there.
const std::string kNewBinary = std::string(300 * 1024, 'N') + "new executable";
const std::string kOldBinary = "old executable";
// Ends the name of the backup file, "revision-" plus this stamp, so a fixed value lets the tests
// know the backup's path beforehand.
const std::string kStamp = "2020-09-10T09:43:57";

// The update server: "/a/update-server/" answers what `packages` holds,
// "/bin/<name>" serves `binaries`.
struct Fixture {
  // The handler captures this, and the mutex and maps it reads are declared after the server, so
  // no request may arrive before construction is over. None does: the server's address goes out
  // only through this fixture's configuration and packages.
  Fixture() : server([this](const FakeRequest& r) { return Answer(r); }) {
    cfg = config::Global::Load(dir.path() + "/data");
    auto u = cfg->Updates();
    u.UpdateUrl = server.URL();
    u.UpdatePublicKey = Keys().pem;
    ASSERT_OK_CONFIG(u);
    exe = dir.path() + "/bin/tulvo-sync";
    fs::create_directories(dir.path() + "/bin");
    testutil::WriteText(exe, kOldBinary);
    ::chmod(exe.c_str(), 0755);
    // Subscribed before an updater exists. Most tests run a check or an installation to its end
    // and only then read the statuses, so the messages must already be collecting in this channel.
    statuses = bus.Subscribe(TopicUpdate);
  }
  // GoogleTest's ASSERT macros return from the enclosing function and cannot stand in a
  // constructor, hence this void member. A failure leaves only this function: it is recorded, and
  // the caller carries on.
  void ASSERT_OK_CONFIG(const config::Updates& u) { ASSERT_TRUE(cfg->UpdateGlobals({}, u, {}, {}).ok()); }

  // Sets every option that would otherwise fall back to the real bus, configuration, executable,
  // data folder or build, so an installation replaces the scratch file and not the running test
  // program. A downloadCap of 0 keeps the default of UpdaterOptions. Bus and configuration are
  // passed as raw pointers, so the fixture must outlive the updater's work.
  std::shared_ptr<Updater> Make(std::string version = "1.0.0", rt::Duration restartCheckDelay = 10ms, int64_t downloadCap = 0) {
    UpdaterOptions o;
    o.Bus = &bus;
    o.Config = cfg.get();
    o.Executable = exe;
    o.DataDir = dir.path() + "/data";
    o.Version = std::move(version);
    o.BuildStamp = kStamp;
    o.RestartCheckDelay = restartCheckDelay;
    if (downloadCap > 0) o.DownloadCap = downloadCap;
    return NewUpdater(o);
  }

  // The order of the tests decides the answer. Any POST gets checkAnswer whatever its path, so a
  // wrong route shows only in the recorded requests. For downloads a redirect wins over a failure,
  // and a failure over a stored binary; an unknown path gets 404.
  FakeAnswer Answer(const FakeRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    if (r.method == "POST") return checkAnswer;
    if (auto to = redirects.find(r.target); to != redirects.end()) return {302, "", {{"Location", to->second}}};
    if (failure) return *failure;
    auto it = binaries.find(r.target);
    if (it == binaries.end()) return {404, "no such binary"};
    return {200, it->second, {}, chunkedBinaries, endlessBinaries};
  }

  // Stores the content on the server and describes it with a matching checksum and signature, so a
  // test can spoil one side alone. The signature covers the raw digest, not its Base64 text.
  // BinarySize stays unset, which leaves the download cap as the bound. A second call with the
  // same name overwrites the stored content.
  update::Package Package(const std::string& version, const std::string& content, std::string name = "/bin/1") {
    {
      std::lock_guard<std::mutex> l(mu);
      binaries[name] = content;
    }
    update::Package p;
    p.set_packagename("TulvoSync");
    p.set_version(version);
    p.set_binaryurl(server.URL() + name);
    std::string digest = Sha256(content);
    p.set_binarychecksum(Base64(digest));
    p.set_binarysignature(Base64(Keys().Sign(digest)));
    return p;
  }

  // The packages are built before this call takes the lock, which matters because Package locks
  // the same non-recursive mutex. If the response cannot be serialized, the body is left empty and
  // nothing fails here.
  void OfferPackages(const std::vector<update::Package>& ps) {
    update::UpdateResponse resp;
    for (const auto& p : ps) *resp.add_availablebinaries() = p;
    auto text = update::ToServerJSON(resp);
    std::lock_guard<std::mutex> l(mu);
    checkAnswer = {200, text.value_or(""), {{"Content-Type", "application/json"}}};
  }

  // The statuses published until the first final one ("available",
  // "up-to-date", "done" or "error"), as JSON.
  std::vector<nlohmann::ordered_json> Statuses() {
    // Messages are consumed, so each call continues after the final status of the one before.
    // Tests with several requests must therefore read one outcome before asking for the next.
    std::vector<nlohmann::ordered_json> out;
    for (;;) {
      std::optional<common::UpdateMessage> m;
      // The 20 seconds apply to each message, not to the whole sequence. On a timeout, or a
      // receive without a value, the failure is recorded and the statuses so far are returned,
      // possibly none; callers check for that before using back().
      if (rt::Select().Recv(statuses, m).After(20s).Wait() != 0 || !m) {
        ADD_FAILURE() << "no final update status";
        return out;
      }
      auto j = common::ToJson(*m);
      // Requests published by the test pass by on the same topic.
      if (!(j.contains("CheckStatus") || j.contains("ApplyStatus"))) continue;
      out.push_back(j);
      // The inner lookup is the fallback of the outer one: a message with only "ApplyStatus":
      // "done" has no CheckStatus and yields "done".
      std::string s = j.value("CheckStatus", j.value("ApplyStatus", ""));
      if (s != "checking" && s != "downloading") return out;
    }
  }

  // Declared first and so destroyed last: the folder outlasts the configuration and the server.
  testutil::TempDir dir;
  HttpFake server;
  std::unique_ptr<config::Global> cfg;
  PubSub bus{1000};
  rt::Chan<common::UpdateMessage> statuses;
  std::string exe;
  // Held by Answer, Package and OfferPackages. Tests that change the answers directly, without the
  // lock, do so before the updater makes its first request.
  std::mutex mu;
  FakeAnswer checkAnswer{200, "{}"};
  std::map<std::string, std::string> binaries;
  bool chunkedBinaries = false;
  bool endlessBinaries = false;
  std::map<std::string, std::string> redirects;  // binary path to Location
  std::optional<FakeAnswer> failure;            // the answer to every download
};

TEST(UpdaterCheck, ListsOnlyNewerPackagesAndPostsTheRequestToTheServersRoute) {
  Fixture f;
  auto u = f.Make("1.0.0");
  // Against the running 1.0.0 only 1.1.0 may remain: 0.9.0 is older, and an equal version is not
  // an update either.
  f.OfferPackages({f.Package("1.1.0", kNewBinary), f.Package("0.9.0", kNewBinary, "/bin/2"), f.Package("1.0.0", kNewBinary, "/bin/3")});
  auto r = u->LoadUpdates(rt::Background(), TopicUpdate);
  ASSERT_TRUE(r.Err.ok()) << r.Err.Message();
  ASSERT_EQ(r.Packages.size(), 1u);
  EXPECT_EQ(r.Packages[0].version(), "1.1.0");
  auto st = f.Statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0]["CheckStatus"], "checking");
  EXPECT_EQ(st[1]["CheckStatus"], "available");
  ASSERT_EQ(st[1]["Binaries"].size(), 1u);
  EXPECT_EQ(st[1]["Binaries"][0]["Version"], "1.1.0");

  auto reqs = f.server.Requests();
  // One request in all: a check must not fetch any of the offered binaries.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/a/update-server/");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  // Compared as text, so the order of the members, the absence of spaces and the platform values
  // linux and amd64 are all pinned.
  EXPECT_EQ(reqs[0].body, R"({"Channel":"stable","PackageName":"TulvoSync","CurrentVersion":"1.0.0","GOOS":"linux","GOARCH":"amd64"})");
}

TEST(UpdaterCheck, OutcomesAndServerAddresses) {
  struct Case {
    const char* name;
    std::string url;  // "" keeps the fake's address; "{}" is replaced by it
    FakeAnswer answer;
    std::string status;
    std::string error;
    std::string target;  // the request's path, when one is made
  };
  // An empty error means that the exact text is not compared, though an "error" status must still
  // carry some text. The last case starts like a loopback address but names another host, so
  // comparing only the beginning of the host would wrongly accept it.
  const std::vector<Case> cases = {
      {"no packages", "{}", {200, R"({"Channel":"stable"})"}, "up-to-date", "", "/a/update-server/"},
      {"root path", "{}/", {200, "{}"}, "up-to-date", "", "/a/update-server/"},
      {"own path", "{}/custom//", {200, "{}"}, "up-to-date", "", "/custom/"},
      {"not found", "{}", {404, "gone"}, "error", "could not connect to the update server, error code was 404", "/a/update-server/"},
      {"not json", "{}", {200, "<html>"}, "error", "", "/a/update-server/"},
      {"empty url", "-", {}, "error", "empty server url", ""},
      {"plain http elsewhere", "http://updates.example.org/", {}, "error", "the update server must be reached over https: http://updates.example.org/", ""},
      {"a name that begins like loopback", "http://127.0.0.1.example.invalid/", {}, "error",
       "the update server must be reached over https: http://127.0.0.1.example.invalid/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto u = f.cfg->Updates();
    // "-" stands for an empty URL. In other cases "{}" becomes the fake's address, so
    // "{}/custom//" keeps its own path, and the request is expected at "/custom/" with a single
    // closing slash.
    u.UpdateUrl = c.url == "-" ? "" : c.url;
    if (auto at = u.UpdateUrl.find("{}"); at != std::string::npos) u.UpdateUrl.replace(at, 2, f.server.URL());
    f.ASSERT_OK_CONFIG(u);
    f.checkAnswer = c.answer;
    f.Make()->LoadUpdates(rt::Background(), TopicUpdate);
    auto st = f.Statuses();
    // Two statuses even where the URL is refused: "checking" goes out before the address is
    // judged.
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[1]["CheckStatus"], c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(st[1]["error"], c.error);
    }
    if (c.status == "error") {
      EXPECT_FALSE(st[1].value("error", "").empty());
    }
    auto reqs = f.server.Requests();
    if (c.target.empty()) {
      EXPECT_TRUE(reqs.empty());
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].target, c.target);
    }
  }
}

TEST(UpdaterApply, ReplacesTheExecutableAndKeepsTheOldOneAsABackup) {
  Fixture f;
  auto pkg = f.Package("1.2.0", kNewBinary);
  f.Make("1.0.0")->ApplyUpdate(rt::Background(), pkg, false, TopicUpdate);
  auto st = f.Statuses();
  ASSERT_GE(st.size(), 2u);
  // The bound i + 1 < size leaves out the final status. Progress must rise strictly, so publishing
  // the same value twice fails too.
  for (size_t i = 0; i + 1 < st.size(); ++i) {
    EXPECT_EQ(st[i]["ApplyStatus"], "downloading");
    if (i > 0) {
      EXPECT_GT(st[i]["Progress"].get<double>(), st[i - 1]["Progress"].get<double>());
    }
  }
  EXPECT_EQ(st.back()["ApplyStatus"], "done");
  EXPECT_EQ(st.back()["Progress"], 1);
  EXPECT_EQ(st.back()["Package"]["Version"], "1.2.0");
  // EXPECT_TRUE on the comparison keeps a mismatch from printing the whole binary, as EXPECT_EQ
  // would.
  EXPECT_TRUE(testutil::ReadText(f.exe) == kNewBinary);
  struct stat sb {};
  ASSERT_EQ(::stat(f.exe.c_str(), &sb), 0);
  // The mask drops the file type bits. The downloaded file must end up with the 0755 that the
  // fixture gave the old one, or it could not be run.
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  EXPECT_EQ(testutil::ReadText(f.dir.path() + "/data/backups/revision-" + kStamp), kOldBinary);
  // Nothing but the executable is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path() + "/bin"), fs::directory_iterator()), 1);
}

TEST(UpdaterApply, RefusalsReplaceNothing) {
  struct Case {
    const char* name;
    // Runs after the package is signed and before the updater is made, so each case breaks exactly
    // one thing in an otherwise valid installation.
    std::function<void(Fixture&, update::Package&)> spoil;
    std::string error;  // prefix of the error text
    bool downloads;
  };
  const std::vector<Case> cases = {
      {"tampered signature",
       [](Fixture&, update::Package& p) {
         auto sig = p.binarysignature();
         // Swaps one Base64 letter for another, so the signature still decodes to the same length
         // and the refusal has to come from the RSA verification.
         sig[5] = sig[5] == 'A' ? 'B' : 'A';
         p.set_binarysignature(sig);
       },
       "crypto/rsa: verification error", true},
      {"tampered binary",
       [](Fixture& f, update::Package&) { f.binaries["/bin/1"] += "!"; },
       "Updated file has wrong checksum. Expected: ", true},
      {"no signature", [](Fixture&, update::Package& p) { p.clear_binarysignature(); }, "Missing checksum and signature infos", false},
      {"checksum not base64", [](Fixture&, update::Package& p) { p.set_binarychecksum("***"); }, "illegal base64 data", false},
      {"older version", [](Fixture&, update::Package& p) { p.set_version("0.9.9"); },
       "refusing to install version 0.9.9: it is older than the running version 1.0.0", false},
      {"download not found",
       [](Fixture& f, update::Package&) { f.binaries.clear(); },
       "error while downloading binary: no such binary (status 404)", true},
      {"no key",
       [](Fixture& f, update::Package&) {
         auto u = f.cfg->Updates();
         u.UpdatePublicKey = "";
         f.ASSERT_OK_CONFIG(u);
       },
       "empty public key", false},
      {"key not PEM",
       [](Fixture& f, update::Package&) {
         auto u = f.cfg->Updates();
         u.UpdatePublicKey = "just text";
         f.ASSERT_OK_CONFIG(u);
       },
       "cannot decode public key as PEM format", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto pkg = f.Package("1.2.0", kNewBinary);
    c.spoil(f, pkg);
    f.Make("1.0.0")->ApplyUpdate(rt::Background(), pkg, false, TopicUpdate);
    auto st = f.Statuses();
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back()["ApplyStatus"], "error");
    EXPECT_EQ(st.back()["Progress"], 0);
    EXPECT_TRUE(st.back()["Error"].get<std::string>().starts_with(c.error)) << st.back()["Error"];
    EXPECT_TRUE(testutil::ReadText(f.exe) == kOldBinary);
    // No backup either, even in the cases that download: the checks come before the first step of
    // the replacement.
    EXPECT_FALSE(fs::exists(f.dir.path() + "/data/backups/revision-" + kStamp));
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path() + "/bin"), fs::directory_iterator()), 1);
    // Compares in both directions: faults in the package data, the version or the key must be
    // found before any request, while the others need the download to show.
    EXPECT_EQ(!f.server.Requests().empty(), c.downloads);
  }
}

TEST(UpdaterApply, FetchesOnlyOverHttpAndNeverShowsWhatAnotherProtocolRead) {
  testutil::TempDir secrets;
  const std::string secret = "TOP-SECRET-LINE of the user's file\n";
  const std::string secretPath = secrets.path() + "/secret";
  testutil::WriteText(secretPath, secret);
  testutil::ListeningPort local;
  const std::string service = "127.0.0.1:" + std::to_string(local.Port());
  const std::vector<std::string> targets = {
      "file://" + secretPath, "gopher://" + service + "/_SET%20pwned%20yes", "dict://" + service + "/info", "ftp://" + service + "/x",
  };
  // The log is not reset between rounds here, so a secret logged in one round also fails the later
  // ones.
  auto& log = testutil::CapturedLog();
  // The first round puts the target in the package itself. The second keeps an ordinary package
  // URL and lets the server redirect to the target, so the limit on protocols has to hold for
  // redirects too.
  for (bool redirected : {false, true}) {
    for (const auto& target : targets) {
      SCOPED_TRACE((redirected ? "redirect to " : "") + target);
      Fixture f;
      auto pkg = f.Package("1.2.0", kNewBinary);
      if (redirected) {
        f.redirects["/bin/1"] = target;
      } else {
        pkg.set_binaryurl(target);
      }
      f.Make("1.0.0")->ApplyUpdate(rt::Background(), pkg, false, TopicUpdate);
      auto st = f.Statuses();
      ASSERT_FALSE(st.empty());
      EXPECT_EQ(st.back()["ApplyStatus"], "error");
      std::string error = st.back()["Error"];
      // This wording tells a refused protocol from a connection that was tried and failed, which
      // would also end in "error".
      EXPECT_NE(error.find("not supported or disabled"), std::string::npos) << error;
      for (const auto& j : st) EXPECT_EQ(j.dump().find("TOP-SECRET"), std::string::npos) << j.dump();
      EXPECT_FALSE(log.Has("TOP-SECRET"));
      // A negative result means that no connection is waiting. The socket is closed below only
      // when one was accepted, so a failing round does not leak it into the next.
      int reached = local.Accept(0);
      EXPECT_LT(reached, 0) << "a request reached the local service";
      if (reached >= 0) ::close(reached);
      EXPECT_TRUE(testutil::ReadText(f.exe) == kOldBinary);
    }
  }
}

TEST(UpdaterApply, AnEndlessDownloadStopsAtItsBoundAndLeavesNoFile) {
  struct Case {
    const char* name;
    int64_t listedSize;  // 0: none listed, the cap holds
    std::string error;
  };
  const std::vector<Case> cases = {
      {"listed size", int64_t(kNewBinary.size()), "the download is larger than the package's size of " + std::to_string(kNewBinary.size()) + " bytes"},
      {"no listed size", 0, "the download is larger than 2000000 bytes, the most an update may be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.endlessBinaries = true;
    auto pkg = f.Package("1.2.0", kNewBinary);
    pkg.set_binarysize(c.listedSize);
    auto u = f.Make("1.0.0", 10ms, 2000000);
    auto start = std::chrono::steady_clock::now();
    u->ApplyUpdate(rt::Background(), pkg, false, TopicUpdate);
    auto st = f.Statuses();
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back()["ApplyStatus"], "error");
    EXPECT_EQ(st.back()["Error"], c.error);
    // Well below the default StallTimeout of 60 seconds, so the size bound must be what ends the
    // download.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(testutil::ReadText(f.exe) == kOldBinary);
    // The temporary file beside the executable is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path() + "/bin"), fs::directory_iterator()), 1);
  }
}

TEST(UpdaterApply, AFailedDownloadShowsAShortPrintableExcerptOfTheAnswer) {
  Fixture f;
  auto pkg = f.Package("1.2.0", kNewBinary);
  f.failure = {500, "boom\x01\x02\n\xff" + std::string(1000, 'x')};
  f.Make("1.0.0")->ApplyUpdate(rt::Background(), pkg, false, TopicUpdate);
  auto st = f.Statuses();
  ASSERT_FALSE(st.empty());
  // The excerpt holds 200 bytes: 4 of "boom", 4 question marks for the bytes 01, 02, newline and
  // FF, and 192 of the 1000 x's. The dots mark the cut; a short body such as "no such binary"
  // appears without them.
  EXPECT_EQ(st.back()["Error"], "error while downloading binary: boom????" + std::string(192, 'x') + "... (status 500)");
}

TEST(UpdaterApply, ADownloadWithoutLengthReportsNoProgressAndADryRunReplacesNothing) {
  Fixture f;
  f.chunkedBinaries = true;
  auto pkg = f.Package("1.2.0", kNewBinary);
  f.Make("1.0.0")->ApplyUpdate(rt::Background(), pkg, true, TopicUpdate);
  auto st = f.Statuses();
  // With neither a Content-Length nor a listed BinarySize there is no total to measure against, so
  // "done" is the only status.
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0]["ApplyStatus"], "done");
  EXPECT_TRUE(testutil::ReadText(f.exe) == kOldBinary);
  // The request shows that a dry run does download the package, rather than reporting "done"
  // without trying.
  EXPECT_EQ(f.server.Requests().size(), 1u);
}

TEST(UpdaterService, DispatchesRequestsFromTheBus) {
  Fixture f;
  auto u = f.cfg->Updates();
  u.Frequency = "restart";
  f.ASSERT_OK_CONFIG(u);
  f.OfferPackages({f.Package("2.0.0", kNewBinary)});
  auto svc = f.Make("1.0.0");
  // Serve blocks until Stop, so it needs its own thread, and Stop has to come before the join
  // below.
  std::thread serve([&] { EXPECT_TRUE(svc->Serve().ok()); });
  // The check made shortly after starting.
  auto st = f.Statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back()["CheckStatus"], "available");
  // A version query reaching the updater still checks.
  f.bus.Publish(common::UpdateCheckRequest{.Check = false, .Version = true}, TopicUpdate);
  st = f.Statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back()["CheckStatus"], "available");
  // Sent only after the earlier outcomes have been read, so the next final status belongs to this
  // installation.
  f.bus.Publish(common::UpdateApplyRequest{.Package = plainjson::ToPlainJSON(f.Package("2.0.0", kNewBinary)), .DryRun = false},
                TopicUpdate);
  st = f.Statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back()["ApplyStatus"], "done");
  EXPECT_TRUE(testutil::ReadText(f.exe) == kNewBinary);
  svc->Stop();
  serve.join();
}

TEST(UpdaterService, StopEndsServeWhileTheCheckAfterStartIsPending) {
  Fixture f;
  auto u = f.cfg->Updates();
  u.Frequency = "restart";
  f.ASSERT_OK_CONFIG(u);
  // Several rounds: the stop signal went to either of two waiters at random.
  for (int round = 0; round < 8; ++round) {
    // With a delay of one hour the first check cannot fall due during the test, so only Stop can
    // end the wait.
    auto svc = f.Make("1.0.0", std::chrono::hours(1));
    std::atomic<bool> ended{false};
    std::thread serve([&] {
      EXPECT_TRUE(svc->Serve().ok());
      ended = true;
    });
    std::this_thread::sleep_for(20ms);  // let Serve reach its wait
    svc->Stop();
    // Polls a flag with a deadline because std::thread has no timed join. The flag is set after
    // Serve has returned, so once it is seen the join is short.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (!ended) {
      serve.detach();  // still blocked: joining would hang the test
      FAIL() << "Serve did not end after Stop (round " << round << ")";
    }
    serve.join();
  }
}

TEST(UpdaterVersions, CompareAsReleasesDo) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Numbers compare by value, not as text: 1.10.0 is newer than 1.9.9, and rc.2 older than rc.10.
  // Missing parts count as zero, so 1.0 equals 1.0.0. Among pre-releases a word ranks above a
  // number, so alpha is newer than 1.
  const Case cases[] = {
      {"1.0.0", "1.0.0", 0},   {"1.0.1", "1.0.0", 1},       {"1.10.0", "1.9.9", 1},      {"0.9.2", "1.0", -1},
      {"v2.0.0", "2.0.0", 0},  {"1.0.0-rc1", "1.0.0", -1},  {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0+build5", "1.0.0", 0}, {"1.0", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    auto got = CompareVersions(c.a, c.b);
    ASSERT_TRUE(got.has_value()) << c.a << " " << c.b;
    // Expects exactly -1, 0 or 1, which is stricter than the sign that the declaration promises.
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }
  // Malformed input must give an error and not a guessed order: no text, letters for numbers, an
  // empty part, a dash with nothing after it, and a letter stuck to a number.
  for (const char* bad : {"", "x.y", "1..2", "1.0-", "1.0.0a"}) EXPECT_FALSE(CompareVersions(bad, "1.0.0").has_value()) << bad;
}

}  // namespace
}  // namespace tulvo::agent::control
