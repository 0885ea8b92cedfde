// The real agent with a two-way task between a folder and a folder of a
// moto bucket; boto3 looks at the bucket from outside.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tests/e2e/sync_fixture.h"
#include "tests/fakes/httpfake/httpfake.h"
#include "tests/fakes/s3fake/boto.h"
#include "tests/fakes/s3fake/moto.h"

namespace tulvo::e2e {
namespace {


using tulvo::testing::BotoSession;
using tulvo::testing::MotoServer;

// Runs the agent against a local S3 server and compares the synced folder with the bucket, which a
// boto3 session reads and changes directly. Each test builds an S3Home, skips if that has a reason
// to, seeds both sides, writes the task and only then starts the Agent, which needs the
// configuration in place. After that the tests poll until both sides agree, since nothing
// announces the end of a sync. The last test puts Brake, a forwarding HTTP proxy, between agent
// and server to stall chosen requests, while boto3 still goes straight to the server.
constexpr const char* kSecret = "s3cr3tK3yNeverShown";

struct S3Home {
  MotoServer moto;
  Home home;
  // Empty when the bucket is ready, else the reason to skip. Tests check it before anything else,
  // because boto stays null when the server is not available.
  std::string skip;
  std::unique_ptr<BotoSession> boto;

  S3Home() {
    if (!moto.Available()) {
      skip = moto.Reason();
      return;
    }
    boto = std::make_unique<BotoSession>(moto.Endpoint(), "tulvo");
    auto made = boto->Run("s3.create_bucket(Bucket=bucket)");
    if (made.rc != 0) skip = "cannot make the bucket: " + made.out;
  }
  // Key -> content of every object below root/, identity objects apart.
  std::map<std::string, std::string> Objects() {
    // The paginator follows listings that span several pages, and a page without objects has no
    // Contents entry, hence the default. Identity objects are included: BucketTree turns them into
    // folders and the first test reads their UUIDs.
    auto r = boto->Run("out = {}\n"
                  "for page in s3.get_paginator('list_objects_v2').paginate(Bucket=bucket, Prefix='root/'):\n"
                  "    for o in page.get('Contents', []):\n"
                  "        out[o['Key']] = s3.get_object(Bucket=bucket, Key=o['Key'])['Body'].read().decode()\n"
                  "print(json.dumps(out))");
    // A failure comes back as an entry of its own, so a polling caller tries again and a failing
    // assertion prints it. Both marker keys are longer than the five characters that BucketTree
    // cuts off.
    if (r.rc != 0) return {{"<boto failed>", r.out}};
    std::map<std::string, std::string> out;
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends in
    // the marker below.
    const ojson parsed = ojson::parse(r.out, nullptr, false);
    if (!parsed.is_object()) return {{"<not JSON>", r.out}};
    for (const auto& [k, v] : parsed.items()) out[k] = v.get<std::string>();
    return out;
  }
  // The bucket's files as the folder's Tree shows them.
  std::map<std::string, std::string> BucketTree() {
    std::map<std::string, std::string> t;
    for (const auto& [k, v] : Objects()) {
      // Drops the leading "root/", five characters.
      std::string rel = k.substr(5);
      if (rel == ".dovra" || rel.ends_with("/.dovra")) {
        // An identity object stands for its folder, so a folder with no other object still shows
        // up. "dir/sub/.dovra" loses the seven characters of "/.dovra" and leaves "dir/sub"; the
        // one at the root gives no entry.
        const std::string dir = rel == ".dovra" ? "" : rel.substr(0, rel.size() - 7);
        if (!dir.empty()) t[dir] = "/";
        continue;
      }
      t[rel] = v;
      // S3 has no real folders, so each parent is derived from the key: "dir/sub/c.txt" adds "dir"
      // and then "dir/sub".
      for (size_t p = rel.find('/'); p != std::string::npos; p = rel.find('/', p + 1)) t[rel.substr(0, p)] = "/";
    }
    return t;
  }
  void Py(const std::string& script) {
    auto r = boto->Run(script);
    // A fatal assertion returns only from this helper: the test is marked as failed, but its next
    // statements still run.
    ASSERT_EQ(r.rc, 0) << r.out;
  }
  void WriteTask(const std::string& s3Endpoint = {}) {
    // Lets a test send the agent through a proxy while boto keeps talking to moto itself.
    const std::string endpoint = s3Endpoint.empty() ? moto.Endpoint() : s3Endpoint;
    ojson task = {{"Uuid", "s3-task"},
                  {"Label", "bucket"},
                  {"LeftURI", "fs://" + home.L().string()},
                  {"RightURI", "s3://testkey:" + std::string(kSecret) + "@" + endpoint + "/tulvo/root"},
                  {"Direction", "Bi"},
                  {"SelectiveRoots", nullptr},
                  {"Realtime", true},
                  {"RealtimePaused", false},
                  // moto has no listening: changes made in the bucket come with loops.
                  {"LoopInterval", "R/2026-01-01T00:00:00Z/PT2S"},
                  {"HardInterval", ""}};
    // An ofstream does not create missing folders, so this comes first.
    fs::create_directories(home.data());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // an Agent is started.
    std::ofstream(home.config()) << ojson{{"Tasks", ojson::array({task})}, {"Authorities", ojson::array()}}.dump();
  }
  bool InStep(std::chrono::milliseconds limit = 60s) {
    // Reads both sides anew at each try. They are not read at the same instant, so a try that
    // falls into a running transfer may differ and is simply repeated until the limit.
    return WaitFor([&] { return Tree(home.L()) == BucketTree(); }, limit);
  }
};

TEST(AgentS3Sync, TwoWayTaskKeepsFolderAndBucketInStep) {
  S3Home s;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  WriteText(s.home.L() / "a.txt", "alpha");
  fs::create_directories(s.home.L() / "dir/sub");
  WriteText(s.home.L() / "dir/b.txt", "beta");
  WriteText(s.home.L() / "dir/sub/c.txt", "gamma");
  s.Py("s3.put_object(Bucket=bucket, Key='root/remote/r.txt', Body=b'from the bucket')");
  s.WriteTask();
  // Declared after the home, so it is destroyed before the home's folder is removed.
  Agent agent(s.home);

  ASSERT_TRUE(s.InStep()) << "folder:\n" << Describe(Tree(s.home.L())) << "bucket:\n" << Describe(s.BucketTree()) << agent.Output();
  EXPECT_EQ(ReadText(s.home.L() / "remote/r.txt"), "from the bucket");
  // Every synced folder has its identity object holding a UUID, the same as
  // the folder's identity file.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  auto objects = s.Objects();
  for (const std::string dir : {"dir", "dir/sub", "remote"}) {
    const std::string key = "root/" + dir + "/.dovra";
    ASSERT_TRUE(objects.contains(key)) << key;
    EXPECT_TRUE(std::regex_match(objects[key], uuid)) << key << ": " << objects[key];
    EXPECT_EQ(ReadText(s.home.L() / dir / ".dovra"), objects[key]) << dir;
  }

  // Creations, edits, a folder move and deletes in the folder.
  WriteText(s.home.L() / "new.txt", "created");
  ASSERT_TRUE(s.InStep()) << Describe(s.BucketTree());
  WriteText(s.home.L() / "a.txt", "alpha, edited");
  ASSERT_TRUE(s.InStep()) << Describe(s.BucketTree());
  fs::rename(s.home.L() / "dir", s.home.L() / "moved");
  ASSERT_TRUE(s.InStep()) << "folder:\n" << Describe(Tree(s.home.L())) << "bucket:\n" << Describe(s.BucketTree());
  EXPECT_EQ(s.Objects().count("root/dir/b.txt"), 0u) << ReadText(s.home.syncLog());
  fs::remove(s.home.L() / "new.txt");
  ASSERT_EQ(RemoveTree(s.home.L() / "moved/sub"), "");
  ASSERT_TRUE(s.InStep()) << Describe(s.BucketTree());

  // Changes made in the bucket reach the folder.
  s.Py("s3.put_object(Bucket=bucket, Key='root/remote/r2.txt', Body=b'second')\n"
       "s3.delete_object(Bucket=bucket, Key='root/remote/r.txt')");
  ASSERT_TRUE(s.InStep()) << "folder:\n" << Describe(Tree(s.home.L())) << "bucket:\n" << Describe(s.BucketTree()) << ReadText(s.home.syncLog());
  EXPECT_EQ(ReadText(s.home.L() / "remote/r2.txt"), "second");

  // The agent is stopped before its output and log are searched, so the messages of its shutdown
  // are covered too.
  EXPECT_EQ(agent.Interrupt(), 0);
  // The secret key is shown nowhere.
  EXPECT_EQ(agent.Output().find(kSecret), std::string::npos);
  EXPECT_EQ(ReadText(s.home.syncLog()).find(kSecret), std::string::npos);
}

TEST(AgentS3Sync, KeysTheFolderCannotHoldAreSkippedAndTheRestSyncsBothWays) {
  S3Home s;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  // Five folders of 204 bytes: the folder fits on the disk, but its key
  // (1,029 bytes) is longer than S3 takes.
  std::string deep;
  // Five names of 204 bytes and four slashes make 1,024 bytes; "root/" brings the key to 1,029.
  // Each name alone stays below the usual limit of 255 bytes.
  for (int i = 0; i < 5; ++i) deep += (i ? "/" : "") + std::string(204, char('p' + i));
  // With ".txt" the name has 304 bytes, more than the 255 that common Linux file systems take.
  const std::string longName(300, 'n');
  const std::string kNulLine = "Skipping an object whose key holds a NUL character";
  // The doubled backslash leaves the escape to Python, which makes the NUL; a NUL in the C++
  // literal would end the script there. The object "root/nul" is what the first key would become
  // if it were cut at its NUL, so a mix-up would show in its content.
  s.Py("s3.put_object(Bucket=bucket, Key='root/nul\\x00name.txt', Body=b'after the NUL')\n"
       "s3.put_object(Bucket=bucket, Key='root/nul', Body=b'the real nul')\n"
       "s3.put_object(Bucket=bucket, Key='root/" + deep + "/deep.txt', Body=b'too deep')\n"
       "s3.put_object(Bucket=bucket, Key='root/" + longName + ".txt', Body=b'too long')\n"
       "s3.put_object(Bucket=bucket, Key='root/good.txt', Body=b'from the bucket')");
  WriteText(s.home.L() / "local.txt", "from the folder");
  s.WriteTask();
  Agent agent(s.home);

  // One file in each direction shows that the bad keys did not stop the rest of the sync.
  ASSERT_TRUE(WaitFor([&] { return s.Objects().contains("root/local.txt") && Tree(s.home.L()).contains("good.txt"); }, 60s))
      << "folder:\n" << Describe(Tree(s.home.L())) << "bucket:\n" << Describe(s.BucketTree()) << agent.Output();
  // A few loops later, nothing of the bad keys came in nor went out.
  const std::string log = [&] {
    std::string text;
    // The result is not checked here: after a timeout the last text read is returned.
    WaitFor([&] {
      text = ReadText(s.home.syncLog());
      // Each walk of the bucket tells of the NUL key once.
      size_t walks = 0;
      for (size_t p = text.find(kNulLine); p != std::string::npos; p = text.find(kNulLine, p + 1)) ++walks;
      return walks >= 3;
    }, 60s);
    return text;
  }();
  EXPECT_EQ(ReadText(s.home.L() / "nul"), "the real nul");
  EXPECT_EQ(ReadText(s.home.L() / "good.txt"), "from the bucket");
  // Not even the outermost of the five folders may be created.
  EXPECT_FALSE(fs::exists(s.home.L() / std::string(204, 'p')));
  // Asking for a name that is too long is itself an error, which the overload without an error
  // code would throw.
  std::error_code ec;
  EXPECT_FALSE(fs::exists(s.home.L() / (longName + ".txt"), ec));
  auto objects = s.Objects();
  EXPECT_EQ(objects["root/nul"], "the real nul");
  // The NUL is added as a counted string, because a literal would end at it.
  EXPECT_EQ(objects["root/nul" + std::string(1, '\0') + "name.txt"], "after the NUL") << "the NUL key is left where it is";
  EXPECT_EQ(objects["root/" + deep + "/deep.txt"], "too deep");
  EXPECT_EQ(objects["root/local.txt"], "from the folder");
  EXPECT_NE(log.find(kNulLine), std::string::npos) << log;
  EXPECT_NE(log.find("Skipping an object whose folder cannot be synchronised"), std::string::npos) << log;
  EXPECT_NE(log.find("the name is too long"), std::string::npos) << log;
  EXPECT_EQ(agent.Interrupt(), 0);
}

// Between the agent and moto: hands every request on as it came, until told
// to answer listings with 503 "SlowDown", or to hold listings or the download
// of root/late.txt without a word until the test ends.
class Brake {
 public:
  enum Mode { Forward, SlowDown, Hold, HoldDownload };

  // The handler uses the other members, so proxy_ is declared last: it is built after them and
  // destroyed before them. The handler also holds its own reference to the gate.
  explicit Brake(std::string upstream)
      : upstream_(std::move(upstream)), gate_(std::make_shared<Gate>()),
        proxy_([this, gate = gate_](const tulvo::testing::FakeRequest& r) {
          const bool listing = r.method == "GET" && r.target.find("list-type=2") != std::string::npos;
          const bool download = r.method == "GET" && r.target == "/tulvo/root/late.txt";
          const Mode mode = mode_.load();
          // HoldDownload stops just the one download, and the other two modes stop just listings.
          // In Hold, for example, an upload still passes while a listing waits.
          if (mode == Forward || (mode == HoldDownload ? !download : !listing)) return Pass(r);
          // Counted before the wait, so WaitBraked can return while the request is still held.
          gate->Braked();
          if (mode == SlowDown) {
            return tulvo::testing::FakeAnswer{
                503, "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>", {{"Content-Type", "application/xml"}}};
          }
          gate->Hold();
          return tulvo::testing::FakeAnswer{503, "", {}};
        }) {}
  // Runs before the members are destroyed, so held requests are released by then and need not wait
  // out their 120 seconds.
  ~Brake() { gate_->Open(); }

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(proxy_.port()); }
  // Applies to requests that arrive from now on; one already held stays held until the gate opens.
  void Set(Mode m) { mode_ = m; }
  // Waits for a request to be slowed down or held.
  bool WaitBraked(std::chrono::seconds limit) { return gate_->WaitBraked(limit); }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int braked = 0;
    bool open = false;
    void Braked() {
      std::lock_guard l(mu);
      ++braked;
      cv.notify_all();
    }
    bool WaitBraked(std::chrono::seconds limit) {
      std::unique_lock l(mu);
      // The count is never reset, so a request braked before this call satisfies it at once.
      return cv.wait_for(l, limit, [&] { return braked > 0; });
    }
    // Until the test ends; bounded, so a lost wake-up cannot hang the proxy.
    void Hold() {
      std::unique_lock l(mu);
      cv.wait_for(l, std::chrono::seconds(120), [&] { return open; });
    }
    void Open() {
      std::lock_guard l(mu);
      open = true;
      cv.notify_all();
    }
  };

  // Forwards one request over a fresh connection and blocks until the whole answer is read.
  // Connection, write and read errors become a 502 answer that carries the message.
  tulvo::testing::FakeAnswer Pass(const tulvo::testing::FakeRequest& r) const {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    // The upstream is "address:port" with a numeric IPv4 address, since no name is looked up.
    const auto colon = upstream_.rfind(':');
    sock.connect({boost::asio::ip::make_address_v4(upstream_.substr(0, colon)),
                  static_cast<uint16_t>(std::stoi(upstream_.substr(colon + 1)))}, ec);
    if (ec) return {502, "upstream: " + ec.message(), {}};
    http::request<http::string_body> req{http::string_to_verb(r.method), r.target, 11};
    for (const auto& [k, v] : r.headers) {
      // The body is already complete, so headers about its framing and the connection are set anew
      // below. The others, such as the host that an S3 signature covers, go on unchanged.
      if (k != "content-length" && k != "transfer-encoding" && k != "connection" && k != "expect") req.set(k, v);
    }
    req.set(http::field::connection, "close");
    req.body() = r.body;
    // An empty PUT or POST still gets a content length of 0, while a GET without a body gets none.
    if (!r.body.empty() || r.method == "PUT" || r.method == "POST") req.prepare_payload();
    http::write(sock, req, ec);
    if (ec) return {502, "upstream: " + ec.message(), {}};
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    // An answer to HEAD may state a length but has no body; without this the read would wait for
    // bytes that never come.
    parser.skip(r.method == "HEAD");
    http::read(sock, buf, parser, ec);
    if (ec) return {502, "upstream: " + ec.message(), {}};
    const auto& res = parser.get();
    tulvo::testing::FakeAnswer a{static_cast<int>(res.result_int()), res.body(), {}};
    for (const auto& f : res) {
      const auto name = f.name();
      if (name != http::field::content_length && name != http::field::transfer_encoding && name != http::field::connection) {
        // The name is taken as text because headers unknown to Beast, such as the x-amz ones,
        // share a single enum value.
        a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
    }
    return a;
  }

  std::string upstream_;
  std::atomic<Mode> mode_{Forward};
  std::shared_ptr<Gate> gate_;
  tulvo::testing::HttpFake proxy_;
};

TEST(AgentS3Sync, AStopEndsTheAgentWhileABucketListingIsSlowedDownOrAListingOrDownloadIsHeld) {
  struct Case {
    const char* name;
    Brake::Mode mode;
  } cases[] = {{"every listing answered 503 SlowDown", Brake::SlowDown},
               {"a listing held without an answer", Brake::Hold},
               {"a download held without an answer", Brake::HoldDownload}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    S3Home s;
    if (!s.skip.empty()) GTEST_SKIP() << s.skip;
    // Declared between the home and the agent, so on leaving the scope the agent goes first, then
    // the proxy, then the server behind it.
    Brake brake(s.moto.Endpoint());
    WriteText(s.home.L() / "a.txt", "alpha");
    s.WriteTask(brake.Endpoint());
    Agent agent(s.home);
    // Synced through the proxy first: the agent and the bucket work.
    ASSERT_TRUE(s.InStep()) << "folder:\n" << Describe(Tree(s.home.L())) << "bucket:\n" << Describe(s.BucketTree()) << agent.Output();

    // The next loop's listing of the bucket, or its download of a new
    // object, meets the brake.
    brake.Set(k.mode);
    // Put after the brake is set, so the agent cannot fetch the object before downloads are held.
    // Boto does not pass through the proxy.
    if (k.mode == Brake::HoldDownload) s.Py("s3.put_object(Bucket=bucket, Key='root/late.txt', Body=b'arrives late')");
    // SIGINT is sent only once a request has really met the brake.
    ASSERT_TRUE(brake.WaitBraked(60s)) << agent.Output();
    const auto t0 = Clock::now();
    // The limit is above the 5 seconds allowed below, so an exit after 7 seconds, say, still gives
    // its real code and time instead of -1.
    const int code = agent.Interrupt(10s);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(code, 0) << agent.Output();
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n" << agent.Output();
    std::printf("[ measured ] %s: SIGINT to exit in %lld ms\n", k.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

}  // namespace
}  // namespace tulvo::e2e
