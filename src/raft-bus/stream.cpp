/*
 * Builds two-way byte streams out of bus messages. Dial and Accept trade data subjects through one
 * request and its answer, and each ends with a stream that has its own subscription for incoming
 * bytes and the peer's subject for outgoing ones. Incoming bytes pass from the library's delivery
 * thread through a one-message buffer to the reader; outgoing ones are published directly. The
 * layer keeps open streams in a set until they close, whether from this side, by the peer's empty
 * message or with the layer. Start must succeed before Accept is used.
 */
#include "raft-bus/stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/micro/rpc/nats/conn.h"

namespace tulvo::raftbus {
namespace {

constexpr std::string_view kTag = "raft-bus: ";
constexpr rt::Duration kMaxTimeout = std::chrono::seconds(2);
// Bounds the wait for one stream's closing notice. Layer::Close closes its streams one after
// another, so four open ones can take up to 2 s.
constexpr int64_t kCloseFlushMillis = 500;
// Connect requests waiting for Accept: generous, but bounded so that a flood
// of them cannot take the process's memory.
constexpr int kAcceptPendingMsgs = 65536;
constexpr int kAcceptPendingBytes = 64 << 20;
// How long one wait of Accept lasts before it looks whether the layer closed.
constexpr int64_t kAcceptSliceMillis = 500;

int64_t Millis(rt::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

rt::Error BusError(std::string_view what, natsStatus s) { return rpc::natsconn::StatusError(what, s); }

struct SubDeleter {
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};
using SubPtr = std::unique_ptr<natsSubscription, SubDeleter>;

// A fresh data subject of the member at addr.
rt::Result<std::string> NewInbox(const std::string& addr) {
  // The library returns "_INBOX." and a unique token; for addr svc-a and token T the subject is
  // "raft.svc-a.request.T". The view points into inbox, so inbox is destroyed only after the
  // subject is built.
  natsInbox* inbox = nullptr;
  if (natsStatus s = natsInbox_Create(&inbox); s != NATS_OK) return rt::Unexpected(BusError("inbox", s));
  std::string_view token(inbox);
  if (token.starts_with("_INBOX.")) token.remove_prefix(7);
  std::string subject = fmt::format("raft.{}.request.{}", addr, token);
  natsInbox_Destroy(inbox);
  return subject;
}

class Layer;

// mu_ guards the stream's state and bufMu_ the hand-over of bytes. CloseTelling takes bufMu_ while
// it holds mu_, so code holding bufMu_ must not ask for mu_. After Subscribe the library holds a
// reference through its closure: dropping the other pointers does not free the stream until the
// subscription has ended.
class Conn final : public Stream, public std::enable_shared_from_this<Conn> {
 public:
  Conn(BusConn conn, std::string local, std::string remote, std::weak_ptr<Layer> parent)
      : conn_(std::move(conn)), localAddr_(std::move(local)), remoteAddr_(std::move(remote)), parent_(std::move(parent)) {}

  // Subscribes the stream's data subject; the subscription keeps the stream
  // alive until its last delivery is done.
  rt::Error Subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    // The closure is a heap copy of the shared_ptr; once the completion call is set, OnComplete
    // deletes it.
    auto* self = new std::shared_ptr<Conn>(shared_from_this());
    natsStatus s = natsConnection_Subscribe(&sub, conn_.get(), subject.c_str(), &Conn::OnMsg, self);
    if (s != NATS_OK) {
      delete self;
      return BusError("subscribe", s);
    }
    if (natsStatus c = natsSubscription_SetOnCompleteCB(sub, &Conn::OnComplete, self); c != NATS_OK) {
      // Without the completion call the stream could be freed under a
      // delivery; give it up (and leak the one reference) instead.
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
      return BusError("subscribe", c);
    }
    // A data stream's backpressure is its reader: the delivery waits there.
    s = natsSubscription_SetPendingLimits(sub, -1, -1);
    {
      std::unique_lock l(mu_);
      sub_.reset(sub);
    }
    if (s != NATS_OK) {
      Unsubscribe();
      return BusError("subscribe", s);
    }
    return {};
  }

  // Gives up a stream that was never handed out: it tells the peer nothing and leaves closed_
  // alone, but ends the subscription so that OnComplete can drop its reference.
  void Unsubscribe() {
    std::unique_lock l(mu_);
    if (sub_) natsSubscription_Unsubscribe(sub_.get());
  }

  void SetOutbox(std::string outbox) {
    std::unique_lock l(mu_);
    outbox_ = std::move(outbox);
  }

  // Returns bytes of one delivery at most, so it may return fewer than asked. With 10 bytes
  // delivered and room for 4, three reads give 4, 4 and 2, and the third frees the delivery
  // thread.
  rt::IOResult Read(std::span<char> p) override {
    {
      // Released before the wait below; CloseTelling needs mu_ for itself and could otherwise not
      // end that wait.
      std::shared_lock l(mu_);
      if (closed_) return {0, rt::Error::New("read from closed conn")};
    }
    if (p.empty()) return {};
    std::unique_lock l(bufMu_);
    // Tested before the clock, so bytes already there are returned even past the deadline.
    auto ready = [&] { return pos_ < buf_.size() || pipeClosed_; };
    if (deadline_ == rt::SteadyTime{}) {
      bufCv_.wait(l, ready);
    } else if (!bufCv_.wait_until(l, deadline_, ready)) {
      return {0, ErrTimeout()};
    }
    if (pos_ == buf_.size()) return {0, rt::Error::New("read from closed conn")};
    size_t n = std::min(p.size(), buf_.size() - pos_);
    std::memcpy(p.data(), buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      bufCv_.notify_all();  // the delivery waiting for its bytes to be taken
    }
    return {n, {}};
  }

  // Cuts p at the bus's maximum: at 1000 bytes, 2500 go out as 1000, 1000 and 500, and a failure
  // on the last piece returns 2000 with the error. An empty p must publish nothing, since an empty
  // message would close the peer's stream.
  rt::IOResult Write(std::span<const char> p) override {
    std::string outbox;
    {
      std::shared_lock l(mu_);
      if (closed_) return {0, rt::Error::New("write to closed conn")};
      outbox = outbox_;
    }
    // At least 1, or n could be 0 and the loop would never advance.
    size_t max = static_cast<size_t>(std::max<int64_t>(1, natsConnection_GetMaxPayload(conn_.get())));
    size_t done = 0;
    while (done < p.size()) {
      size_t n = std::min(max, p.size() - done);
      if (natsStatus s = natsConnection_Publish(conn_.get(), outbox.c_str(), p.data() + done, static_cast<int>(n));
          s != NATS_OK) {
        return {done, BusError("publish", s)};
      }
      done += n;
    }
    return {done, {}};
  }

  rt::Error Close() override { return CloseTelling(true); }

  const std::string& LocalAddr() const override { return localAddr_; }
  const std::string& RemoteAddr() const override { return remoteAddr_; }
  void SetDeadline(rt::SteadyTime t) override { SetReadDeadline(t); }
  void SetReadDeadline(rt::SteadyTime t) override {
    std::lock_guard l(bufMu_);
    deadline_ = t;
    bufCv_.notify_all();
  }
  void SetWriteDeadline(rt::SteadyTime) override {}

  rt::Error CloseTelling(bool tell);

 private:
  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto& self = *static_cast<std::shared_ptr<Conn>*>(closure);
    int len = natsMsg_GetDataLength(msg);
    if (len == 0) {
      natsMsg_Destroy(msg);
      // The other side closed; nobody is left to tell.
      (void)self->CloseTelling(false);  // closing is all that is left
      return;
    }
    self->Deliver(natsMsg_GetData(msg), static_cast<size_t>(len));
    natsMsg_Destroy(msg);
  }

  static void OnComplete(void* closure) { delete static_cast<std::shared_ptr<Conn>*>(closure); }

  // Hands the bytes to the reader and waits until it has taken them all.
  void Deliver(const char* data, size_t n) {
    std::unique_lock l(bufMu_);
    bufCv_.wait(l, [&] { return buf_.empty() || pipeClosed_; });
    if (pipeClosed_) return;
    buf_.assign(data, n);
    pos_ = 0;
    bufCv_.notify_all();
    // Keeping the delivery thread here holds back the stream's next message, which keeps the order
    // and ties the stream to its reader's pace. Closing also ends the wait, and bytes not yet read
    // are then left behind.
    bufCv_.wait(l, [&] { return buf_.empty() || pipeClosed_; });
  }

  const BusConn conn_;
  const std::string localAddr_, remoteAddr_;
  // Weak, because the layer's set holds its streams strongly and a strong pointer back would keep
  // both alive.
  const std::weak_ptr<Layer> parent_;

  std::shared_mutex mu_;  // closed_, sub_, outbox_
  bool closed_ = false;
  SubPtr sub_;
  std::string outbox_;

  std::mutex bufMu_;
  std::condition_variable bufCv_;
  std::string buf_;  // the delivery being read
  size_t pos_ = 0;
  bool pipeClosed_ = false;
  rt::SteadyTime deadline_{};
};

class Layer final : public StreamLayer, public std::enable_shared_from_this<Layer> {
 public:
  Layer(std::string addr, BusConn conn, rt::Duration timeout, Logger logger)
      : conn_(std::move(conn)), localAddr_(std::move(addr)), logger_(std::move(logger)),
        dfTimeout_(std::min(timeout, kMaxTimeout)) {}
  ~Layer() override = default;

  rt::Error Start() {
    natsSubscription* sub = nullptr;
    std::string subject = fmt::format("raft.{}.accept", localAddr_);
    if (natsStatus s = natsConnection_SubscribeSync(&sub, conn_.get(), subject.c_str()); s != NATS_OK) {
      return BusError("subscribe", s);
    }
    sub_.reset(sub);
    natsStatus s = natsSubscription_SetPendingLimits(sub, kAcceptPendingMsgs, kAcceptPendingBytes);
    // The flush waits for the server's reply, so the accept subject is known there before a caller
    // gets the layer.
    if (s == NATS_OK) s = natsConnection_FlushTimeout(conn_.get(), Millis(dfTimeout_));
    if (s != NATS_OK) {
      natsSubscription_Unsubscribe(sub);
      return BusError("flush", s);
    }
    return {};
  }

  // Ignores the time-out argument. The flush and the request wait up to dfTimeout_ each, so at the
  // cap of 2 s those two can take 4 s.
  rt::Result<std::shared_ptr<Stream>> Dial(const std::string& peer, rt::Duration) override {
    if (natsConnection_Status(conn_.get()) != NATS_CONN_STATUS_CONNECTED) {
      return rt::Unexpected(rt::Error::New(fmt::format("{}dial failed, not connected", kTag)));
    }
    auto inbox = NewInbox(localAddr_);
    if (!inbox) return rt::Unexpected(inbox.error());
    auto c = std::make_shared<Conn>(conn_, localAddr_, peer, weak_from_this());
    if (rt::Error e = c->Subscribe(*inbox); !e.ok()) return rt::Unexpected(e);
    // The peer may write as soon as it has answered, so the server must know the inbox before the
    // request leaves; bytes for a subject without a subscriber are lost.
    if (natsStatus s = natsConnection_FlushTimeout(conn_.get(), Millis(dfTimeout_)); s != NATS_OK) {
      c->Unsubscribe();
      return rt::Unexpected(BusError("flush", s));
    }
    std::string req = nlohmann::json{{"id", localAddr_}, {"inbox", *inbox}}.dump();
    natsMsg* reply = nullptr;
    std::string subject = fmt::format("raft.{}.accept", peer);
    if (natsStatus s = natsConnection_Request(&reply, conn_.get(), subject.c_str(), req.data(),
                                              static_cast<int>(req.size()), Millis(dfTimeout_));
        s != NATS_OK) {
      c->Unsubscribe();
      return rt::Unexpected(BusError("connect request", s));
    }
    std::string outbox;
    try {
      auto j = nlohmann::json::parse(std::string_view(natsMsg_GetData(reply), natsMsg_GetDataLength(reply)));
      outbox = j.at("inbox").get<std::string>();
    } catch (const std::exception& ex) {
      natsMsg_Destroy(reply);
      c->Unsubscribe();
      return rt::Unexpected(rt::Error::New(fmt::format("{}invalid connect response: {}", kTag, ex.what())));
    }
    natsMsg_Destroy(reply);
    c->SetOutbox(std::move(outbox));
    Add(c);
    return c;
  }

  rt::Result<std::shared_ptr<Stream>> Accept() override {
    for (;;) {
      natsMsg* msg = nullptr;
      // Waiting in slices lets an idle Accept notice closed_ within about 500 ms.
      natsStatus s = natsSubscription_NextMsg(&msg, sub_.get(), kAcceptSliceMillis);
      if (s == NATS_TIMEOUT) {
        if (Closed()) return rt::Unexpected(rt::Error::New(fmt::format("{}layer closed", kTag)));
        continue;
      }
      if (s == NATS_SLOW_CONSUMER) {
        Log("[WARN] ", "Connect requests dropped: too many were waiting");
        continue;
      }
      if (s != NATS_OK) return rt::Unexpected(BusError("accept", s));
      auto c = Answer(msg);
      natsMsg_Destroy(msg);
      if (c) return c;
    }
  }

  rt::Error Close() override {
    std::vector<std::shared_ptr<Conn>> open;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      // A copy, because CloseTelling calls Remove, which locks mu_ and erases from conns_.
      open.assign(conns_.begin(), conns_.end());
    }
    for (auto& c : open) (void)c->CloseTelling(true);  // shutting down: each stream ends either way
    // Last, since the closing notices above still need the connection.
    natsConnection_Close(conn_.get());
    return {};
  }

  const std::string& Addr() const override { return localAddr_; }

  // Drops the layer's reference. Whoever closes a stream must hold one of its own, as CloseTelling
  // still uses the stream after this call.
  void Remove(const Conn* c) {
    std::lock_guard l(mu_);
    std::erase_if(conns_, [c](const std::shared_ptr<Conn>& x) { return x.get() == c; });
  }

 private:
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

  void Add(const std::shared_ptr<Conn>& c) {
    std::lock_guard l(mu_);
    conns_.insert(c);
  }

  void Log(std::string_view level, std::string_view text) {
    if (logger_) logger_(fmt::format("{}{}{}", level, kTag, text));
  }

  // The stream of one connect request, or null when it is refused.
  std::shared_ptr<Conn> Answer(natsMsg* msg) {
    const char* replyTo = natsMsg_GetReply(msg);
    if (!replyTo || !*replyTo) {
      Log("[ERR] ", "Invalid connect message (missing reply inbox)");
      return nullptr;
    }
    std::string id, outbox;
    try {
      auto j = nlohmann::json::parse(std::string_view(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
      id = j.at("id").get<std::string>();
      outbox = j.at("inbox").get<std::string>();
    } catch (const std::exception&) {
      Log("[ERR] ", "Invalid connect message (invalid data)");
      return nullptr;
    }
    auto c = std::make_shared<Conn>(conn_, localAddr_, id, weak_from_this());
    c->SetOutbox(std::move(outbox));
    auto inbox = NewInbox(localAddr_);
    // Subscribed before the answer is published on the same connection, so the server knows the
    // inbox before the dialler can write to it.
    rt::Error e = inbox ? c->Subscribe(*inbox) : inbox.error();
    if (!e.ok()) {
      Log("[ERR] ", fmt::format("Failed to create inbox for remote peer: {}", e.Message()));
      return nullptr;
    }
    std::string resp = nlohmann::json{{"inbox", *inbox}}.dump();
    if (natsStatus s = natsConnection_Publish(conn_.get(), replyTo, resp.data(), static_cast<int>(resp.size()));
        s != NATS_OK) {
      Log("[ERR] ", fmt::format("Failed to send connect response to remote peer: {}", BusError("publish", s).Message()));
      c->Unsubscribe();
      return nullptr;
    }
    // Publish may only buffer the answer; the flush sends it and waits for the server, while the
    // dialler's request runs against its own time-out.
    if (natsStatus s = natsConnection_FlushTimeout(conn_.get(), Millis(dfTimeout_)); s != NATS_OK) {
      Log("[ERR] ", fmt::format("Failed to flush connect response to remote peer: {}", BusError("flush", s).Message()));
      c->Unsubscribe();
      return nullptr;
    }
    Add(c);
    return c;
  }

  const BusConn conn_;
  const std::string localAddr_;
  SubPtr sub_;
  const Logger logger_;
  std::mutex mu_;  // conns_, closed_
  std::unordered_set<std::shared_ptr<Conn>> conns_;
  bool closed_ = false;
  const rt::Duration dfTimeout_;
};

// Closes once; a later call does nothing and succeeds. A subscription already invalid or a closed
// connection counts as unsubscribed; other failures return before anything is marked closed.
rt::Error Conn::CloseTelling(bool tell) {
  std::unique_lock l(mu_);
  if (closed_) return {};
  if (sub_) {
    if (natsStatus s = natsSubscription_Unsubscribe(sub_.get()); s != NATS_OK && s != NATS_INVALID_SUBSCRIPTION &&
                                                                    s != NATS_CONNECTION_CLOSED) {
      return BusError("unsubscribe", s);
    }
  }
  if (tell) {
    (void)natsConnection_Publish(conn_.get(), outbox_.c_str(), nullptr, 0);  // the other side may be gone already
    (void)natsConnection_FlushTimeout(conn_.get(), kCloseFlushMillis);  // closing: a slow flush only loses the notice
  }
  closed_ = true;
  if (auto p = parent_.lock()) p->Remove(this);
  // Set under bufMu_, so a waiter between testing its predicate and sleeping cannot miss the
  // wake-up. Both a waiting reader and a blocked Deliver wake.
  std::lock_guard b(bufMu_);
  pipeClosed_ = true;
  bufCv_.notify_all();
  return {};
}

}  // namespace

const rt::Error& ErrTimeout() {
  static const rt::Error e = rt::Error::New("natslog: read timeout");
  return e;
}

rt::Result<std::shared_ptr<StreamLayer>> NewStreamLayer(std::string localAddr, BusConn conn, rt::Duration timeout,
                                                        Logger logger) {
  auto l = std::make_shared<Layer>(std::move(localAddr), std::move(conn), timeout, std::move(logger));
  if (rt::Error e = l->Start(); !e.ok()) return rt::Unexpected(e);
  return l;
}

}  // namespace tulvo::raftbus
