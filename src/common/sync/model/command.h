// The command bus of one sync task: commands published by the task's owner
// reach every running subscriber (each patch in progress).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/sync/model/events.h"

namespace tulvo::model {

class Command : public std::enable_shared_from_this<Command> {
 public:
  // Makes the bus and starts its fan-out task, which runs until Stop.
  static std::shared_ptr<Command> NewCommand();

  // Waits only while a previous command has not been taken yet; dropped
  // after Stop.
  void Publish(SyncCmd cmd);

  struct Subscription {
    rt::Chan<SyncCmd> commands;  // unbuffered; closed by Stop
    rt::Chan<bool> unsubscribe;  // capacity 1: send a value or close it when done
  };
  Subscription Subscribe();

  // Ends the fan-out and closes every listener still subscribed.
  void Stop();

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  size_t ListenerCount();

 private:
  Command() = default;
  void FanOut();

  struct Listener {
    rt::Chan<SyncCmd> commands;
    rt::Chan<rt::Unit> gone;  // closed once the subscriber unsubscribed
  };

  std::mutex mu_;  // Lock/Unlock of the bus
  std::mutex listenersMu_;
  std::map<uint64_t, Listener> listeners_;
  uint64_t nextId_ = 0;
  bool stopped_ = false;
  rt::Chan<SyncCmd> input_{1};
  rt::Chan<bool> done_{0};
};

}  // namespace tulvo::model
