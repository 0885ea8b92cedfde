/*
 * Wraps a broker so that checks can refuse its Disconnect. The options are folded into one Options
 * value when the wrapper is made, and each Disconnect runs the checks stored there before it
 * reaches the inner broker. The other operations are forwarded with their arguments and results
 * unchanged.
 */
#include "common/micro/broker/broker.h"

namespace tulvo::micro::broker {

Option BeforeDisconnect(Check c) {
  return [c = std::move(c)](Options& o) { o.beforeDisconnect.push_back(c); };
}

namespace {

Options newOptions(const std::vector<Option>& opts) {
  Options o;
  for (const auto& f : opts) f(o);
  return o;
}

class brokerwrap final : public rpc::Broker {
 public:
  brokerwrap(rpc::BrokerPtr b, broker::Options o) : b_(std::move(b)), opts_(std::move(o)) {}
  rpc::BrokerOptions Options() const override { return b_->Options(); }
  std::string Address() const override { return b_->Address(); }
  rt::Error Connect() override { return b_->Connect(); }
  rt::Error Disconnect() override {
    // The early return comes before b_->Disconnect, so a refusal has no effect on the inner
    // broker. A later call starts again from the first check.
    for (const auto& check : opts_.beforeDisconnect) {
      if (auto err = check(); !err.ok()) return err;
    }
    return b_->Disconnect();
  }
  rt::Error Init(const std::vector<rpc::BrokerOption>& opts) override { return b_->Init(opts); }
  rt::Error Publish(const std::string& topic, const rpc::BrokerMessage& m) override { return b_->Publish(topic, m); }
  rt::Result<rpc::SubscriberPtr> Subscribe(const std::string& topic, rpc::BrokerHandler h, const std::string& queue) override {
    return b_->Subscribe(topic, std::move(h), queue);
  }
  std::string String() const override { return b_->String(); }

 private:
  rpc::BrokerPtr b_;
  broker::Options opts_;
};

}  // namespace

rpc::BrokerPtr NewBrokerWrap(rpc::BrokerPtr b, const std::vector<Option>& opts) {
  return std::make_shared<brokerwrap>(std::move(b), newOptions(opts));
}

}  // namespace tulvo::micro::broker
