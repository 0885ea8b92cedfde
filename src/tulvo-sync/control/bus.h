// The process's in-process topic hub. Messages are values of any type;
// receivers tell them apart by type (command codes are CommandMessage).
//
// Publish returns once the hub has taken the message; every subscriber gets
// the messages of its topics in publication order, through a queue of 1000.
// A subscriber whose queue is full does not hold up the others: its excess
// waits in a queue of its own until it reads again.
#pragma once

#include <any>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt/chan.h"

namespace tulvo::agent::control {

using Message = std::any;

class PubSub {
 public:
  explicit PubSub(size_t capacity);
  ~PubSub();
  PubSub(const PubSub&) = delete;
  PubSub& operator=(const PubSub&) = delete;

  // A new queue attached to every topic given.
  rt::Chan<Message> Subscribe(std::initializer_list<std::string> topics) { return Subscribe(std::vector<std::string>(topics)); }
  rt::Chan<Message> Subscribe(const std::vector<std::string>& topics);
  // Attaches an existing queue to more topics.
  void AddSubscription(const rt::Chan<Message>& ch, const std::vector<std::string>& topics);
  void Publish(Message msg, std::initializer_list<std::string> topics) { Publish(std::move(msg), std::vector<std::string>(topics)); }
  void Publish(Message msg, const std::vector<std::string>& topics);
  void Publish(Message msg, const std::string& topic) { Publish(std::move(msg), std::vector<std::string>{topic}); }
  // Detaches the queue from the topics (all of them when none is given); a
  // queue left on no topic is closed, which ends its reader's loop.
  void Unsubscribe(const rt::Chan<Message>& ch, const std::vector<std::string>& topics = {});

  size_t Capacity() const { return capacity_; }
  // Messages waiting beyond a full queue (for diagnostics).
  size_t Backlog(const rt::Chan<Message>& ch) const;

  // The backlog a stalled subscriber may build before further messages to it
  // are dropped (with one warning per stall).
  static constexpr size_t kMaxBacklog = 100000;

 private:
  struct Sub;
  static void Deliver(const std::shared_ptr<Sub>& s, const Message& msg);
  static void Pump(const std::shared_ptr<Sub>& s);

  size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Sub>>> topics_;
};

// The process-wide bus (capacity 1000), created on first use.
PubSub& GetBus();

}  // namespace tulvo::agent::control
