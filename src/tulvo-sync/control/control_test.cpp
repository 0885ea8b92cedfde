/*
 * Checks the control layer from its command words up to the supervisor that runs an agent's
 * services. The message bus is tested first, since the scheduler sends its ticks over it and the
 * supervisor takes its exit command from it. FakeService stands in for a real service: the service
 * tree runs it on another thread, and its counters tell the test how often it was started, stopped
 * and ended. Agent puts a supervisor on a temporary configuration and a bus of its own, with hooks
 * that build such fakes. As the work happens on other threads, the tests poll with a time limit
 * before they compare, and they stop what serves before joining its thread.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "tests/testutil/logcapture.h"
#include "tests/testutil/otheruser.h"
#include "tests/testutil/ports.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"
#include "tests/testutil/wait.h"
#include "tulvo-sync/control/bus.h"
#include "tulvo-sync/control/commands.h"
#include "tulvo-sync/control/profiler.h"
#include "tulvo-sync/control/scheduler.h"
#include "tulvo-sync/control/service.h"
#include "tulvo-sync/control/supervisor.h"

namespace fs = std::filesystem;
using namespace tulvo;
using namespace tulvo::agent;
using namespace tulvo::agent::control;
using namespace std::chrono_literals;
using testutil::WaitFor;

namespace {

// Every log line of the process, for the tests that look for a line.

template <class Q>
std::optional<Q> RecvWithin(const rt::Chan<Q>& ch, rt::Duration d = 10s) {
  // The receive is case 0 of the select, so another result means that the wait ran out. The limit
  // turns a lost message into a failed comparison instead of a hanging test.
  std::optional<Q> m;
  if (rt::Select().Recv(ch, m).After(d).Wait() != 0) return std::nullopt;
  return m;
}

// Makes a receive comparable with a plain code: -100 stands for no message, and -200 below for a
// task message that is not a command. An empty optional thus fails an EXPECT_EQ with a telling
// number and is not dereferenced.
int AsCode(const std::optional<CommandMessage>& m) { return m ? static_cast<int>(*m) : -100; }
int AsCode(const std::optional<TaskMessage>& m) {
  if (!m) return -100;
  const auto* c = std::get_if<CommandMessage>(&*m);
  return c ? static_cast<int>(*c) : -200;
}

// A service that records its runs and ends as told.
class FakeService : public Service {
 public:
  // With failAtOnce Serve ends with an error on each run; with ignoreStop a Stop is counted but
  // does not wake Serve, which then waits for Release.
  explicit FakeService(std::string name, bool failAtOnce = false, bool ignoreStop = false)
      : name_(std::move(name)), failAtOnce_(failAtOnce), ignoreStop_(ignoreStop) {}
  // Blocks until stop_ is set, unless the service is to fail at once. The flag stays set until a
  // Serve consumes it, so a Stop that comes just before the wait is not lost.
  rt::Error Serve() override {
    runs++;
    if (failAtOnce_) {
      if (throwIt) throw std::runtime_error("thrown");
      return rt::Error::New("boom");
    }
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return stop_; });
    // Cleared under the lock so that a later Serve of the same object blocks again instead of
    // returning at once.
    stop_ = false;
    ends++;
    return {};
  }
  // Counted before ignoreStop_ is looked at, so a test can see that the stop was asked for even
  // when the service does not obey.
  void Stop() override {
    stops++;
    if (ignoreStop_) return;
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  std::string String() const override { return name_; }
  // Ends a waiting Serve without raising the stop count; this is the way out for a service that
  // ignores Stop, whose thread would otherwise wait on.
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // Atomic because the test thread polls the counters while the threads that run Serve and Stop
  // change them.
  std::atomic<int> runs{0};
  std::atomic<int> stops{0};
  std::atomic<int> ends{0};  // Serve calls that returned after a Stop
  // A plain bool that Serve reads without a lock, so it has to be set before the service is added
  // to a tree. It matters only together with failAtOnce.
  bool throwIt = false;

 private:
  std::string name_;
  bool failAtOnce_, ignoreStop_;
  // Guards stop_; cv_ is notified when the flag is set.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

using testutil::TempDir;

// The label is derived from the UUID, so "a" gives "label-a", the text the scheduler test looks
// for in the log. The two interval arguments are the ones that give a task its tickers; left
// empty, they give none.
config::Task MakeTask(std::string uuid, std::string loop = "", std::string hard = "") {
  config::Task t;
  t.Uuid = std::move(uuid);
  t.Label = "label-" + t.Uuid;
  t.LeftURI = "fs:///a";
  t.RightURI = "fs:///b";
  t.Direction = "Bi";
  t.LoopInterval = std::move(loop);
  t.HardInterval = std::move(hard);
  return t;
}

}  // namespace

// ---- command words and bus ------------------------------------------------

TEST(CommandWords, MapExactlyToTheirCodes) {
  // "exit" and "quit" share code 0. The numbers are written out here rather than taken from the
  // enum, so renumbering the commands fails the test.
  struct Case {
    const char* word;
    int code;
  } cases[] = {{"exit", 0}, {"quit", 0}, {"restart", 1}, {"interrupt", 2}, {"pause", 3}, {"resume", 4},
               {"enable", 5}, {"disable", 6}, {"loop", 7}, {"resync", 8}, {"dry", 9}};
  for (const auto& c : cases) {
    auto got = MessageFromString(c.word);
    ASSERT_TRUE(got) << c.word;
    EXPECT_EQ(static_cast<int>(*got), c.code) << c.word;
  }
  // The match is exact: other case, a leading space, a longer word and the empty string are
  // refused, all with the same error text.
  for (const char* bad : {"Exit", "EXIT", "", "dryrun", " loop"}) {
    auto got = MessageFromString(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "cannot find corresponding command");
  }
}

TEST(Bus, DeliversInOrderPerTopicAndClosesOnLastUnsubscribe) {
  PubSub bus(1000);
  const Topic<CommandMessage> cmd("cmd"), sync("sync");
  auto a = bus.Subscribe(cmd);
  // One queue on two topics: it receives the five commands from "cmd" and then the loop from
  // "sync", in the order of publishing.
  auto b = bus.Subscribe(cmd, sync);
  for (int i = 0; i < 5; ++i) bus.Publish(CommandMessage(i), cmd);
  bus.Publish(CmdLoop, sync);
  bus.Publish(CmdResync, Topic<CommandMessage>("nobody-listens"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(AsCode(RecvWithin(a)), i);
    EXPECT_EQ(AsCode(RecvWithin(b)), i);
  }
  EXPECT_EQ(AsCode(RecvWithin(b)), CmdLoop);
  // Neither the message for "sync" nor the one for the topic without subscribers may have reached
  // this queue.
  EXPECT_FALSE(a.TryRecv());

  // Leaves one topic of the two. The exit published next must pass b by, which shows when its next
  // message is the pause and not the exit.
  bus.Unsubscribe(b, cmd);
  bus.Publish(CmdExit, cmd);
  bus.Publish(CmdPause, sync);
  EXPECT_EQ(AsCode(RecvWithin(b)), CmdPause);  // still on "sync", no longer on "cmd"
  EXPECT_FALSE(b.Closed());
  // Without a topic the queue leaves those that remain; with none left it is closed.
  bus.Unsubscribe(b);
  EXPECT_TRUE(b.Closed());
  EXPECT_EQ(AsCode(RecvWithin(a)), CmdExit);
}

TEST(Bus, AStalledSubscriberHoldsUpNobodyAndLosesNothing) {
  PubSub bus(1000);
  auto stalled = bus.Subscribe(TopicState);
  auto reader = bus.Subscribe(TopicState);
  auto numbered = [](int i) {
    common::SyncState s;
    s.UUID = std::to_string(i);
    return s;
  };
  std::atomic<int> seen{0};
  // Returns at the first missing or misplaced message, so a gap shows as a count below 3000.
  std::thread t([&] {
    for (int i = 0; i < 3000; ++i) {
      auto m = reader.Recv();
      if (!m || m->UUID != std::to_string(i)) return;
      seen++;
    }
  });
  for (int i = 0; i < 3000; ++i) bus.Publish(numbered(i), TopicState);  // three times the queue of `stalled`
  t.join();
  EXPECT_EQ(seen.load(), 3000);
  // The queue holds the 1000 messages given to the bus as its size; the other 2000 of the 3000
  // wait in the backlog, or 1999 when the feeder has taken one out.
  EXPECT_EQ(stalled.Len(), 1000u);
  EXPECT_GE(bus.Backlog(stalled), 1999u);  // one may be in the hands of its feeder
  // Reading makes room for the backlog to move up, and the numbers prove that the order holds
  // across the change from queue to backlog.
  for (int i = 0; i < 3000; ++i) {
    auto m = RecvWithin(stalled);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->UUID, std::to_string(i));
  }
  bus.Unsubscribe(stalled);
  // On a closed and drained queue Recv returns nothing at once; it does not wait for a message.
  EXPECT_FALSE(stalled.Recv());
}

// What the compiler lets through: a queue or a topic takes only the types
// it carries.
template <class M, class T>
concept Publishable = requires(PubSub& b, M m, const Topic<T>& t) { b.Publish(m, t); };
// Q is the type of the queue and Ts are those of the topics. The queue's type may be wider than a
// topic's, as with a TaskMessage queue on a CommandMessage topic below, but not narrower.
template <class Q, class... Ts>
concept Subscribable = requires(PubSub& b, const Topic<Ts>&... t) { b.template Subscribe<Q>(t...); };
// A single alternative may be published where the topic carries the variant that contains it.
static_assert(Publishable<CommandMessage, TaskMessage> && Publishable<ConvergeLoop, TaskMessage>);
static_assert(Publishable<common::UpdateApplyStatus, common::UpdateMessage>);
static_assert(!Publishable<CommandMessage, common::SyncState> && !Publishable<common::SyncState, TaskMessage>);
static_assert(!Publishable<int, CommandMessage> && !Publishable<common::UpdateVersion, common::UpdateMessage>);
static_assert(Subscribable<TaskMessage, CommandMessage, TaskMessage>);
static_assert(!Subscribable<CommandMessage, TaskMessage> && !Subscribable<common::SyncState, common::UpdateMessage>);
static_assert(!Subscribable<void, common::SyncState, common::UpdateMessage>);  // two types: the queue's must be named

TEST(Bus, AQueueOfSeveralTopicsGetsEachMessageAsItsOwnTypeAndNothingElse) {
  auto& lines = testutil::CapturedLog();
  const std::string told = "Bus subscriber cannot hold a message of its topic";
  auto toldTimes = [&](const std::vector<std::string>& ls) {
    return std::count_if(ls.begin(), ls.end(), [&](const std::string& l) { return l.find(told) != std::string::npos; });
  };
  // The captured log belongs to the whole process, so earlier tests may have left the same line;
  // only the growth from here on is compared.
  const auto before = toldTimes(lines.Lines());
  PubSub bus(1000);
  using Feed = std::variant<common::SyncState, common::UpdateMessage>;
  // The variant is named because the two topics carry different types. The update topic's message
  // is a variant itself and stays whole inside this one, hence the two steps of unpacking below.
  auto feed = bus.Subscribe<Feed>(TopicState, TopicUpdate);
  auto states = bus.Subscribe(TopicState);
  common::SyncState st;
  st.UUID = "t1";
  bus.Publish(st, TopicState);
  bus.Publish(common::UpdateCheckStatus{"up-to-date", {}, ""}, TopicUpdate);
  bus.Publish(common::UpdateMessage(common::UpdateApplyRequest{std::nullopt, true}), TopicUpdate);
  // A topic named twice with another type reaches none of the first one's
  // queues: they are told once, and keep what comes next.
  bus.Publish(CmdExit, Topic<CommandMessage>("state"));
  // Two messages that two queues cannot hold make four failed deliveries, yet the log may grow by
  // two lines only, one for each queue.
  bus.Publish(CmdExit, Topic<CommandMessage>("state"));
  st.UUID = "t2";
  bus.Publish(st, TopicState);

  auto m = RecvWithin(feed);
  ASSERT_TRUE(m && std::holds_alternative<common::SyncState>(*m));
  EXPECT_EQ(std::get<common::SyncState>(*m).UUID, "t1");
  m = RecvWithin(feed);
  ASSERT_TRUE(m && std::holds_alternative<common::UpdateMessage>(*m));
  const auto* check = std::get_if<common::UpdateCheckStatus>(&std::get<common::UpdateMessage>(*m));
  ASSERT_TRUE(check);
  EXPECT_EQ(check->CheckStatus, "up-to-date");
  m = RecvWithin(feed);
  ASSERT_TRUE(m && std::holds_alternative<common::UpdateMessage>(*m));
  const auto* apply = std::get_if<common::UpdateApplyRequest>(&std::get<common::UpdateMessage>(*m));
  ASSERT_TRUE(apply);
  EXPECT_TRUE(apply->DryRun);
  m = RecvWithin(feed);
  ASSERT_TRUE(m && std::holds_alternative<common::SyncState>(*m));
  EXPECT_EQ(std::get<common::SyncState>(*m).UUID, "t2");
  EXPECT_FALSE(feed.TryRecv());

  auto s1 = RecvWithin(states);
  auto s2 = RecvWithin(states);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->UUID + s2->UUID, "t1t2");
  EXPECT_FALSE(states.TryRecv());
  // Waits for at least two lines, as they may be written later than the publish; the exact
  // comparison after it then catches a third.
  EXPECT_TRUE(lines.WaitFor([&](const auto& ls) { return toldTimes(ls) - before >= 2; }, 10s));
  EXPECT_EQ(toldTimes(lines.Lines()) - before, 2);  // once per queue
}

// ---- service tree ----------------------------------------------------------

namespace {

// Collects what a tree logs. The tree writes from its own threads while the test reads, so each
// access takes the lock.
struct TreeLog {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(s);
  }
  size_t Count(std::string_view text) {
    std::lock_guard<std::mutex> l(mu);
    size_t n = 0;
    // Adds 1 for a line that contains the text, however often it occurs in that line.
    for (const auto& s : lines) n += s.find(text) != std::string::npos;
    return n;
  }
  // Returns a copy, since the vector may grow once the lock is released. Without a match the
  // result is empty, and a search in it fails the test's expectation.
  std::string First(std::string_view text) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& s : lines) {
      if (s.find(text) != std::string::npos) return s;
    }
    return "";
  }
};

// The default settings with the log redirected. The log is captured by reference and has to
// outlive the tree, so the tests declare it first.
ServiceSupervisor::Spec TestSpec(TreeLog& log) {
  ServiceSupervisor::Spec s = Supervisor::DefaultSpec();
  s.Log = [&log](const std::string& line) { log.Add(line); };
  return s;
}

}  // namespace

TEST(ServiceTree, RestartsFailuresAndBacksOffPastTheThreshold) {
  TreeLog log;
  auto spec = TestSpec(log);
  // A short back-off keeps the test quick, and the fixed jitter takes chance out of its length.
  spec.FailureBackoff = 50ms;
  spec.Jitter = [] { return 0.5; };
  ServiceSupervisor tree(spec);
  auto flaky = std::make_shared<FakeService>("flaky", /*failAtOnce=*/true);
  auto steady = std::make_shared<FakeService>("steady");
  tree.Add(flaky);
  tree.Add(steady);
  std::thread serving([&] { tree.Serve(); });

  // Six quick failures pass the threshold of 5: back-off, then restarts.
  ASSERT_TRUE(WaitFor([&] { return log.Count("Exiting backoff state.") >= 1; }, 10s));
  EXPECT_GE(log.Count("Entering the backoff state."), 1u);
  // The first failure is counted as exactly 1, with nothing before it to decay, so the whole line
  // can be compared.
  EXPECT_EQ(log.First("Failed service"),
            "tulvo-sync: Failed service 'flaky' (1.000000 failures of 5.000000), restarting: true, error: boom, stacktrace: ");
  // The failure that passes the threshold is logged as not restarting; the restart has to wait for
  // the end of the back-off.
  EXPECT_NE(log.First("restarting: false").find("failures of 5.000000"), std::string::npos);
  // A run beyond this snapshot shows that the service goes on being restarted after the back-off.
  int before = flaky->runs;
  ASSERT_TRUE(WaitFor([&] { return flaky->runs > before; }, 10s));
  EXPECT_EQ(steady->runs, 1);  // a healthy service is left alone

  // Stop returns the names of services that did not end in time, so empty means that all did. It
  // comes before the join because Serve runs until then.
  EXPECT_TRUE(tree.Stop().empty());
  serving.join();
  EXPECT_EQ(steady->stops, 1);
}

TEST(ServiceTree, FailureCountHalvesEveryDecayPeriod) {
  TreeLog log;
  auto spec = TestSpec(log);
  rt::SteadyTime now = rt::SteadyClock::now();
  std::mutex nowMu;
  // The clock moves with each reading and not with real time, so fifty failures take moments. The
  // lock is there because the tree may read it from another thread.
  spec.Now = [&] {
    std::lock_guard<std::mutex> l(nowMu);
    now += 30s;  // each failure comes one decay period after the previous
    return now;
  };
  ServiceSupervisor tree(spec);
  auto flaky = std::make_shared<FakeService>("flaky", true);
  flaky->throwIt = true;  // an exception escaping Serve counts as a failure too
  tree.Add(flaky);
  std::thread serving([&] { tree.Serve(); });
  ASSERT_TRUE(WaitFor([&] { return flaky->runs >= 50; }, 10s));
  tree.Stop();
  serving.join();
  // 1, 1.5, 1.75, ... tends to 2 and never passes 5.
  EXPECT_LE(tree.Failures(), 2.0);
  // Each step halves the count and adds 1: after five failures it is 1.9375, already above the
  // bound. After k failures it is 2 - 2^(1-k), which a double rounds to 2 in the end, so the upper
  // check has to allow equality.
  EXPECT_GT(tree.Failures(), 1.9);
  EXPECT_EQ(log.Count("Entering the backoff state."), 0u);
  // The text of the exception is kept, with "panic: " before it, where a returned error stands in
  // the log line.
  EXPECT_NE(log.First("Failed service").find("error: panic: thrown"), std::string::npos);
}

TEST(ServiceTree, RemoveStopsWithoutRestartAndStopReportsLateServices) {
  TreeLog log;
  auto spec = TestSpec(log);
  // The time Stop gives a service to end; short, because the stubborn one uses it up.
  spec.Timeout = 100ms;
  ServiceSupervisor tree(spec);
  auto removed = std::make_shared<FakeService>("removed");
  auto stubborn = std::make_shared<FakeService>("stubborn", false, /*ignoreStop=*/true);
  auto token = tree.Add(removed);
  tree.Add(stubborn);
  std::thread serving([&] { tree.Serve(); });
  ASSERT_TRUE(WaitFor([&] { return removed->runs == 1 && stubborn->runs == 1; }, 10s));
  ASSERT_OK(tree.Remove(token));
  EXPECT_FALSE(tree.Remove(token).ok());  // gone already
  // Remove is not taken to have stopped the service when it returns, so the stop is polled for.
  ASSERT_TRUE(WaitFor([&] { return removed->stops == 1; }, 10s));
  auto late = std::make_shared<FakeService>("late");
  tree.Add(late);  // while serving: starts at once
  ASSERT_TRUE(WaitFor([&] { return late->runs == 1; }, 10s));

  auto report = tree.Stop();
  serving.join();
  // Only the service that ignored its stop is named; "late" was added while serving and still
  // ended in time.
  EXPECT_EQ(report, std::vector<std::string>{"stubborn"});
  EXPECT_EQ(log.Count("tulvo-sync: Service stubborn failed to terminate in a timely manner"), 1u);
  EXPECT_EQ(removed->runs, 1);
  // A Serve that ends without error after a removal is not a failure, and the run count of 1 shows
  // that it brought no restart.
  EXPECT_EQ(log.Count("Failed service"), 0u) << log.First("Failed service");
  // Lets the Serve that is still waiting return, so that its thread can end.
  stubborn->Release();
  auto after = std::make_shared<FakeService>("after");
  tree.Add(after);  // after Stop: never started
  // That something does not happen cannot be polled for; the pause gives a wrong start the time to
  // show.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(after->runs, 0);
}

TEST(ServiceTree, RemoveAndWaitReturnsOnceServeHasEndedOrAfterTheTimeout) {
  TreeLog log;
  auto spec = TestSpec(log);
  spec.Timeout = 200ms;
  ServiceSupervisor tree(spec);
  auto quick = std::make_shared<FakeService>("quick");
  auto stubborn = std::make_shared<FakeService>("stubborn", false, /*ignoreStop=*/true);
  auto idle = std::make_shared<FakeService>("idle");
  auto quickToken = tree.Add(quick);
  auto stubbornToken = tree.Add(stubborn);
  std::thread serving([&] { tree.Serve(); });
  ASSERT_TRUE(WaitFor([&] { return quick->runs == 1 && stubborn->runs == 1; }, 10s));

  EXPECT_OK(tree.RemoveAndWait(quickToken));
  // Read without polling, unlike after a plain Remove: ends is raised as the last step of Serve,
  // so it must be 1 by the time RemoveAndWait returns.
  EXPECT_EQ(quick->ends, 1) << "returned before Serve had ended";
  // A token is good for one removal; the second use is an error, not a silent success.
  EXPECT_EQ(tree.RemoveAndWait(quickToken).Message(), "service not found");

  auto started = rt::SteadyClock::now();
  EXPECT_EQ(tree.RemoveAndWait(stubbornToken).Message(), "tulvo-sync: Service stubborn failed to terminate in a timely manner");
  // The error must come after the full 200 ms and not at once, which proves that the call did wait
  // for the service.
  EXPECT_GE(rt::SteadyClock::now() - started, 200ms);
  stubborn->Release();

  EXPECT_TRUE(tree.Stop().empty());
  serving.join();
  // Added after Stop, never started: removed at once.
  EXPECT_OK(tree.RemoveAndWait(tree.Add(idle)));
  EXPECT_EQ(quick->runs, 1);
}

// ---- scheduler ---------------------------------------------------------------

TEST(Scheduler, EachTaskGetsItsOwnTicksAndBadIntervalsAreSkipped) {
  auto& lines = testutil::CapturedLog();
  PubSub bus(1000);
  // Subscribed before the scheduler starts, so that a first tick cannot be missed.
  auto a = bus.Subscribe(TaskTopic("a"));
  auto b = bus.Subscribe(TaskTopic("b"));
  auto c = bus.Subscribe(TaskTopic("c"));
  std::vector<config::Task> tasks{
      MakeTask("a", "R/2020-01-01T00:00:00Z/PT1S"),
      MakeTask("b", "", "R/2020-01-01T00:00:00Z/PT1S"),
      MakeTask("c", "not an interval", "R/2020-01-01T00:00:00Z/P1D"),
      MakeTask("d"),
  };
  auto s = NewScheduler(tasks, bus);
  std::thread serving([&] { EXPECT_OK(s->Serve()); });
  // Three tickers from four tasks: the loop of "a" and the resyncs of "b" and "c". The unreadable
  // loop of "c" costs only that ticker, and "d" has no interval.
  ASSERT_TRUE(WaitFor([&] { return s->Tickers() == 3; }, 10s));
  // The same one-second interval gives a loop or a resync depending on which of the task's two
  // fields holds it.
  EXPECT_EQ(AsCode(RecvWithin(a)), CmdLoop);
  EXPECT_EQ(AsCode(RecvWithin(b)), CmdResync);
  EXPECT_TRUE(lines.WaitForText("Starting a ticker for task loop - label-a", 10s));
  EXPECT_TRUE(lines.WaitForText("Starting a ticker for task full resync - label-b", 10s));
  EXPECT_TRUE(lines.WaitForText("Cannot parse interval as duration :", 10s));
  EXPECT_TRUE(lines.WaitForText("Starting a ticker for task full resync - label-c", 10s));
  s->Stop();
  serving.join();
  EXPECT_TRUE(lines.WaitForText("Stopping scheduler", 10s));
  EXPECT_FALSE(c.TryRecv());  // its daily resync is not due
}

// ---- profiler ------------------------------------------------------------------

namespace {

// Returns the raw answer, status line and headers included, so callers search it for both status
// and content. A refused connection gives an empty string, which no such search matches.
std::string HttpGet(uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  // "Connection: close" makes the server end the connection after its answer; the read loop below
  // depends on that to finish.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)::write(fd, req.data(), req.size());  // a short write fails the read below
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

TEST(Profiler, ServesTheDebugPagesOnLoopbackAndStops) {
  Profiler p(0);
  std::thread serving([&] { EXPECT_OK(p.Serve()); });
  // Port 0 lets the system choose a free port. Port() stays 0 until the profiler listens, so the
  // wait also covers the start of the thread.
  ASSERT_TRUE(WaitFor([&] { return p.Port() != 0; }, 10s));
  std::string index = HttpGet(p.Port(), "/debug/pprof/");
  EXPECT_NE(index.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(index.find("Profiles of process " + std::to_string(::getpid())), std::string::npos);
  std::string threads = HttpGet(p.Port(), "/debug/pprof/goroutine");
  // On Linux the main thread's id equals the process id, so the list must contain a thread with
  // that number.
  EXPECT_NE(threads.find("thread " + std::to_string(::getpid())), std::string::npos) << threads;
  EXPECT_NE(HttpGet(p.Port(), "/debug/pprof/heap").find("VmRSS:"), std::string::npos);
  EXPECT_NE(HttpGet(p.Port(), "/other").find("404"), std::string::npos);
  p.Stop();
  serving.join();  // Serve really ends
  EXPECT_EQ(p.Port(), 0);
}

TEST(Profiler, AnotherUserGetsNoAnswer) {
  // The test needs a second user on the machine and is skipped, with the reason, where there is
  // none to use.
  if (auto why = testutil::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Profiler p(0);
  std::thread serving([&] { EXPECT_OK(p.Serve()); });
  ASSERT_TRUE(WaitFor([&] { return p.Port() != 0; }, 10s));
  EXPECT_EQ(testutil::OtherUserGet("http://127.0.0.1:" + std::to_string(p.Port()) + "/debug/pprof/cmdline"), "000");
  // The same page answers the agent's own user, so the missing answer above comes from who asks
  // and not from the page.
  EXPECT_NE(HttpGet(p.Port(), "/debug/pprof/cmdline").find("HTTP/1.1 200"), std::string::npos);
  p.Stop();
  serving.join();
}

TEST(Profiler, APortItCannotHaveIsLoggedAsAnError) {
  auto& lines = testutil::CapturedLog();
  // Keeps the port occupied for the whole test.
  testutil::ListeningPort taken;
  const uint16_t port = taken.Port();

  Profiler p(port);
  // Serve is to end without error even though the port is taken: the failure goes to the log and
  // not to whoever runs the service.
  std::thread serving([&] { EXPECT_OK(p.Serve()); });
  const std::string want = "Cannot expose debug profiles on port " + std::to_string(port) + ": ";
  EXPECT_TRUE(WaitFor([&] { return lines.Text().find(want) != std::string::npos; }, 10s)) << lines.Text();
  EXPECT_EQ(p.Port(), 0);
  p.Stop();
  serving.join();
  // The line must be there and also carry the error level; lines of other tests are passed over by
  // the port number in the text.
  for (const auto& line : lines.Lines()) {
    if (line.find(want) == std::string::npos) continue;
    EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
  }
}

// ---- supervisor ------------------------------------------------------------------

namespace {

// A supervisor with real configuration and bus, where only the services are fakes. The supervisor
// is given the configuration, hooks and bus, so these are declared before it and destroyed after
// it. A test that calls Start must call Exit, because destroying a thread that was not joined ends
// the process.
struct Agent {
  TempDir dir;
  std::unique_ptr<config::Global> cfg = config::Global::Load(dir.path(), config::LoadOptions{[] { return false; }});
  PubSub bus{1000};
  std::mutex mu;
  // Kept in the order of building, which the tests compare; the pointers keep the fakes readable
  // after they were stopped.
  std::vector<std::pair<std::string, std::shared_ptr<FakeService>>> built;  // what, service
  std::vector<std::string> spawnArgs;
  SupervisorHooks hooks;
  std::unique_ptr<Supervisor> sup;
  std::thread serving;
  std::atomic<bool> returned{false};

  explicit Agent(bool headless, std::vector<config::Task> tasks = {}) {
    // Created before the supervisor exists, so these tasks are present at its start and do not
    // arrive as changes.
    for (const auto& t : tasks) EXPECT_OK(cfg->CreateTask(t));
    // The folder is part of the name so that a syncer rebuilt for a changed task can be told from
    // the one it replaces.
    hooks.NewSyncer = [this](const config::Task& t) { return Make("syncer:" + t.Uuid + ":" + t.LeftURI); };
    hooks.NewHttpServer = [this] { return Make("http"); };
    hooks.NewProfiler = [this] { return Make("profiler"); };
    hooks.NewUpdater = [this] { return Make("updater"); };
    hooks.NewSpawnedService = [this](const std::string& name, const std::vector<std::string>& args) {
      // Written without the lock; a test reads it once the updater, which is built later, is
      // running.
      spawnArgs = args;
      return Make("spawned:" + name);
    };
    sup = std::make_unique<Supervisor>(headless, *cfg, hooks, bus);
  }
  // Called through the hooks on the supervisor's side while the test looks for services, hence the
  // lock around the list.
  std::shared_ptr<FakeService> Make(const std::string& what) {
    auto s = std::make_shared<FakeService>(what);
    std::lock_guard<std::mutex> l(mu);
    built.emplace_back(what, s);
    return s;
  }
  std::vector<std::string> Built() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& [what, s] : built) out.push_back(what);
    return out;
  }
  // Gives the first service of that name, or null while it is not built yet, so the waiting
  // conditions check the pointer before they use it.
  std::shared_ptr<FakeService> Find(const std::string& what) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& [w, s] : built) {
      if (w == what) return s;
    }
    return nullptr;
  }
  void Start() {
    serving = std::thread([this] {
      EXPECT_OK(sup->Serve());
      returned = true;
    });
  }
  // The join comes back only when the supervisor acts on the command, so each test that ends this
  // way also checks the exit.
  void Exit() {
    bus.Publish(CmdExit, TopicCmd);
    serving.join();
  }
};

}  // namespace

TEST(Supervisor, BuildsServicesInOrderAndExitsOnCommandZero) {
  Agent agent(/*headless=*/false, {MakeTask("t1"), MakeTask("t2")});
  agent.Start();
  // The updater is built last, so once it runs the list of built services is complete.
  ASSERT_TRUE(WaitFor([&] {
    auto u = agent.Find("updater");
    return u && u->runs == 1;
  }, 10s));
  EXPECT_EQ(agent.Built(), (std::vector<std::string>{"http", "syncer:t1:fs:///a", "syncer:t2:fs:///a", "profiler",
                                                     "spawned:systray", "updater"}));
  ASSERT_EQ(agent.spawnArgs.size(), 3u);
  EXPECT_EQ(agent.spawnArgs[0], "systray");
  EXPECT_EQ(agent.spawnArgs[1], "--url");
  // A search from position 0 that must match there, that is, a test of the prefix; the rest of the
  // port is left open because the server may take another one of its range.
  EXPECT_EQ(agent.spawnArgs[2].rfind("http://localhost:36", 0), 0u) << agent.spawnArgs[2];
  EXPECT_EQ(agent.sup->TasksTokens().size(), 2u);

  agent.bus.Publish(CmdRestart, TopicCmd);  // changes nothing
  // The supervisor is still serving after a restart command, and the exit after it has to be what
  // ends it.
  EXPECT_FALSE(agent.returned);
  agent.Exit();
  // Stopped once and not twice: the exit reaches each service a single time.
  for (const auto& what : agent.Built()) EXPECT_EQ(agent.Find(what)->stops, 1) << what;
}

TEST(Supervisor, HeadlessAddsNoTrayChild) {
  Agent agent(/*headless=*/true);
  agent.Start();
  ASSERT_TRUE(WaitFor([&] {
    auto u = agent.Find("updater");
    return u && u->runs == 1;
  }, 10s));
  EXPECT_EQ(agent.Built(), (std::vector<std::string>{"http", "profiler", "updater"}));
  agent.Exit();
}

TEST(Supervisor, TaskChangesAddReplaceAndRemoveSyncers) {
  auto& lines = testutil::CapturedLog();
  Agent agent(true);
  auto topic = agent.bus.Subscribe(TaskTopic("t1"));
  agent.Start();
  // With the start finished, the task created next has to arrive as a change of the configuration.
  ASSERT_TRUE(WaitFor([&] { return agent.Find("updater") != nullptr; }, 10s));

  ASSERT_OK(agent.cfg->CreateTask(MakeTask("t1")));
  ASSERT_TRUE(WaitFor([&] {
    auto s = agent.Find("syncer:t1:fs:///a");
    return s && s->runs == 1;
  }, 10s));
  EXPECT_TRUE(lines.WaitForText("Starting New Task t1", 10s));

  config::Task changed = MakeTask("t1");
  changed.LeftURI = "fs:///changed";
  // The same UUID with another folder: the supervisor announces the update on the task's topic and
  // replaces the syncer.
  ASSERT_OK(agent.cfg->UpdateTask(changed));
  EXPECT_EQ(AsCode(RecvWithin(topic)), CmdTaskUpdated);
  ASSERT_TRUE(WaitFor([&] {
    auto s = agent.Find("syncer:t1:fs:///changed");
    return s && s->runs == 1;
  }, 10s));
  EXPECT_EQ(agent.Find("syncer:t1:fs:///a")->stops, 1);
  // Checked as soon as the new syncer runs: the old Serve must have returned by then, so that two
  // syncers do not work on one task at the same time.
  EXPECT_EQ(agent.Find("syncer:t1:fs:///a")->ends, 1) << "the new syncer started before the old one had ended";
  EXPECT_TRUE(lines.WaitForText("Restarting Task t1", 10s));
  EXPECT_TRUE(lines.WaitForText("Removed from Supervisort1", 10s));

  ASSERT_OK(agent.cfg->RemoveTask(changed));
  EXPECT_EQ(AsCode(RecvWithin(topic)), CmdTaskRemoved);
  ASSERT_TRUE(WaitFor([&] { return agent.Find("syncer:t1:fs:///changed")->stops == 1; }, 10s));
  EXPECT_TRUE(lines.WaitForText("Removing Task t1", 10s));
  // The token goes with the syncer; it is polled for because the stop may be seen before the table
  // is changed.
  EXPECT_TRUE(WaitFor([&] { return agent.sup->TasksTokens().empty(); }, 10s));

  ASSERT_OK(agent.cfg->RemoveTask(MakeTask("ghost")));  // no syncer: only the scheduler is replaced
  ASSERT_OK(agent.cfg->UpdateTask(MakeTask("ghost2")));  // no syncer: one starts, without the pause
  ASSERT_TRUE(WaitFor([&] { return agent.Find("syncer:ghost2:fs:///a") != nullptr; }, 10s));
  agent.Exit();
}
