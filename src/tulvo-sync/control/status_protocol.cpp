// The control server's status protocol: what a status client sends, handled
// by one function per message type.
#include <map>
#include <string_view>

#include "rt/url.h"
#include "rt/uuid.h"
#include "tulvo-sync/control/commands.h"
#include "tulvo-sync/control/http_internal.h"
#include "tulvo-sync/control/redaction.h"
#include "tulvo-sync/endpoint/endpoint_factory.h"
#include "tulvo-sync/endpoint/task_roots.h"

namespace tulvo::agent::control {

using ojson = nlohmann::ordered_json;

namespace {

// A task coming from a client must name its sides with URIs of a kind this
// agent can make; the endpoints themselves are built by the task's syncer.
// A new task must be of a kind the agent can make now; an edited one only of
// a known kind (its syncer reports what it cannot build).
rt::Error CheckTaskURIs(const config::Task& t, bool creating) {
  for (const auto& [side, uri] : {std::pair<const char*, const std::string*>{"left", &t.LeftURI}, {"right", &t.RightURI}}) {
    auto u = rt::url::Parse(*uri);
    if (!u) return rt::Errorf("invalid {} endpoint URI: {}", side, u.error().Message());
    const endpoint::SchemeEntry* entry = nullptr;
    for (const auto& s : endpoint::Schemes()) {
      if (s.scheme == u->Scheme) entry = &s;
    }
    if (!entry) return rt::Errorf("invalid {} endpoint URI \"{}\": unsupported scheme \"{}\"", side, MaskURI(*uri), u->Scheme);
    if (creating && !entry->make) {
      return rt::Errorf("invalid {} endpoint URI \"{}\": endpoint scheme \"{}\" is not supported yet", side, MaskURI(*uri),
                        u->Scheme);
    }
  }
  return {};
}

}  // namespace

// The handlers of the status messages, one per type.
struct HttpServer::Impl::StatusProtocol {
  struct In {
    HttpServer::Impl& server;
    const WsSessionPtr& from;
    const common::Message& m;
    const std::string& frame;
    log::ZapLogger logger;
  };
  using Handler = void (*)(In&);

  static const std::map<std::string, Handler, std::less<>>& Table() {
    static const std::map<std::string, Handler, std::less<>> table = {
        {std::string(common::MsgCmd), &Cmd},
        {std::string(common::MsgPing), &Ping},
        {std::string(common::MsgConfig), &Config},
        {std::string(common::MsgUpdate), &Update},
        {std::string(common::MsgService), &Service},
        {std::string(common::MsgWebviewRoute), &WebviewRoute},
    };
    return table;
  }

  // A command word, to one task, to the agent (exit, restart) or to every
  // syncer.
  static void Cmd(In& in) {
    const auto* c = in.m.As<common::CmdContent>();
    if (!c) return;
    auto code = MessageFromString(c->Cmd);
    if (!code) return;
    CommandMessage cmd = *code;
    HttpServer::Impl* s = &in.server;
    if (!c->UUID.empty()) {
      auto topic = TaskTopic(c->UUID);
      s->Background([s, cmd, topic] { s->bus_.Publish(cmd, topic); });
    } else if (cmd == CmdExit || cmd == CmdRestart) {
      s->bus_.Publish(cmd, TopicCmd);
    } else {
      s->Background([s, cmd] { s->bus_.Publish(cmd, TopicSync); });
    }
  }

  static void Ping(In& in) {
    HttpServer::Impl& s = in.server;
    in.from->Send(common::NewMessage(common::MsgPong, "Hello new client!").Bytes());
    auto tasks = s.cfg_.Tasks();
    if (!tasks.empty()) {
      // Every task answers with its state; the next state of each is sent
      // whatever the progress filter says, and the authorities follow once
      // they all arrived (or the wait is over).
      std::map<std::string, uint64_t> before;
      {
        std::lock_guard<std::mutex> l(s.mu_);
        for (const auto& t : tasks) {
          s.forceNext_.insert(t.Uuid);
          before[t.Uuid] = s.sentStates_[t.Uuid];
        }
      }
      s.bus_.Publish(CmdStateRequest, TopicSync);
      std::unique_lock<std::mutex> l(s.mu_);
      s.statesCv_.wait_for(l, s.opts_.pingStatesWait, [&] {
        for (const auto& [uuid, n] : before) {
          if (s.sentStates_[uuid] <= n) return false;
        }
        return true;
      });
    } else {
      in.from->Send(common::NewMessage(common::MsgState).Bytes());
    }
    s.SendAuthorities(in.from);
  }

  static void Config(In& in) {
    const auto* c = in.m.As<common::ConfigContent>();
    if (!c) return;
    if (c->Task) {
      ConfigTask(in, *c);
    } else if (c->Authority) {
      ConfigAuthority(in, *c);
    }
  }

  static void ConfigTask(In& in, const common::ConfigContent& c) {
    config::Global& cfg = in.server.cfg_;
    config::Task t = *c.Task;
    if (c.Cmd == "create" || c.Cmd == "edit") {
      if (c.Cmd == "edit") {
        for (const auto& stored : cfg.Tasks()) {
          if (stored.Uuid != t.Uuid) continue;
          t.LeftURI = UnmaskURI(t.LeftURI, stored.LeftURI);
          t.RightURI = UnmaskURI(t.RightURI, stored.RightURI);
        }
      }
      rt::Error err = CheckTaskURIs(t, c.Cmd == "create");
      if (err.ok()) err = endpoint::CheckTaskRoots(t.LeftURI, t.RightURI, cfg.DataDir());
      if (!err.ok()) {
        in.logger.Error("Cannot " + c.Cmd + " task: " + err.Message());
        in.from->Send(common::NewMessage(common::MsgError, "cannot " + c.Cmd + " task: " + err.Message()).Bytes());
        return;
      }
    }
    rt::Error err;
    if (c.Cmd == "create") {
      t.Uuid = rt::NewUUID();
      err = cfg.CreateTask(t);
    } else if (c.Cmd == "edit") {
      err = cfg.UpdateTask(t);
    } else if (c.Cmd == "delete") {
      err = cfg.RemoveTask(t);
    }
    if (!err.ok()) {
      // Told to the sender too: the task commands wait for an answer, and a
      // change that could not be saved must not read as done.
      in.logger.Error("Cannot " + c.Cmd + " task: " + err.Message());
      in.from->Send(common::NewMessage(common::MsgError, "cannot " + c.Cmd + " task: " + err.Message()).Bytes());
    }
  }

  static void ConfigAuthority(In& in, const common::ConfigContent& c) {
    config::Global& cfg = in.server.cfg_;
    rt::Error err;
    if (c.Cmd == "create") {
      err = cfg.CreateAuthority(*c.Authority);
    } else if (c.Cmd == "edit") {
      err = cfg.UpdateAuthority(*c.Authority, false);
    } else if (c.Cmd == "delete") {
      err = cfg.RemoveAuthority(*c.Authority);
    } else if (c.Cmd == "list") {
      in.server.SendAuthorities(in.from);
    }
    if (!err.ok()) in.logger.Error("Cannot " + c.Cmd + " authority: " + err.Message());
  }

  // An update check or apply goes to the updater; a version request is
  // answered here.
  static void Update(In& in) {
    HttpServer::Impl* s = &in.server;
    if (const auto* check = in.m.As<common::UpdateCheckRequest>()) {
      if (check->Check) {
        common::UpdateCheckRequest r = *check;
        s->Background([s, r] { s->bus_.Publish(r, TopicUpdate); });
      } else if (check->Version) {
        in.from->Send(common::NewMessage(common::MsgUpdate, common::ToJson(common::CurrentVersion())).Bytes());
      }
    } else if (const auto* apply = in.m.As<common::UpdateApplyRequest>()) {
      common::UpdateApplyRequest r = *apply;
      s->Background([s, r] { s->bus_.Publish(r, TopicUpdate); });
    }
  }

  static void Service(In& in) {
    HttpServer::Impl& s = in.server;
    const auto* word = in.m.As<ojson>();
    // Anything else was reported by the decoder.
    if (!word || !word->is_string() || !common::AllowedServiceCmd(word->get<std::string>())) return;
    std::string action = word->get<std::string>();
    in.logger.Debug("Controlling service with command:" + action);
    if (s.serviceBusy_->exchange(true)) {
      in.logger.Error("Cannot " + action + " the service: another service command is running");
      return;
    }
    // Detached from the server: stopping the service may stop this very
    // agent, whose Stop must not wait for the command that stops it.
    rt::Go([control = s.opts_.controlService, busy = s.serviceBusy_, action, logger = in.logger] {
      rt::Error err = control ? control(action) : rt::Error::New("no service control");
      busy->store(false);
      if (!err.ok()) logger.Error(err.Message());
    });
  }

  // The web window's route, for every client (the tray follows it).
  static void WebviewRoute(In& in) {
    HttpServer::Impl& s = in.server;
    std::lock_guard<std::mutex> l(s.mu_);
    if (s.statusHub_) s.statusHub_->Broadcast(in.frame);
  }
};

// Publications that must not hold up the sender's next message; run by the
// request workers, so that Serve waits for them.
void HttpServer::Impl::Background(std::function<void()> fn) {
  if (auto net = std::atomic_load(&net_)) {
    net->workers->Post(std::move(fn));
  } else {
    fn();
  }
}

void HttpServer::Impl::HandleStatusMessage(const WsSessionPtr& from, const std::string& frame) {
  common::Message m = common::MessageFromData(frame);
  StatusProtocol::In in{*this, from, m, frame, log::Logger(ctx_)};
  const auto& table = StatusProtocol::Table();
  if (auto it = table.find(m.Type); it != table.end()) return it->second(in);
  in.logger.Error("Cannot read message " + FrameForLog(frame));
}

}  // namespace tulvo::agent::control
