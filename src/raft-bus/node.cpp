#include "raft-bus/node.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "raft-bus/codec.h"
#include "raft-bus/transport.h"

namespace tulvo::raftbus {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Delivered messages waiting for the loop, beyond which the stream waits.
constexpr size_t kQueuedDeliveries = 1024;
constexpr auto kCloseWait = std::chrono::seconds(2);

unsigned Millis(rt::Duration d) {
  return static_cast<unsigned>(std::max<int64_t>(1, std::chrono::duration_cast<milliseconds>(d).count()));
}

rt::Error LibraryError(int rv, std::string_view what) {
  return rt::Errorf("{}: {}", what, raft_strerror(rv));
}

// What the group stores, in memory: the term, the vote, the configuration a
// bootstrap wrote and the latest snapshot. Entries need no copy: the library
// keeps its own log in memory, and a new node starts from what load gives.
struct Snapshot {
  raft_index index = 0;
  raft_term term = 0;
  struct Server {
    raft_id id;
    std::string address;
    int role;
  };
  std::vector<Server> servers;
  raft_index configurationIndex = 0;
  std::string data;
};

class NodeImpl;

// One instance of the library with its I/O; a bootstrap replaces the
// instance that was running outside any group.
struct Instance {
  raft r{};
  raft_io io{};
  NodeImpl* node = nullptr;
  raft_term term = 0;
  raft_id vote = 0;
  std::string bootstrapEntry;  // the encoded configuration at index 1
  std::optional<Snapshot> snapshot;
  unsigned tickMsecs = 0;
  raft_io_tick_cb tick = nullptr;
  raft_io_recv_cb recv = nullptr;
  bool started = false;
  bool closing = false;
};

raft_fsm NullStateMachine() {
  raft_fsm f{};
  f.version = 1;
  f.apply = [](raft_fsm*, const raft_buffer*, void** result) {
    *result = nullptr;
    return 0;
  };
  f.snapshot = [](raft_fsm*, raft_buffer* bufs[], unsigned* n) {
    *bufs = static_cast<raft_buffer*>(raft_calloc(1, sizeof(raft_buffer)));
    if (*bufs == nullptr) return RAFT_NOMEM;
    (*bufs)[0].base = raft_malloc(8);
    (*bufs)[0].len = 0;
    *n = 1;
    return 0;
  };
  f.restore = [](raft_fsm*, raft_buffer* buf) {
    raft_free(buf->base);
    return 0;
  };
  return f;
}

class NodeImpl final : public Node {
 public:
  NodeImpl(std::string id, NodeSettings settings, Logger logger, LeadershipObserver observer)
      : id_(std::move(id)),
        raftId_(raft_digest(id_.c_str(), 0)),
        settings_(settings),
        logger_(std::move(logger)),
        observer_(std::move(observer)),
        fsm_(NullStateMachine()) {}

  ~NodeImpl() override { Close(); }

  rt::Error Start(BusConn conn, rt::Duration busTimeout) {
    auto t = NewNATSTransportWithLogger(id_, std::move(conn), busTimeout, logger_,
                                        [this](const std::string&, std::string frame) { Deliver(std::move(frame)); });
    if (!t) return t.error();
    transport_ = std::move(*t);
    if (rt::Error e = NewInstance(false); !e.ok()) {
      transport_->Close();
      return e;
    }
    thread_ = std::thread([this] { Run(); });
    return {};
  }

  const std::string& LocalId() const override { return id_; }

  bool IsLeader() override {
    return Call<bool>([this] { return Live() && raft_state(&current_->r) == RAFT_LEADER; }).value_or(false);
  }

  bool Running() override {
    return Call<bool>([this] { return Live(); }).value_or(false);
  }

  rt::Result<GroupConfiguration> Configuration() override {
    auto c = Call<rt::Result<GroupConfiguration>>([this]() -> rt::Result<GroupConfiguration> {
      if (!Live()) return rt::Unexpected(ErrClosed());
      const raft& r = current_->r;
      GroupConfiguration out;
      out.index = std::max(r.configuration_index, r.configuration_uncommitted_index);
      for (unsigned i = 0; i < r.configuration.n; ++i) {
        const raft_server& s = r.configuration.servers[i];
        out.servers.push_back({Name(s), s.address, s.role == RAFT_VOTER});
      }
      return out;
    });
    if (!c) return rt::Unexpected(ErrClosed());
    return *c;
  }

  std::optional<std::string> LeaderAddress() override {
    auto a = Call<std::optional<std::string>>([this]() -> std::optional<std::string> {
      if (!Live()) return std::nullopt;
      raft_id id = 0;
      const char* address = nullptr;
      raft_leader(&current_->r, &id, &address);
      if (id == 0 || address == nullptr) return std::nullopt;
      return std::string(address);
    });
    return a ? *a : std::nullopt;
  }

  rt::Error Bootstrap() override {
    auto done = std::make_shared<std::promise<rt::Error>>();
    auto f = done->get_future();
    if (!Post([this, done] {
          if (!Live()) return done->set_value(ErrClosed());
          if (current_->r.configuration_index != 0 || current_->r.configuration_uncommitted_index != 0) {
            return done->set_value(rt::Error::New("raft-bus: the member already belongs to a group"));
          }
          // The library bootstraps only an instance it has not started.
          Retire(current_);
          done->set_value(NewInstance(true));
        })) {
      return ErrClosed();
    }
    if (f.wait_for(kCloseWait) != std::future_status::ready) return rt::Error::New("raft-bus: bootstrap timed out");
    try {
      return f.get();
    } catch (const std::future_error&) {
      return ErrClosed();  // the loop stopped before it ran
    }
  }

  rt::Error AddVoter(const std::string& id, const std::string& address, rt::Duration timeout) override {
    const raft_id rid = raft_digest(id.c_str(), 0);
    return Change(timeout, [this, rid, address](Pending* p) {
      int rv = raft_add(&current_->r, &p->req, rid, address.c_str(), [](raft_change* req, int status) {
        auto* p = static_cast<Pending*>(req->data);
        if (status != 0) return p->Finish(status, raft_strerror(status));
        // Now a spare: promote it, which waits until it has caught up.
        int rv = raft_assign(&p->self->current_->r, &p->req, p->id, RAFT_VOTER, [](raft_change* req, int status) {
          auto* p = static_cast<Pending*>(req->data);
          p->Finish(status, status != 0 ? raft_strerror(status) : "");
        });
        if (rv != 0) p->Finish(rv, raft_errmsg(&p->self->current_->r));
      });
      p->id = rid;
      return rv;
    });
  }

  rt::Error RemoveServer(const std::string& id, uint64_t prevIndex, rt::Duration timeout) override {
    const raft_id rid = raft_digest(id.c_str(), 0);
    return Change(timeout, [this, rid, prevIndex](Pending* p) {
      const raft& r = current_->r;
      if (prevIndex != 0 && std::max(r.configuration_index, r.configuration_uncommitted_index) != prevIndex) {
        return -1;
      }
      return raft_remove(&current_->r, &p->req, rid, [](raft_change* req, int status) {
        static_cast<Pending*>(req->data)->Finish(status, status != 0 ? raft_strerror(status) : "");
      });
    });
  }

  void Close() override {
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      closed_ = true;
    }
    changed_.notify_all();  // callers waiting for a change give up
    // The library closes asynchronously: its last callbacks run on the loop,
    // which then stops.
    auto closedAll = std::make_shared<std::promise<void>>();
    Post([this, closedAll] {
      if (current_ && !current_->closing) Retire(current_);
      closingDone_ = closedAll;
      MaybeFinishClose();
    }, true);
    if (thread_.joinable()) closedAll->get_future().wait_for(kCloseWait);
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (transport_) transport_->Close();
    // Instances the library did not close in time are left alone rather than
    // freed under it.
    for (Instance* i : retired_) i->node = nullptr;
    retired_.clear();
  }

 private:
  // One membership change at a time, on the loop; the caller waits at most
  // timeout, and a late answer finds the request still allocated.
  struct Outcome {
    bool done = false;
    rt::Error error;
  };
  struct Pending {
    raft_change req{};
    NodeImpl* self = nullptr;
    raft_id id = 0;
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
    void Finish(int status, std::string text) {
      {
        std::lock_guard g(self->mu_);
        outcome->done = true;
        outcome->error = status == 0                ? rt::Error{}
                         : status == RAFT_CANTCHANGE ? ErrBusy()
                                                     : rt::Error::New(std::move(text));
        self->changing_ = false;
      }
      self->changed_.notify_all();
      delete this;
    }
  };

  template <class Start>
  rt::Error Change(rt::Duration timeout, Start start) {
    const auto deadline = Clock::now() + timeout;
    {
      std::unique_lock g(mu_);
      if (!changed_.wait_until(g, deadline, [this] { return closed_ || !changing_; })) {
        return rt::Error::New("raft-bus: another configuration change is running");
      }
      if (closed_) return ErrClosed();
      changing_ = true;
    }
    // A leader newly elected may still hold its predecessor's change, not yet
    // committed: that one ends soon, so the change is tried again.
    for (;;) {
      rt::Error e = ChangeOnce(deadline, start);
      if (!e.Is(ErrBusy()) || Clock::now() >= deadline) return e;
      std::unique_lock g(mu_);
      if (changed_.wait_until(g, std::min(deadline, Clock::now() + milliseconds(50)), [this] { return closed_; })) {
        return ErrClosed();
      }
      changing_ = true;
    }
  }

  template <class Start>
  rt::Error ChangeOnce(Clock::time_point deadline, Start start) {
    auto* p = new Pending;
    p->self = this;
    p->req.data = p;
    std::shared_ptr<Outcome> outcome = p->outcome;
    if (!Post([this, p, start] {
          if (!Live()) return p->Finish(-1, ErrClosed().Message());
          if (raft_state(&current_->r) != RAFT_LEADER) return p->Finish(-1, "node is not the leader");
          int rv = start(p);
          if (rv == -1) return p->Finish(-1, "raft-bus: the configuration changed meanwhile");
          if (rv == RAFT_CANTCHANGE) return p->Finish(rv, {});
          if (rv != 0) p->Finish(rv, raft_errmsg(&current_->r));
        })) {
      std::lock_guard g(mu_);
      changing_ = false;
      delete p;
      return ErrClosed();
    }
    // The change goes on after a time-out; the next one waits for it only as
    // long as its own time-out. A close ends the wait at once.
    std::unique_lock g(mu_);
    changed_.wait_until(g, deadline, [&] { return outcome->done || closed_; });
    if (outcome->done) return outcome->error;
    if (closed_) return ErrClosed();
    return rt::Error::New("raft-bus: the configuration change timed out");
  }

  static const rt::Error& ErrBusy() {
    static const rt::Error e = rt::Error::New("a configuration change is already in progress");
    return e;
  }

  static const rt::Error& ErrClosed() {
    static const rt::Error e = rt::Error::New("raft-bus: the node is closed");
    return e;
  }

  bool Live() const { return current_ != nullptr && !current_->closing && current_->started; }

  // Servers are named by the address they were added with, which is their id.
  static std::string Name(const raft_server& s) { return s.address ? s.address : fmt::format("{}", s.id); }

  // Runs fn on the loop and waits for its result, or none when closed.
  template <class T, class Fn>
  std::optional<T> Call(Fn fn) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    if (!Post([p, fn] { p->set_value(fn()); })) return std::nullopt;
    if (f.wait_for(kCloseWait) != std::future_status::ready) return std::nullopt;
    try {
      return f.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the loop stopped before it ran fn
    }
  }

  // Queues fn for the loop; false once it stopped. Internal posts (from the
  // loop itself or a closing caller) never wait for room.
  bool Post(std::function<void()> fn, bool internal = false) {
    std::unique_lock g(mu_);
    if (stop_ || (closed_ && !internal)) return false;
    tasks_.push_back(std::move(fn));
    cv_.notify_one();
    return true;
  }

  void Deliver(std::string frame) {
    auto m = std::make_shared<DecodedMessage>();
    if (rt::Error e = DecodeMessage(frame, *m); !e.ok()) {
      if (logger_) logger_(fmt::format("[ERR] raft-bus: dropped a message: {}", e.Message()));
      return;
    }
    std::unique_lock g(mu_);
    room_.wait(g, [this] { return stop_ || deliveries_ < kQueuedDeliveries; });
    if (stop_) {
      m->Release();
      return;
    }
    ++deliveries_;
    tasks_.push_back([this, m] {
      {
        std::lock_guard g(mu_);
        --deliveries_;
      }
      room_.notify_one();
      if (!Live() || current_->recv == nullptr) return m->Release();
      if (m->msg.type == kRemovedMessage) return OnRemoved(m->msg.server_id, m->removedAt);
      TellIfRemoved(m->msg.server_id, m->address);
      // The library takes the message's memory over.
      current_->recv(&current_->io, &m->msg);
    });
    cv_.notify_one();
  }

  void Run() {
    auto nextTick = Clock::now();
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock g(mu_);
        unsigned msecs = current_ && current_->started ? current_->tickMsecs : 0;
        if (msecs == 0) {
          cv_.wait(g, [this] { return stop_ || !tasks_.empty(); });
        } else {
          cv_.wait_until(g, nextTick, [this] { return stop_ || !tasks_.empty(); });
        }
        if (stop_) break;
        batch.swap(tasks_);
      }
      for (auto& t : batch) t();
      if (current_ && current_->started && current_->tick && Clock::now() >= nextTick) {
        current_->tick(&current_->io);
        nextTick = Clock::now() + milliseconds(current_->tickMsecs);
      }
      Observe();
    }
    std::lock_guard g(mu_);
    while (!tasks_.empty()) tasks_.pop_front();
  }

  static bool Has(const raft_configuration& c, raft_id id) {
    for (unsigned i = 0; i < c.n; ++i) {
      if (c.servers[i].id == id) return true;
    }
    return false;
  }

  // Leadership changes, configuration changes, and the close of a member
  // the group removed.
  void Observe() {
    if (!Live()) return;
    raft& r = current_->r;
    bool leader = raft_state(&r) == RAFT_LEADER;
    if (leader != wasLeader_) {
      wasLeader_ = leader;
      if (observer_) observer_(leader);
    }
    raft_index cfg = std::max(r.configuration_index, r.configuration_uncommitted_index);
    if (cfg != seenConfiguration_) {
      seenConfiguration_ = cfg;
      // Streams to members that left are let go of.
      std::vector<std::string> keep;
      for (unsigned i = 0; i < r.configuration.n; ++i) {
        if (r.configuration.servers[i].address) keep.emplace_back(r.configuration.servers[i].address);
      }
      transport_->Retain(keep);
    }
    if (Has(r.configuration, raftId_)) {
      member_ = true;
      return;
    }
    // A joiner catching up from a snapshot holds, for a while, a committed
    // configuration older than the one that adds it: only a member that has
    // seen itself in the group can have been removed.
    if (!member_ || cfg == 0 || cfg > r.commit_index) return;
    ShutDownRemoved();
  }

  void ShutDownRemoved() {
    if (logger_) logger_("[INFO] raft: removed from the group, shutting down");
    Retire(current_);
    if (wasLeader_ && observer_) observer_(false);
    wasLeader_ = false;
  }

  // A leader hearing from a server its committed configuration lacks tells
  // it so: a removed member hears of its removal on its next contact, even
  // when the removal itself never reached it.
  void TellIfRemoved(raft_id from, const std::string& address) {
    raft& r = current_->r;
    if (from == raftId_ || address.empty() || raft_state(&r) != RAFT_LEADER || r.configuration_uncommitted_index != 0 ||
        r.configuration_index == 0 || r.configuration_index > r.commit_index || Has(r.configuration, from)) {
      return;
    }
    transport_->Send(address, EncodeRemoved(raftId_, id_, r.configuration_index));
  }

  // Believed only from a member of this member's own configuration, and only
  // about a configuration newer than the one it has committed (a
  // configuration that added it again would be newer than the removal).
  void OnRemoved(raft_id from, uint64_t index) {
    const raft& r = current_->r;
    if (!member_ || from == raftId_ || !Has(r.configuration, from) || r.configuration_index >= index ||
        r.configuration_uncommitted_index > index) {
      return;
    }
    ShutDownRemoved();
  }

  rt::Error NewInstance(bool bootstrap) {
    auto* in = new Instance;
    in->node = this;
    SetUpIO(*in);
    int rv = raft_init(&in->r, &in->io, &fsm_, raftId_, id_.c_str());
    if (rv != 0) {
      rt::Error e = rt::Errorf("{}", raft_errmsg(&in->r));
      delete in;
      return e;
    }
    in->r.data = in;
    raft_set_election_timeout(&in->r, Millis(settings_.electionTimeout));
    raft_set_heartbeat_timeout(&in->r, Millis(settings_.heartbeatTimeout));
    raft_set_snapshot_threshold(&in->r, settings_.snapshotThreshold);
    raft_set_snapshot_trailing(&in->r, settings_.snapshotTrailing);
    // A member the group removed, or one cut off, does not depose the leader.
    raft_set_pre_vote(&in->r, true);
    current_ = in;
    if (bootstrap) {
      raft_configuration c;
      raft_configuration_init(&c);
      rv = raft_configuration_add(&c, raftId_, id_.c_str(), RAFT_VOTER);
      if (rv == 0) rv = raft_bootstrap(&in->r, &c);
      raft_configuration_close(&c);
      if (rv != 0) {
        rt::Error e = LibraryError(rv, "raft-bus: bootstrap");
        Retire(in);
        return e;
      }
    }
    rv = raft_start(&in->r);
    if (rv != 0) {
      rt::Error e = rt::Errorf("{}", raft_errmsg(&in->r));
      Retire(in);
      return e;
    }
    in->started = true;
    return {};
  }

  // Closes an instance; it is freed once the library says it is closed.
  void Retire(Instance* in) {
    if (in == current_) current_ = nullptr;
    in->closing = true;
    retired_.push_back(in);
    raft_close(&in->r, [](raft* r) {
      auto* in = static_cast<Instance*>(r->data);
      NodeImpl* self = in->node;
      if (self == nullptr) return;
      self->retired_.remove(in);
      delete in;
      self->MaybeFinishClose();
    });
  }

  void MaybeFinishClose() {
    if (closingDone_ && retired_.empty()) {
      closingDone_->set_value();
      closingDone_.reset();
    }
  }

  void SetUpIO(Instance& in) {
    raft_io& io = in.io;
    io.version = 1;
    io.data = &in;
    io.impl = &in;
    io.init = [](raft_io*, raft_id, const char*) { return 0; };
    io.close = [](raft_io* io, raft_io_close_cb cb) {
      auto* in = static_cast<Instance*>(io->impl);
      in->tick = nullptr;
      in->recv = nullptr;
      in->node->Post([io, cb] { if (cb) cb(io); }, true);
    };
    io.load = [](raft_io* io, raft_term* term, raft_id* vote, raft_snapshot** snapshot, raft_index* start,
                 raft_entry* entries[], size_t* n) {
      auto* in = static_cast<Instance*>(io->impl);
      *term = in->term;
      *vote = in->vote;
      *snapshot = nullptr;
      *start = 1;
      *entries = nullptr;
      *n = 0;
      if (in->bootstrapEntry.empty()) return 0;
      auto* e = static_cast<raft_entry*>(raft_calloc(1, sizeof(raft_entry)));
      void* data = raft_malloc(in->bootstrapEntry.size());
      if (e == nullptr || data == nullptr) {
        raft_free(e);
        raft_free(data);
        return RAFT_NOMEM;
      }
      std::memcpy(data, in->bootstrapEntry.data(), in->bootstrapEntry.size());
      e->term = 1;
      e->type = RAFT_CHANGE;
      e->buf.base = data;
      e->buf.len = in->bootstrapEntry.size();
      e->batch = data;
      *entries = e;
      *n = 1;
      return 0;
    };
    io.start = [](raft_io* io, unsigned msecs, raft_io_tick_cb tick, raft_io_recv_cb recv) {
      auto* in = static_cast<Instance*>(io->impl);
      in->tickMsecs = msecs;
      in->tick = tick;
      in->recv = recv;
      return 0;
    };
    io.bootstrap = [](raft_io* io, const raft_configuration* conf) {
      auto* in = static_cast<Instance*>(io->impl);
      if (in->term != 0 || !in->bootstrapEntry.empty()) return RAFT_CANTBOOTSTRAP;
      raft_buffer buf{};
      int rv = raft_configuration_encode(conf, &buf);
      if (rv != 0) return rv;
      in->bootstrapEntry.assign(static_cast<const char*>(buf.base), buf.len);
      raft_free(buf.base);
      in->term = 1;
      return 0;
    };
    io.recover = [](raft_io*, const raft_configuration*) { return RAFT_NOTFOUND; };
    io.set_term = [](raft_io* io, raft_term term) {
      auto* in = static_cast<Instance*>(io->impl);
      in->term = term;
      in->vote = 0;
      return 0;
    };
    io.set_vote = [](raft_io* io, raft_id id) {
      static_cast<Instance*>(io->impl)->vote = id;
      return 0;
    };
    io.send = [](raft_io* io, raft_io_send* req, const raft_message* m, raft_io_send_cb cb) {
      auto* in = static_cast<Instance*>(io->impl);
      NodeImpl* self = in->node;
      // Encoded now, so the library's memory is not read later; a dropped
      // frame is one the protocol sends again.
      bool sent = m->server_address != nullptr &&
                  self->transport_->Send(m->server_address, EncodeMessage(*m, self->raftId_, self->id_));
      int status = sent ? 0 : RAFT_NOCONNECTION;
      req->cb = cb;
      self->Post([req, cb, status] { if (cb) cb(req, status); }, true);
      return 0;
    };
    io.append = [](raft_io* io, raft_io_append* req, const raft_entry*, unsigned, raft_io_append_cb cb) {
      auto* in = static_cast<Instance*>(io->impl);
      req->cb = cb;
      in->node->Post([req, cb] { if (cb) cb(req, 0); }, true);
      return 0;
    };
    io.truncate = [](raft_io*, raft_index) { return 0; };
    io.snapshot_put = [](raft_io* io, unsigned, raft_io_snapshot_put* req, const raft_snapshot* s,
                         raft_io_snapshot_put_cb cb) {
      auto* in = static_cast<Instance*>(io->impl);
      Snapshot copy;
      copy.index = s->index;
      copy.term = s->term;
      copy.configurationIndex = s->configuration_index;
      for (unsigned i = 0; i < s->configuration.n; ++i) {
        const raft_server& srv = s->configuration.servers[i];
        copy.servers.push_back({srv.id, srv.address ? srv.address : "", srv.role});
      }
      for (unsigned i = 0; i < s->n_bufs; ++i) copy.data.append(static_cast<const char*>(s->bufs[i].base), s->bufs[i].len);
      in->snapshot = std::move(copy);
      req->cb = cb;
      in->node->Post([req, cb] { if (cb) cb(req, 0); }, true);
      return 0;
    };
    io.snapshot_get = [](raft_io* io, raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb) {
      auto* in = static_cast<Instance*>(io->impl);
      if (!in->snapshot) return RAFT_NOTFOUND;
      const Snapshot& src = *in->snapshot;
      auto* s = static_cast<raft_snapshot*>(raft_calloc(1, sizeof(raft_snapshot)));
      if (s == nullptr) return RAFT_NOMEM;
      s->index = src.index;
      s->term = src.term;
      s->configuration_index = src.configurationIndex;
      raft_configuration_init(&s->configuration);
      for (const auto& srv : src.servers) {
        raft_configuration_add(&s->configuration, srv.id, srv.address.c_str(), srv.role);
      }
      s->bufs = static_cast<raft_buffer*>(raft_calloc(1, sizeof(raft_buffer)));
      s->n_bufs = 1;
      s->bufs[0].base = raft_malloc(std::max<size_t>(1, src.data.size()));
      s->bufs[0].len = src.data.size();
      if (!src.data.empty()) std::memcpy(s->bufs[0].base, src.data.data(), src.data.size());
      req->cb = cb;
      in->node->Post([req, cb, s] { if (cb) cb(req, s, 0); }, true);
      return 0;
    };
    io.time = [](raft_io*) {
      return static_cast<raft_time>(std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count());
    };
    io.random = [](raft_io* io, int min, int max) {
      auto* in = static_cast<Instance*>(io->impl);
      return std::uniform_int_distribution<int>(min, max)(in->node->rng_);
    };
  }

  const std::string id_;
  const raft_id raftId_;
  const NodeSettings settings_;
  const Logger logger_;
  const LeadershipObserver observer_;
  raft_fsm fsm_;
  std::unique_ptr<Transport> transport_;
  std::mt19937_64 rng_{std::random_device{}()};

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_;
  std::deque<std::function<void()>> tasks_;
  size_t deliveries_ = 0;
  bool stop_ = false;
  bool closed_ = false;
  std::thread thread_;
  std::condition_variable changed_;
  bool changing_ = false;

  // Owned by the loop thread.
  Instance* current_ = nullptr;
  std::list<Instance*> retired_;
  std::shared_ptr<std::promise<void>> closingDone_;
  bool wasLeader_ = false;
  raft_index seenConfiguration_ = 0;
  bool member_ = false;  // a configuration this member knew held it
};

}  // namespace

rt::Result<std::unique_ptr<Node>> NewNode(std::string localId, BusConn conn, rt::Duration busTimeout,
                                          NodeSettings settings, Logger logger, Node::LeadershipObserver observer) {
  auto n = std::make_unique<NodeImpl>(std::move(localId), settings, std::move(logger), std::move(observer));
  if (rt::Error e = n->Start(std::move(conn), busTimeout); !e.ok()) return rt::Unexpected(e);
  return std::unique_ptr<Node>(std::move(n));
}

}  // namespace tulvo::raftbus
