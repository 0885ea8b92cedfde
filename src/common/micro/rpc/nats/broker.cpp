/*
 * Publishes and receives broker messages over one lazily made NATS connection. The broker asks its
 * Conn for the connection in each operation, so an unreachable server shows up as that operation's
 * error and a later call tries again. Subscribe wraps the handler in a heap object whose address
 * goes to the NATS library; the library then calls onMessage on its own threads, which rebuilds
 * the message and runs the handler. Each subscriber holds the connection it was made on, apart
 * from the broker.
 */
#include "common/micro/rpc/nats/conn.h"
#include "common/micro/rpc/nats/nats.h"
#include "rt/text.h"

namespace tulvo::rpc {

namespace {

// The library keeps a raw pointer to this as the callback's closure, so it must stay at one
// address until the subscription has ended.
struct Handling {
  std::string topic;
  BrokerHandler handler;
};

void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* h = static_cast<Handling*>(closure);
  BrokerMessage m;
  // The length is passed explicitly, so a body with zero bytes in it arrives whole.
  if (const char* d = natsMsg_GetData(msg)) m.body.assign(d, static_cast<size_t>(natsMsg_GetDataLength(msg)));
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(msg, &keys, &count) == NATS_OK) {
    for (int i = 0; i < count; ++i) {
      const char* v = nullptr;
      if (natsMsgHeader_Get(msg, keys[i], &v) == NATS_OK && v) m.header[keys[i]] = v;
    }
    // The key array belongs to the caller, but the strings in it belong to msg, so msg must
    // outlive the loop.
    free(keys);
  }
  // With a wildcard topic the handler gets the real subject: a subscription to "orders.*" sees
  // "orders.created".
  const char* subject = natsMsg_GetSubject(msg);
  // A handler's error concerns that message only; the subscription goes on.
  (void)h->handler(subject ? subject : h->topic, m);  // it concerns that message only
  natsMsg_Destroy(msg);
}

// Owns the subscription and the handler it calls. The destructor unsubscribes in its body, before
// the members h_ and nc_ that the callback and the subscription depend on are released.
class natsSubscriber final : public Subscriber {
 public:
  natsSubscriber(std::unique_ptr<Handling> h, std::shared_ptr<natsConnection> nc) : h_(std::move(h)), nc_(std::move(nc)) {}
  ~natsSubscriber() override { (void)Unsubscribe(); }  // a destructor cannot report
  // An empty queue gives this subscriber a copy of each message; a named queue shares the
  // messages, each going to one member. On failure the status stays readable through Status() and
  // there is nothing to unsubscribe.
  bool Open(const std::string& queue) {
    natsStatus st = queue.empty() ? natsConnection_Subscribe(&sub_, nc_.get(), h_->topic.c_str(), onMessage, h_.get())
                                  : natsConnection_QueueSubscribe(&sub_, nc_.get(), h_->topic.c_str(), queue.c_str(), onMessage, h_.get());
    status_ = st;
    if (st != NATS_OK) sub_ = nullptr;
    return st == NATS_OK;
  }
  natsStatus Status() const { return status_; }
  std::string Topic() const override { return h_->topic; }
  rt::Error Unsubscribe() override {
    std::lock_guard lk(mu_);
    if (!sub_) return {};
    // Draining stops new deliveries but lets messages already received reach the handler, for up
    // to 5 seconds.
    natsStatus st = natsSubscription_Drain(sub_);
    if (st == NATS_OK) st = natsSubscription_WaitForDrainCompletion(sub_, 5000);
    natsSubscription_Destroy(sub_);
    // Makes a second call, such as the destructor's after an explicit Unsubscribe, do nothing.
    sub_ = nullptr;
    // A connection already closed has ended the subscription anyway.
    if (st != NATS_OK && st != NATS_CONNECTION_CLOSED && st != NATS_INVALID_SUBSCRIPTION)
      return natsconn::StatusError("cannot unsubscribe from " + h_->topic, st);
    return {};
  }

 private:
  std::mutex mu_;
  std::unique_ptr<Handling> h_;
  std::shared_ptr<natsConnection> nc_;
  natsSubscription* sub_ = nullptr;
  natsStatus status_ = NATS_OK;
};

class natsBroker final : public Broker {
 public:
  explicit natsBroker(const std::vector<BrokerOption>& opts) { (void)Init(opts); }  // a bad address shows up at Connect

  BrokerOptions Options() const override {
    std::lock_guard lk(mu_);
    return opts_;
  }
  std::string Address() const override { return rt::Join(conn_.URLs(), ","); }
  rt::Error Connect() override {
    auto nc = conn_.Get();
    return nc ? rt::Error{} : nc.error();
  }
  rt::Error Disconnect() override {
    // Lets go of the broker's own reference; subscribers that are still alive keep their
    // connection open.
    conn_.Close();
    return {};
  }
  rt::Error Init(const std::vector<BrokerOption>& opts) override {
    std::lock_guard lk(mu_);
    for (const auto& o : opts) o(opts_);
    // Changed addresses drop the current connection, and the next operation connects to the new
    // ones.
    conn_.SetURLs(NatsURLs(opts_.addrs));
    return {};
  }

  rt::Error Publish(const std::string& topic, const BrokerMessage& m) override {
    auto nc = conn_.Get();
    if (!nc) return rt::Wrapf(nc.error(), "cannot publish on {}", topic);
    natsMsg* msg = nullptr;
    natsStatus st = natsMsg_Create(&msg, topic.c_str(), nullptr, m.body.data(), static_cast<int>(m.body.size()));
    for (auto it = m.header.begin(); st == NATS_OK && it != m.header.end(); ++it) st = natsMsgHeader_Set(msg, it->first.c_str(), it->second.c_str());
    // The message is queued in the client's buffer, so success does not mean that the server has
    // it yet. The call does not take msg over, hence the destroy below on success and failure
    // alike.
    if (st == NATS_OK) st = natsConnection_PublishMsg(nc->get(), msg);
    if (msg) natsMsg_Destroy(msg);
    if (st != NATS_OK) return natsconn::StatusError("cannot publish on " + topic, st);
    return {};
  }

  rt::Result<SubscriberPtr> Subscribe(const std::string& topic, BrokerHandler h, const std::string& queue) override {
    auto nc = conn_.Get();
    if (!nc) return rt::Unexpected(rt::Wrapf(nc.error(), "cannot subscribe to {}", topic));
    auto s = std::make_shared<natsSubscriber>(std::make_unique<Handling>(Handling{topic, std::move(h)}), *nc);
    if (!s->Open(queue)) return rt::Unexpected(natsconn::StatusError("cannot subscribe to " + topic, s->Status()));
    // Messages published right after Subscribe returns must reach it.
    (void)natsConnection_FlushTimeout(nc->get(), 2000);  // a slow flush only delays the first messages
    return SubscriberPtr(s);
  }

  std::string String() const override { return "nats"; }

 private:
  mutable std::mutex mu_;
  BrokerOptions opts_;
  natsconn::Conn conn_;
};

}  // namespace

BrokerPtr NewNatsBroker(const std::vector<BrokerOption>& opts) { return std::make_shared<natsBroker>(opts); }

}  // namespace tulvo::rpc
