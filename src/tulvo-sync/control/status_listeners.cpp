// The control server's bus listeners: task states and update news from the
// bus, and authority changes from the configuration, broadcast to the status
// clients (states through the progress filter, their secrets masked).
#include <mutex>

#include "rt/select.h"
#include "tulvo-sync/control/http_internal.h"
#include "tulvo-sync/control/redaction.h"

namespace tulvo::agent::control {

using ojson = nlohmann::ordered_json;

bool DropState(const std::optional<StateMark>& previous, const StateMark& next) {
  if (!previous) return false;
  constexpr int kProcessing = model::TaskStatusProcessing;
  if (previous->status != kProcessing || next.status != kProcessing) return false;
  if (!next.hasLast || !(next.progress > 0 && next.progress < 1)) return false;
  float before = previous->hasLast ? previous->progress : 0;
  if (!(before > 0)) return false;
  return next.progress - before <= 0.001f;
}

void HttpServer::Impl::ListenStatus(rt::Chan<StatusFeedMessage> ch, rt::Chan<bool> done) {
  for (;;) {
    std::optional<StatusFeedMessage> msg;
    bool stop = false;
    rt::Select sel;
    sel.Recv(ch, msg).Recv(done);
    int which = sel.Wait();
    if (which == 1) stop = true;
    if (which == 0 && !msg) stop = true;  // unsubscribed elsewhere
    if (stop) break;
    if (const auto* st = std::get_if<common::SyncState>(&*msg)) {
      OnState(*st);
    } else if (const auto* update = std::get_if<common::UpdateMessage>(&*msg)) {
      std::lock_guard<std::mutex> l(mu_);
      if (statusHub_) statusHub_->Broadcast(common::NewMessage(common::MsgUpdate, common::ToJson(*update)).Bytes());
    }
  }
  bus_.Unsubscribe(ch);
}

void HttpServer::Impl::OnState(const common::SyncState& s) {
  StateMark mark;
  mark.status = s.Status;
  mark.hasLast = s.LastProcessStatus.has_value();
  mark.progress = s.LastProcessStatus ? s.LastProcessStatus->Progress() : 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::optional<StateMark> previous;
    if (auto it = lastStates_.find(s.UUID); it != lastStates_.end()) previous = it->second;
    bool forced = forceNext_.erase(s.UUID) > 0;
    lastStates_[s.UUID] = mark;
    // Most states of a running patch are dropped: masked and serialised only
    // when sent (this listener is the only caller, so frames keep their order).
    if (!forced && DropState(previous, mark)) return;
  }
  common::SyncState shown = s;
  if (shown.Config) shown.Config = MaskTask(*shown.Config);
  std::string frame = common::NewMessage(common::MsgState, common::ToJson(shown)).Bytes();

  std::lock_guard<std::mutex> l(mu_);
  if (statusHub_) statusHub_->Broadcast(frame);
  ++sentStates_[s.UUID];
  statesCv_.notify_all();
}

void HttpServer::Impl::ListenAuthorities(rt::Chan<config::Notice> ch) {
  while (auto notice = ch.Recv()) {
    if (!std::holds_alternative<config::AuthChange>(*notice)) continue;
    std::string frame = AuthoritiesFrame();
    std::lock_guard<std::mutex> l(mu_);
    if (statusHub_) statusHub_->Broadcast(frame);
  }
}

std::string HttpServer::Impl::AuthoritiesFrame() {
  auto pub = cfg_.PublicAuthorities();
  ojson list = nullptr;
  if (!pub.empty()) {
    list = ojson::array();
    for (const auto& a : pub) list.push_back(config::ToJson(a));
  }
  return common::NewMessage(common::MsgAuthorities, list).Bytes();
}

void HttpServer::Impl::SendAuthorities(const WsSessionPtr& to) { to->Send(AuthoritiesFrame()); }

}  // namespace tulvo::agent::control
