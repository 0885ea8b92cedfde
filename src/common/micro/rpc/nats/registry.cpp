/*
 * Implements a service registry without a central store: each process keeps its own services in
 * memory and answers queries for them over NATS. Register stores the record, makes sure the query
 * subscription exists and announces the change; look-ups publish a query to a private inbox and
 * merge the answers that come back. Watchers subscribe to the announcements and feed them into a
 * queue. The callbacks run on the library's threads and share the Local store or a WatchQueue with
 * the registry, so a subscription must be closed before what it points to is released.
 */
#include <nlohmann/json.hpp>

#include "common/micro/rpc/nats/conn.h"
#include "common/micro/rpc/nats/nats.h"
#include "rt/text.h"

namespace tulvo::rpc {

namespace {

using json = nlohmann::json;

json toJSON(const Service& s) {
  // Explicitly an array, so that a service without nodes is sent as [] and not as null.
  json nodes = json::array();
  for (const Node& n : s.nodes) nodes.push_back({{"id", n.id}, {"address", n.address}, {"port", n.port}, {"metadata", n.metadata}});
  return {{"name", s.name}, {"version", s.version}, {"metadata", s.metadata}, {"endpoints", s.endpoints}, {"nodes", nodes}};
}

// Peers are other processes: anything malformed is skipped, never thrown.
std::optional<Service> serviceFromJSON(const json& j) {
  // The key is tested first because reading a missing key of a const json object is undefined. A
  // service without a string name is dropped whole.
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) return std::nullopt;
  Service s;
  s.name = j["name"].get<std::string>();
  s.version = j.value("version", "");
  if (auto m = j.find("metadata"); m != j.end() && m->is_object())
    for (auto& [k, v] : m->items())
      if (v.is_string()) s.metadata[k] = v.get<std::string>();
  if (auto e = j.find("endpoints"); e != j.end() && e->is_array())
    for (auto& v : *e)
      if (v.is_string()) s.endpoints.push_back(v.get<std::string>());
  if (auto ns = j.find("nodes"); ns != j.end() && ns->is_array()) {
    for (auto& nj : *ns) {
      if (!nj.is_object()) continue;
      Node n;
      n.id = nj.value("id", "");
      n.address = nj.value("address", "");
      // A port that is missing or not an integer leaves the node's default.
      if (auto p = nj.find("port"); p != nj.end() && p->is_number_integer()) n.port = p->get<int>();
      if (auto m = nj.find("metadata"); m != nj.end() && m->is_object())
        for (auto& [k, v] : m->items())
          if (v.is_string()) n.metadata[k] = v.get<std::string>();
      s.nodes.push_back(std::move(n));
    }
  }
  return s;
}

// Compact output. Bytes that are not valid UTF-8 are replaced, where the default handling would
// throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// With exceptions off, bad input gives a discarded value that is neither object nor array, so
// callers just test the type they expect. A null payload is parsed as empty text.
json parse(const char* data, int len) { return json::parse(std::string_view(data ? data : "", data ? len : 0), nullptr, false); }

// What the process registered, answered to every query.
struct Local {
  // Taken by the query callback too, so it must not be held while waiting for a subscription to
  // drain.
  std::mutex mu;
  // Service name to its registered versions; a name is erased when its last version goes.
  std::map<std::string, std::vector<Service>> services;
};

// Answers a query with a JSON array of this process's matching services. The action "get" limits
// it to the named service; other actions, such as "list", take all of them.
void onQuery(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* local = static_cast<Local*>(closure);
  const char* reply = natsMsg_GetReply(msg);
  json q = parse(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  if (reply && q.is_object()) {
    std::string action = q.value("action", "");
    std::string name = q.value("service", "");
    json out = json::array();
    {
      // Covers just the copying into JSON; the answer is written out and sent after the unlock.
      std::lock_guard lk(local->mu);
      for (const auto& [n, versions] : local->services) {
        if (action == "get" && n != name) continue;
        for (const auto& v : versions) out.push_back(toJSON(v));
      }
    }
    // A process with nothing to offer stays silent, so the asker learns of a missing service by
    // its time-out.
    if (!out.empty()) {
      std::string data = dump(out);
      (void)natsConnection_Publish(nc, reply, data.data(), static_cast<int>(data.size()));  // an unanswered query times out at the asker
    }
  }
  natsMsg_Destroy(msg);
}

// Receives what announce sends, {"action": "create", "service": {...}}, and queues it when the
// watcher's name is empty or equals the service's name.
void onWatch(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* q = static_cast<WatchQueue*>(closure);
  json j = parse(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  if (j.is_object() && j.contains("service")) {
    if (auto s = serviceFromJSON(j["service"]); s && (q->name.empty() || q->name == s->name))
      q->Push(RegistryEvent{j.value("action", ""), std::move(*s)});
  }
  natsMsg_Destroy(msg);
}

// Ends a callback subscription once its callbacks in flight are done.
void closeSubscription(natsSubscription* sub) {
  // Lets callers pass a subscription that was never made.
  if (!sub) return;
  if (natsSubscription_Drain(sub) == NATS_OK) (void)natsSubscription_WaitForDrainCompletion(sub, 5000);  // closing: the subscription ends either way
  natsSubscription_Destroy(sub);
}

// Three locks split the state: optsMu_ for the options, subMu_ for the query subscription and its
// connection, and the one in Local for the services.
class natsRegistry final : public Registry {
 public:
  explicit natsRegistry(const std::vector<RegistryOption>& opts) { (void)Init(opts); }  // a bad address shows up at Connect
  ~natsRegistry() override {
    std::lock_guard lk(subMu_);
    // Runs before the members are destroyed, so callbacks in flight can still read local_.
    closeSubscription(querySub_);
  }

  rt::Error Init(const std::vector<RegistryOption>& opts) override {
    {
      std::lock_guard lk(optsMu_);
      for (const auto& o : opts) o(opts_);
      conn_.SetURLs(NatsURLs(opts_.addrs));
    }
    return {};
  }
  RegistryOptions Options() const override {
    std::lock_guard lk(optsMu_);
    return opts_;
  }

  rt::Error Register(const Service& s) override {
    if (s.name.empty()) return rt::Error::New("service name is empty");
    bool existed;
    {
      std::lock_guard lk(local_->mu);
      auto& versions = local_->services[s.name];
      // Must be worked out before the merge, which adds the version; it decides between "update"
      // and "create" below.
      existed = std::any_of(versions.begin(), versions.end(), [&](const Service& v) { return v.version == s.version; });
      MergeService(versions, s, false);
    }
    // Comes after the record is stored, so a query that arrives as soon as the subscription exists
    // already finds the service.
    auto nc = answering();
    if (!nc) {
      // Not announced: forget it rather than claim it is registered.
      std::lock_guard lk(local_->mu);
      // The lock was free in between, so the name may be gone by now; [] then adds an empty entry,
      // which the next line erases.
      MergeService(local_->services[s.name], s, true);
      if (local_->services[s.name].empty()) local_->services.erase(s.name);
      return rt::Wrapf(nc.error(), "cannot register {}", s.name);
    }
    return announce(nc->get(), existed ? "update" : "create", s);
  }

  // Forgets the record locally first, so this process stops answering for it even when NATS cannot
  // be reached and an error is returned.
  rt::Error Deregister(const Service& s) override {
    {
      std::lock_guard lk(local_->mu);
      auto it = local_->services.find(s.name);
      if (it != local_->services.end()) {
        MergeService(it->second, s, true);
        if (it->second.empty()) local_->services.erase(it);
      }
    }
    auto nc = conn_.Get();
    if (!nc) return rt::Wrapf(nc.error(), "cannot deregister {}", s.name);
    return announce(nc->get(), "delete", s);
  }

  // An empty result becomes ErrServiceNotFound, which callers can tell from a failed query.
  rt::Result<std::vector<Service>> GetService(const std::string& name) override {
    auto got = query({{"action", "get"}, {"service", name}}, name);
    if (!got) return rt::Unexpected(rt::Wrapf(got.error(), "cannot look up {}", name));
    if (got->empty()) return rt::Unexpected(ErrServiceNotFound());
    return got;
  }

  rt::Result<std::vector<Service>> ListServices() override {
    // The empty name turns off the name filter and the quorum, so a listing takes the whole
    // time-out.
    auto got = query({{"action", "list"}}, {});
    if (!got) return rt::Unexpected(rt::Wrapf(got.error(), "cannot list services"));
    // A listing reports the services without their nodes; GetService supplies those.
    for (auto& s : *got) s.nodes.clear();
    return got;
  }

  rt::Result<std::unique_ptr<Watcher>> Watch(const std::string& name) override {
    auto nc = conn_.Get();
    if (!nc) return rt::Unexpected(rt::Wrapf(nc.error(), "cannot watch the registry"));
    // The subscription gets a raw pointer to this queue; the closing function below holds the
    // shared one.
    auto q = std::make_shared<WatchQueue>();
    q->name = name;
    natsSubscription* sub = nullptr;
    std::string subject(NatsWatchSubject);
    if (natsStatus st = natsConnection_Subscribe(&sub, nc->get(), subject.c_str(), onWatch, q.get()); st != NATS_OK)
      return rt::Unexpected(natsconn::StatusError("cannot watch the registry", st));
    // The subscription holds the connection and the queue until it is closed.
    auto keep = *nc;
    return NewQueueWatcher(q, [sub, keep, q] { closeSubscription(sub); });
  }

  std::string String() const override { return "nats"; }

 private:
  // The connection, with the query subscription that answers for this
  // process's services made on it.
  rt::Result<std::shared_ptr<natsConnection>> answering() {
    auto nc = conn_.Get();
    if (!nc) return nc;
    // Held through the whole exchange, so that registrations running together make one query
    // subscription between them.
    std::lock_guard lk(subMu_);
    // subConn_ keeps the old connection alive, so a new one cannot reuse its address and pass for
    // it. If the connection was replaced, the subscription is made again on the new one and
    // answers for all of local_, including services registered earlier.
    if (querySub_ && subConn_ == *nc) return nc;
    closeSubscription(querySub_);
    querySub_ = nullptr;
    std::string subject(NatsQuerySubject);
    if (natsStatus st = natsConnection_Subscribe(&querySub_, nc->get(), subject.c_str(), onQuery, local_.get()); st != NATS_OK) {
      // Left null, so the next Register tries again.
      querySub_ = nullptr;
      return rt::Unexpected(natsconn::StatusError("cannot answer registry queries", st));
    }
    // Queries sent right after Register must find the subscription in place.
    (void)natsConnection_FlushTimeout(nc->get(), 2000);  // a slow flush only delays the first queries
    subConn_ = *nc;
    return nc;
  }

  // Tells watchers about one change. The service is sent as the caller gave it, not as merged in
  // local_.
  rt::Error announce(natsConnection* nc, const char* action, const Service& s) {
    std::string data = dump({{"action", action}, {"service", toJSON(s)}});
    std::string subject(NatsWatchSubject);
    if (natsStatus st = natsConnection_Publish(nc, subject.c_str(), data.data(), static_cast<int>(data.size())); st != NATS_OK)
      return natsconn::StatusError("cannot announce " + s.name, st);
    // Publishing just fills a buffer; the round trip confirms that the server got the
    // announcement, which matters when the process exits right after Deregister.
    if (natsStatus st = natsConnection_FlushTimeout(nc, 2000); st != NATS_OK) return natsconn::StatusError("cannot announce " + s.name, st);
    return {};
  }

  // Publishes the query and gathers the answers until the time-out, or until
  // a version of `name` reaches the quorum (a listing always waits).
  rt::Result<std::vector<Service>> query(const json& q, const std::string& name) {
    // A copy, so the time-out and the quorum stay the same throughout and optsMu_ is not held
    // during the wait.
    RegistryOptions o = Options();
    auto nc = conn_.Get();
    if (!nc) return rt::Unexpected(nc.error());
    // While the library reconnects, a publish would be buffered and the wait would end as if
    // nobody had answered, so this fails at once.
    if (natsConnection_Status(nc->get()) != NATS_CONN_STATUS_CONNECTED)
      return rt::Unexpected(rt::Error::New("NATS connection lost at " + rt::Join(conn_.URLs(), ",")));
    natsInbox* inbox = nullptr;
    natsSubscription* sub = nullptr;
    natsStatus st = natsInbox_Create(&inbox);
    // The inbox is subscribed to before the query goes out; otherwise quick answers would be lost.
    if (st == NATS_OK) st = natsConnection_SubscribeSync(&sub, nc->get(), inbox);
    std::string data = dump(q);
    std::string subject(NatsQuerySubject);
    if (st == NATS_OK) st = natsConnection_PublishRequest(nc->get(), subject.c_str(), inbox, data.data(), static_cast<int>(data.size()));
    std::vector<Service> out;
    const auto deadline = rt::SteadyClock::now() + o.timeout;
    while (st == NATS_OK) {
      auto now = rt::SteadyClock::now();
      if (now >= deadline) break;
      // Rounded up: with 0.4 ms left it waits 1 ms, where rounding down would give 0 and make the
      // loop spin.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      natsMsg* m = nullptr;
      natsStatus ns = natsSubscription_NextMsg(&m, sub, left);
      // Goes back to the deadline test, which alone decides that the time is over.
      if (ns == NATS_TIMEOUT) continue;  // its clock may end a little early
      if (ns != NATS_OK) {
        st = ns;
        break;
      }
      json answer = parse(natsMsg_GetData(m), natsMsg_GetDataLength(m));
      natsMsg_Destroy(m);
      // Skips a reply that is not an array and keeps waiting for the others.
      if (!answer.is_array()) continue;
      for (const auto& j : answer) {
        auto s = serviceFromJSON(j);
        if (s && (name.empty() || s->name == name)) MergeService(out, *s, false);
      }
      // Counts nodes per version, not in total: with a quorum of 2, one node each for versions "1"
      // and "2" keeps waiting, and a second node for "1" ends it. A quorum of 0 waits out the
      // time.
      if (!name.empty() && o.quorum > 0 && std::any_of(out.begin(), out.end(), [&](const Service& s) { return static_cast<int>(s.nodes.size()) >= o.quorum; }))
        break;
    }
    if (sub) {
      (void)natsSubscription_Unsubscribe(sub);  // closing: the subscription ends either way
      natsSubscription_Destroy(sub);
    }
    if (inbox) natsInbox_Destroy(inbox);
    // A failure part-way discards the answers gathered so far, so a partial list is not taken for
    // a complete one.
    if (st != NATS_OK) return rt::Unexpected(natsconn::StatusError("registry query failed", st));
    // No answer may only mean the server went away before the client saw
    // it: a round trip tells "nobody has it" from "nobody was asked".
    if (out.empty() && (natsConnection_FlushTimeout(nc->get(), 1000) != NATS_OK ||
                        natsConnection_Status(nc->get()) != NATS_CONN_STATUS_CONNECTED)) {
      return rt::Unexpected(rt::Error::New("NATS connection lost at " + rt::Join(conn_.URLs(), ",")));
    }
    return out;
  }

  mutable std::mutex optsMu_;
  RegistryOptions opts_;
  natsconn::Conn conn_;
  std::shared_ptr<Local> local_ = std::make_shared<Local>();
  std::mutex subMu_;
  natsSubscription* querySub_ = nullptr;
  // The connection that querySub_ was made on, held so that it outlives the subscription.
  std::shared_ptr<natsConnection> subConn_;
};

}  // namespace

RegistryPtr NewNatsRegistry(const std::vector<RegistryOption>& opts) { return std::make_shared<natsRegistry>(opts); }

}  // namespace tulvo::rpc
