/*
 * Runs one member of a Raft group over NATS: it gets the member into the group, answers the
 * others' join, leave and ping requests, and drops silent members while it leads. Join sets up the
 * connection, the node and the subscriptions in that order, since the handlers and the watcher use
 * the earlier ones without a lock. Leadership changes pass from the node through a queue to the
 * watcher thread, which signals them and prunes. Leave takes the member out of the group, but the
 * node and the watcher run on until destruction.
 */
#include "raft-bus/cluster.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/micro/micro.h"
#include "raft-bus/connect.h"
#include "raft-bus/logadapter.h"

namespace tulvo::raftbus {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Longer than the two seconds the leader spends on the removal, so its answer can still arrive in
// time.
constexpr auto kLeaveRequestTimeout = std::chrono::seconds(5);
// Used where this member is the leader: for taking itself out and for each removal while pruning.
constexpr auto kRemoveTimeout = std::chrono::seconds(1);
constexpr auto kLeaveRemoveTimeout = std::chrono::seconds(2);
constexpr auto kBusTimeout = std::chrono::seconds(1);
// Control requests waiting on one subject; beyond them the bus drops them.
constexpr int kPendingRequests = 1024;

// Cuts off fractions, so a duration below one millisecond becomes 0.
int64_t Millis(rt::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Both keys are present on success too; Join reads only "ok", and "error" is for whoever looks at
// the traffic.
std::string JoinResponse(bool ok, std::string_view error) {
  return json{{"ok", ok}, {"error", error}}.dump();
}

class Cluster final : public RaftNatsCluster {
 public:
  Cluster(std::string serviceName, ClusterOptions o)
      : serviceName_(std::move(serviceName)), o_(std::move(o)), leadership_(rt::MakeChan<bool>(1)) {}

  ~Cluster() override {
    {
      // Set under the lock, so the watcher cannot check its condition and then fall asleep past
      // the notification.
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Closing the node ends the waits of a running join or leave handler at
    // once, and (the bus connection closing with it) the watcher's pending
    // ping; then nothing here waits for a time-out.
    if (node_) node_->Close();
    // From here no handler runs in this object or will enter it. The node must be closed before,
    // or this could wait for a running AddVoter.
    gate_->Shut();
    // Not joinable when Join was never called or failed before the watcher started.
    if (watcher_.joinable()) watcher_.join();
    Unsubscribe();
    // Only now are the watcher and the handlers done with the node. The adapter follows it because
    // the node logs through it.
    node_.reset();
    adapter_.reset();
  }

  rt::Error Close() override { return {}; }

  rt::Chan<bool> LeadershipAcquired() override { return leadership_; }

  rt::Result<GroupConfiguration> Configuration() override {
    if (!node_) return rt::Unexpected(rt::Error::New("raft-bus: the member has not joined"));
    return node_->Configuration();
  }

  // Asks the members one after another and stops at the first that accepts. With members a, b and
  // c and b leading, a refuses, b accepts and c is not asked. If none accepts, the member
  // bootstraps a group. A failed connection leaves node_ empty, so Join can be called again.
  rt::Error Join(const std::string& nodeId) override {
    if (node_) return rt::Error::New("raft-bus: the member has joined already");
    localId_ = serviceName_ + "-" + nodeId;
    adapter_ = std::make_unique<LogAdapter>(o_.logger);
    auto conn = ConnectBus(o_.busAddress.empty() ? micro::Setting("registry_address") : o_.busAddress);
    if (!conn) return conn.error();
    conn_ = *conn;
    // The callback may run before the watcher exists; its events wait in the queue until then.
    auto node = NewNode(localId_, conn_, kBusTimeout, o_.settings, adapter_->AsLogger(),
                        [this](bool leader) { Notify(leader); });
    if (!node) return rt::Errorf("cannot init raft cluster: {}", node.error().Message());
    node_ = std::move(*node);
    // Subscribed before asking, so that the member can answer pings as soon as a leader has added
    // it.
    if (rt::Error e = Subscribe(); !e.ok()) return e;

    for (const std::string& id : Members()) {
      if (id == localId_) continue;
      o_.logger.Debug("[raft] Trying to join node " + id);
      auto reply = Request(id + ".join", json{{"id", localId_}, {"leave", false}}.dump(), o_.joinTimeout);
      // No answer is treated like a refusal: the next member may be the leader.
      if (!reply) continue;
      // Parsed without exceptions; text that is not JSON gives a value that is no object and so
      // counts as a refusal.
      json r = json::parse(*reply, nullptr, false);
      if (r.is_object() && r.value("ok", false)) return {};
    }
    return node_->Bootstrap();
  }

  // A leader removes itself, another member asks the leader to do it. This is best effort: a
  // failed removal or request does not change the result, and the subscriptions end in either
  // case.
  rt::Error Leave() override {
    o_.logger.Info("[raft] Leaving cluster now");
    if (!node_) return {};
    if (auto c = node_->Configuration()) {
      if (node_->IsLeader()) {
        o_.logger.Debug("[raft] Removing from configuration");
        (void)node_->RemoveServer(localId_, c->index, kRemoveTimeout);
      } else if (auto leader = node_->LeaderAddress()) {
        // The node knows the leader by address, but the request subject needs its id, so the
        // configuration is searched for the match.
        for (const auto& s : c->servers) {
          if (s.address != *leader) continue;
          o_.logger.Debug("[raft] Informing leader of removal");
          auto reply = Request(s.id + ".join", json{{"id", localId_}, {"leave", true}}.dump(), kLeaveRequestTimeout);
          if (!reply) o_.logger.Error("[raft] could not send leave request", log::String("error", reply.error().Message()));
          break;
        }
      }
    }
    // Comes after the removal, so that pings are still answered while it is under way.
    Unsubscribe();
    return {};
  }

 private:
  // An empty list is a valid answer: Join then finds nobody to ask and bootstraps.
  std::vector<std::string> Members() {
    if (o_.members) return o_.members();
    std::vector<std::string> out;
    auto services = micro::DefaultStartupRegistry()->GetService(serviceName_);
    if (!services || services->empty()) return out;
    for (const auto& n : services->front().nodes) out.push_back(n.id);
    return out;
  }

  rt::Result<std::string> Request(const std::string& subject, const std::string& body, rt::Duration timeout) {
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, conn_.get(), subject.c_str(), body.data(), static_cast<int>(body.size()),
                                          Millis(timeout));
    if (s != NATS_OK) return rt::Unexpected(rt::Errorf("nats: {}", natsStatus_GetText(s)));
    // Copied by length before the message is destroyed, as the data belongs to the message.
    std::string out(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return out;
  }

  void Reply(natsMsg* msg, const std::string& body) {
    const char* to = natsMsg_GetReply(msg);
    // A message published without a reply subject has nobody waiting for an answer.
    if (to == nullptr || *to == '\0') return;
    natsConnection_Publish(conn_.get(), to, body.data(), static_cast<int>(body.size()));
  }

  // A subscription is added to subs_ once it is fully set up. If the second one fails, the first
  // stays there for Unsubscribe, and the watcher is not started.
  rt::Error Subscribe() {
    for (auto [suffix, handler] : {std::pair{".join", &Cluster::OnJoin}, std::pair{".ping", &Cluster::OnPing}}) {
      natsSubscription* sub = nullptr;
      // Carries its own share of the gate, so a delivery that comes after the cluster's end can
      // still ask whether it may enter.
      auto* h = new Handler{this, handler, gate_};
      natsStatus s = natsConnection_Subscribe(&sub, conn_.get(), (localId_ + suffix).c_str(), &Cluster::Dispatch, h);
      if (s != NATS_OK) {
        delete h;
        return rt::Errorf("nats: {}", natsStatus_GetText(s));
      }
      // From here on the handler goes with the subscription's last call.
      s = natsSubscription_SetOnCompleteCB(sub, [](void* h) { delete static_cast<Handler*>(h); }, h);
      // Limits messages and bytes: 1024 messages, or 1024 * 4096 = 4194304 bytes, whichever is
      // reached first.
      if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub, kPendingRequests, kPendingRequests * 4096);
      if (s != NATS_OK) {
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
        return rt::Errorf("nats: {}", natsStatus_GetText(s));
      }
      std::lock_guard g(mu_);
      subs_.push_back(sub);
    }
    watcher_ = std::thread([this] { Watch(); });
    return {};
  }

  void Unsubscribe() {
    std::vector<natsSubscription*> subs;
    {
      std::lock_guard g(mu_);
      // Taken out under the lock but drained without it, since handlers and Notify may need the
      // lock meanwhile. A second call finds the list empty and does nothing.
      subs.swap(subs_);
    }
    for (natsSubscription* s : subs) {
      // Lets the handlers still running answer (boundedly).
      if (natsSubscription_Drain(s) == NATS_OK) {
        // Two seconds more than the longest handler, which waits up to joinTimeout in AddVoter:
        // 12000 ms with the default of 10 s.
        natsSubscription_WaitForDrainCompletion(s, Millis(o_.joinTimeout) + 2000);
      }
      natsSubscription_Destroy(s);
    }
  }

  // Lets the handlers in while the cluster lives; Shut waits for those
  // inside and turns the later ones away. It outlives the cluster, with the
  // last handler that holds it.
  class Gate {
   public:
    // Leave must follow only when this returned true; otherwise the count would drop below the
    // handlers really inside.
    bool Enter() {
      std::lock_guard g(mu_);
      if (shut_) return false;
      ++inside_;
      return true;
    }
    void Leave() {
      std::lock_guard g(mu_);
      --inside_;
      cv_.notify_all();
    }
    void Shut() {
      std::unique_lock g(mu_);
      // Set before the wait, so the count can only fall. A handler must not call Shut, as it would
      // wait for itself.
      shut_ = true;
      cv_.wait(g, [this] { return inside_ == 0; });
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int inside_ = 0;
    bool shut_ = false;
  };

  struct Handler {
    // Valid only between Enter and Leave of the gate; outside them the cluster may be gone.
    Cluster* self;
    void (Cluster::*fn)(natsMsg*);
    std::shared_ptr<Gate> gate;
  };

  // Touches the cluster only once the gate has let it in. The message belongs to the callback, so
  // it is destroyed on both paths.
  static void Dispatch(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* h = static_cast<Handler*>(closure);
    if (h->gate->Enter()) {
      (h->self->*h->fn)(msg);
      h->gate->Leave();
    }
    natsMsg_Destroy(msg);
  }

  void OnPing(natsMsg* msg) { Reply(msg, json{{"ok", true}}.dump()); }

  void OnJoin(natsMsg* msg) {
    json req = json::parse(std::string_view(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))),
                           nullptr, false);
    // Types are checked before get, which throws on a mismatch.
    if (!req.is_object() || !req.contains("id") || !req["id"].is_string() || !req.contains("leave") ||
        !req["leave"].is_boolean()) {
      o_.logger.Warn("[raft] refused a malformed join request");
      return Reply(msg, JoinResponse(false, "malformed join request"));
    }
    const std::string id = req["id"].get<std::string>();
    const bool leave = req["leave"].get<bool>();
    // Tells the requester to go on to the next member in its list.
    if (!node_->IsLeader()) return Reply(msg, JoinResponse(false, "node is not the leader"));
    auto c = node_->Configuration();
    if (!c) {
      o_.logger.Error("[raft] failed to get raft configuration:", log::String("error", c.error().Message()));
      return Reply(msg, JoinResponse(false, c.error().Message()));
    }
    bool known = false;
    for (const auto& s : c->servers) known = known || s.id == id;
    if (leave) {
      if (!known) {
        o_.logger.Warn("[raft] refused to remove a server the group lacks: " + id);
        return Reply(msg, JoinResponse(false, "no such server"));
      }
      // Removes against the index of the configuration in which the server was just found.
      rt::Error e = node_->RemoveServer(id, c->index, kLeaveRemoveTimeout);
      return Reply(msg, JoinResponse(e.ok(), e.Message()));
    }
    if (known) return;  // the requester's own time-out answers it
    o_.logger.Info("[raft] Adding new node to raft cluster " + id);
    // The id doubles as the address, because members are reached through subjects derived from it.
    rt::Error e = node_->AddVoter(id, id, o_.joinTimeout);
    Reply(msg, JoinResponse(e.ok(), e.Message()));
  }

  // On the loop thread: hands the change to the watcher, never waiting.
  void Notify(bool leader) {
    std::lock_guard g(mu_);
    // Queued rather than kept as a latest state, so a quick loss and regain is handled as two
    // changes, in order.
    events_.push_back(leader);
    cv_.notify_all();
  }

  // Each turn handles a stop, one leadership change or a due prune, in that order of precedence.
  // Changes still queued at a stop are dropped.
  void Watch() {
    auto nextPrune = Clock::now() + o_.pruneEvery;
    for (;;) {
      // Stays empty when the wait ended by time; an empty value equals neither true nor false
      // below.
      std::optional<bool> event;
      {
        std::unique_lock g(mu_);
        cv_.wait_until(g, nextPrune, [this] { return stop_ || !events_.empty(); });
        if (stop_) return;
        if (!events_.empty()) {
          event = events_.front();
          events_.pop_front();
        }
      }
      if (event == true) {
        o_.logger.Info("[raft] #### Leadership Acquired for service " + serviceName_ + " ####");
        // Capacity one: a signal still unread already says what this one does.
        leadership_.TrySend(true);
        Prune();
      } else if (event == false) {
        o_.logger.Info("[raft] #### Leadership Lost on service " + serviceName_ + " ####");
      } else if (Clock::now() >= nextPrune) {
        // Counted from now, so missed rounds are not made up: with 30 s and a wake-up at 75 s, the
        // next is due at 105 s.
        nextPrune = Clock::now() + o_.pruneEvery;
        if (node_->IsLeader()) Prune();
      }
    }
  }

  bool Stopping() {
    std::lock_guard g(mu_);
    return stop_;
  }

  // Pings one member at a time, so each silent one costs a full pingTimeout: three of them take 30
  // s with the default. This runs on the watcher thread, which handles no leadership change
  // meanwhile.
  void Prune() {
    auto c = node_->Configuration();
    if (!c) {
      o_.logger.Error("[raft] failed to get raft configuration: %v\n", log::String("error", c.error().Message()));
      return;
    }
    for (const auto& s : c->servers) {
      // Asked again before each member, so that destruction waits for one ping at most, not for
      // the whole round.
      if (s.id == localId_ || Stopping()) continue;
      // Any reply counts as alive; its content is not read.
      if (Request(s.id + ".ping", "{}", o_.pingTimeout)) continue;
      o_.logger.Debug("[raft] Removing server from cluster now " + s.id);
      if (rt::Error e = node_->RemoveServer(s.id, c->index, kRemoveTimeout); !e.ok()) {
        o_.logger.Error("[raft] Error while removing server from cluster", log::String("error", e.Message()));
        // The member stays in the group and is pinged again in a later round.
        continue;
      }
      // A removal changes the configuration, so the next one needs the new index. The loop itself
      // goes on over the list read at the start.
      if (auto next = node_->Configuration()) c->index = next->index;
    }
  }

  const std::string serviceName_;
  ClusterOptions o_;
  rt::Chan<bool> leadership_;
  std::string localId_;
  std::unique_ptr<LogAdapter> adapter_;
  BusConn conn_;
  std::unique_ptr<Node> node_;

  // Guards events_, stop_ and subs_. The connection and the node are set before the subscriptions
  // and the watcher exist, and are read without it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bool> events_;
  bool stop_ = false;
  std::vector<natsSubscription*> subs_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::thread watcher_;
};

}  // namespace

// The result is not connected yet; the bus is first used in Join.
std::unique_ptr<RaftNatsCluster> NewRaftNatsCluster(std::string serviceName, ClusterOptions options) {
  return std::make_unique<Cluster>(std::move(serviceName), std::move(options));
}

}  // namespace tulvo::raftbus
