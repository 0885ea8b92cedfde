// The process's in-process topic hub. Every topic carries one message type,
// named by its Topic<T>: publishing a value the topic does not carry, or
// subscribing with a queue type that cannot hold a topic's messages, does
// not compile.
//
// Publish returns once the hub has taken the message; every subscriber gets
// the messages of its topics in publication order, through a queue of 1000.
// A subscriber whose queue is full does not hold up the others: its excess
// waits in a queue of its own until it reads again.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/sync/model/events.h"
#include "rt/chan.h"
#include "tulvo-sync/common/messages.h"
#include "tulvo-sync/common/sync_state.h"
#include "tulvo-sync/control/commands.h"

namespace tulvo::agent::endpoint {
class PatchStore;
}

namespace tulvo::agent::control {

// A sync loop the engine asked for to converge; the task's syncer runs it
// like a loop command, without re-applying the last patch.
struct ConvergeLoop {
  std::string reason;
  bool resync = false;  // the loop found nothing while the sides differ: compare them live
};

// A task's syncer asks the supervisor for a syncer built afresh from the
// task's configuration: on "restart", and on a loop of a task whose set-up
// failed (a folder missing at the start may exist by now).
struct TaskRestart {
  std::string uuid;
};

// What a task's topics carry: commands, connection reports of its
// endpoints, and the loops its engine asks for.
using TaskMessage = std::variant<CommandMessage, std::shared_ptr<model::EndpointStatus>, ConvergeLoop>;
// A task's patch journal, its answer to CmdStoreRequest.
using StoreMessage = std::shared_ptr<endpoint::PatchStore>;

// Every type a topic may carry, each once.
using BusMessage = std::variant<CommandMessage, std::shared_ptr<model::EndpointStatus>, ConvergeLoop, common::SyncState,
                                common::UpdateCheckRequest, common::UpdateApplyRequest, common::UpdateCheckStatus,
                                common::UpdateApplyStatus, StoreMessage, TaskRestart>;

namespace bus_detail {
template <class L, class V>
struct IsAlternative : std::false_type {};
template <class L, class... As>
struct IsAlternative<L, std::variant<As...>> : std::bool_constant<(std::is_same_v<L, As> || ...)> {};
// The first alternative of Q that is itself a variant holding L, else void.
template <class L, class... As>
struct FirstHolding {
  using type = void;
};
template <class L, class A, class... Rest>
struct FirstHolding<L, A, Rest...> {
  using type = std::conditional_t<IsAlternative<L, A>::value, A, typename FirstHolding<L, Rest...>::type>;
};
template <class L, class Q>
struct InnerHolding {
  using type = void;
};
template <class L, class... As>
struct InnerHolding<L, std::variant<As...>> : FirstHolding<L, As...> {};
// A message of type L fits Q as Q itself, one of Q's alternatives, or one of
// an alternative's alternatives (a queue of several topics' variants).
template <class Q, class L>
inline constexpr bool HoldsOne =
    std::is_same_v<Q, L> || IsAlternative<L, Q>::value || !std::is_void_v<typename InnerHolding<L, Q>::type>;
// Q can hold every value of type M (M itself or each of M's alternatives).
template <class Q, class M>
struct Holds : std::bool_constant<HoldsOne<Q, M>> {};
template <class Q, class... Ls>
struct Holds<Q, std::variant<Ls...>>
    : std::bool_constant<std::is_same_v<Q, std::variant<Ls...>> || (HoldsOne<Q, Ls> && ...)> {};
}  // namespace bus_detail

// A queue or topic of type Q can take a message of type M.
template <class Q, class M>
inline constexpr bool Holds = bus_detail::Holds<Q, M>::value;

template <class T>
class Topic {
  static_assert(Holds<BusMessage, T>, "a topic carries bus message types only");

 public:
  using Type = T;
  // A topic is named in one place (below); tests may name topics of their own.
  explicit Topic(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// The agent's commands (exit, restart) for the supervisor, tray and window.
inline const Topic<CommandMessage> TopicCmd{"cmd"};
// Syncers asking to be replaced by a fresh one.
inline const Topic<TaskRestart> TopicRestart{"task-restart"};
// Commands to every task's syncer.
inline const Topic<TaskMessage> TopicSync{"sync"};
// Every task's states.
inline const Topic<common::SyncState> TopicState{"state"};
// Update requests and their news.
inline const Topic<common::UpdateMessage> TopicUpdate{"update"};
// "sync-" + uuid: the commands and endpoint events of one task.
inline Topic<TaskMessage> TaskTopic(std::string_view uuid) { return Topic<TaskMessage>("sync-" + std::string(uuid)); }
// "store" + uuid: the answer to CmdStoreRequest.
inline Topic<StoreMessage> StoreTopic(std::string_view uuid) { return Topic<StoreMessage>("store" + std::string(uuid)); }

class PubSub {
 public:
  explicit PubSub(size_t capacity);
  ~PubSub();
  PubSub(const PubSub&) = delete;
  PubSub& operator=(const PubSub&) = delete;

  // A new queue attached to every topic given. Its type is the topics' own
  // type, or Q when given (a variant holding the types of all the topics).
  template <class Q = void, class T, class... Ts>
    requires(std::is_void_v<Q> ? (std::is_same_v<T, Ts> && ...) : (Holds<Q, T> && ... && Holds<Q, Ts>))
  auto Subscribe(const Topic<T>& first, const Topic<Ts>&... more) {
    rt::Chan<std::conditional_t<std::is_void_v<Q>, T, Q>> ch(capacity_);
    AddSubscription(ch, first, more...);
    return ch;
  }
  // Attaches an existing queue to more topics.
  template <class Q, class... Ts>
    requires(Holds<Q, Ts> && ...)
  void AddSubscription(const rt::Chan<Q>& ch, const Topic<Ts>&... topics) {
    attach(queueOf(ch), {topics.Name()...});
  }

  template <class T, class M>
    requires Holds<T, std::decay_t<M>>
  void Publish(M&& msg, const Topic<T>& topic) {
    publish(toBus(std::forward<M>(msg)), topic.Name());
  }

  // Detaches the queue from the topics (all of them when none is given); a
  // queue left on no topic is closed, which ends its reader's loop.
  template <class Q, class... Ts>
  void Unsubscribe(const rt::Chan<Q>& ch, const Topic<Ts>&... topics) {
    detach(ch.core(), {topics.Name()...});
  }

  size_t Capacity() const { return capacity_; }
  // Messages waiting beyond a full queue (for diagnostics).
  template <class Q>
  size_t Backlog(const rt::Chan<Q>& ch) const {
    return backlog(ch.core());
  }

  // The backlog a stalled subscriber may build before further messages to it
  // are dropped (with one warning per stall).
  static constexpr size_t kMaxBacklog = 100000;

 private:
  // A subscriber's queue seen through its element type.
  struct Queue {
    const void* id = nullptr;
    std::function<bool(const BusMessage&)> accepts;
    std::function<bool(const BusMessage&)> trySend;
    std::function<bool(BusMessage&&)> send;
    std::function<void()> close;
  };
  struct Sub;

  template <class V>
  static BusMessage toBus(V&& v) {
    using D = std::decay_t<V>;
    if constexpr (bus_detail::IsAlternative<D, BusMessage>::value) {
      return BusMessage(std::in_place_type<D>, std::forward<V>(v));
    } else {
      return std::visit([](auto&& leaf) { return toBus(std::forward<decltype(leaf)>(leaf)); }, std::forward<V>(v));
    }
  }

  template <class Q>
  static Queue queueOf(const rt::Chan<Q>& ch) {
    auto convert = [](auto&& m) -> std::optional<Q> {
      return std::visit(
          [](auto&& leaf) -> std::optional<Q> {
            using L = std::decay_t<decltype(leaf)>;
            if constexpr (std::is_same_v<Q, L>) {
              return Q(std::forward<decltype(leaf)>(leaf));
            } else if constexpr (bus_detail::IsAlternative<L, Q>::value) {
              return Q(std::in_place_type<L>, std::forward<decltype(leaf)>(leaf));
            } else if constexpr (bus_detail::HoldsOne<Q, L>) {
              using Inner = typename bus_detail::InnerHolding<L, Q>::type;
              return Q(std::in_place_type<Inner>, Inner(std::in_place_type<L>, std::forward<decltype(leaf)>(leaf)));
            } else {
              return std::nullopt;
            }
          },
          std::forward<decltype(m)>(m));
    };
    Queue q;
    q.id = ch.core();
    q.accepts = [](const BusMessage& m) {
      return std::visit([](const auto& leaf) { return bus_detail::HoldsOne<Q, std::decay_t<decltype(leaf)>>; }, m);
    };
    q.trySend = [ch, convert](const BusMessage& m) {
      auto v = convert(m);
      return v && ch.TrySend(std::move(*v));
    };
    q.send = [ch, convert](BusMessage&& m) {
      auto v = convert(std::move(m));
      return v && ch.Send(std::move(*v));
    };
    q.close = [ch] { ch.Close(); };
    return q;
  }

  void attach(Queue q, const std::vector<std::string>& topics);
  void publish(BusMessage msg, const std::string& topic);
  void detach(const void* id, const std::vector<std::string>& topics);
  size_t backlog(const void* id) const;
  static void Deliver(const std::shared_ptr<Sub>& s, const BusMessage& msg);
  static void Pump(const std::shared_ptr<Sub>& s);

  size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Sub>>> topics_;
};

// The process-wide bus (capacity 1000), created on first use.
PubSub& GetBus();

}  // namespace tulvo::agent::control
