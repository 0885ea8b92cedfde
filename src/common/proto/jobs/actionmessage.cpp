/*
 * Builds changed copies of an action message and keeps its chain of outputs. The singular With
 * functions replace a list by one element, while the plural ones add to what is already there.
 * Those taking a const message leave it untouched. WithError and WithIgnore go through
 * AppendOutput, the one function here that changes its argument.
 */
#include "common/proto/jobs/actionmessage.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "rt/time.h"

namespace tulvo::jobs {

namespace {

// The member pointer picks the list to replace. A null element leaves that list empty. Since only
// the copy is cleared, one may point into m itself.
template <class T>
ActionMessage withOne(const ActionMessage& m, google::protobuf::RepeatedPtrField<T>* (ActionMessage::*list)(), const T* one) {
  ActionMessage copy = m;
  auto* l = (copy.*list)();
  l->Clear();
  if (one) *l->Add() = *one;
  return copy;
}

// Existing elements stay in front and duplicates are not removed; an empty vector gives a plain
// copy.
template <class T>
ActionMessage withMore(const ActionMessage& m, google::protobuf::RepeatedPtrField<T>* (ActionMessage::*list)(),
                       const std::vector<T>& more) {
  ActionMessage copy = m;
  auto* l = (copy.*list)();
  for (const T& r : more) *l->Add() = r;
  return copy;
}

}  // namespace

void AppendOutput(ActionMessage& m, ActionOutput out) {
  // A time of 0 counts as unset, so a caller's own non-zero time is kept.
  if (out.time() == 0) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(rt::Now().time_since_epoch()).count();
    // Keeps the low 32 bits of the seconds, so 2147483648 is stored as -2147483648.
    out.set_time(static_cast<int32_t>(static_cast<uint32_t>(now)));
  }
  *m.add_outputchain() = std::move(out);
}

// The pointer refers into m, so it must not outlive the message or a change to its chain; null
// when there are no outputs.
const ActionOutput* GetLastOutput(const ActionMessage& m) {
  return m.outputchain().empty() ? nullptr : &m.outputchain(m.outputchain_size() - 1);
}

const google::protobuf::RepeatedPtrField<ActionOutput>& GetOutputs(const ActionMessage& m) { return m.outputchain(); }

ActionMessage WithNode(const ActionMessage& m, const ::tree::Node* n) { return withOne(m, &ActionMessage::mutable_nodes, n); }
ActionMessage WithUser(const ActionMessage& m, const ::idm::User* u) { return withOne(m, &ActionMessage::mutable_users, u); }
ActionMessage WithWorkspace(const ActionMessage& m, const ::idm::Workspace* w) {
  return withOne(m, &ActionMessage::mutable_workspaces, w);
}
ActionMessage WithRole(const ActionMessage& m, const ::idm::Role* r) { return withOne(m, &ActionMessage::mutable_roles, r); }
ActionMessage WithAcl(const ActionMessage& m, const ::idm::ACL* a) { return withOne(m, &ActionMessage::mutable_acls, a); }

ActionMessage WithNodes(const ActionMessage& m, const std::vector<::tree::Node>& nodes) {
  return withMore(m, &ActionMessage::mutable_nodes, nodes);
}
ActionMessage WithUsers(const ActionMessage& m, const std::vector<::idm::User>& users) {
  return withMore(m, &ActionMessage::mutable_users, users);
}
ActionMessage WithWorkspaces(const ActionMessage& m, const std::vector<::idm::Workspace>& workspaces) {
  return withMore(m, &ActionMessage::mutable_workspaces, workspaces);
}
ActionMessage WithRoles(const ActionMessage& m, const std::vector<::idm::Role>& roles) {
  return withMore(m, &ActionMessage::mutable_roles, roles);
}
ActionMessage WithAcls(const ActionMessage& m, const std::vector<::idm::ACL>& acls) {
  return withMore(m, &ActionMessage::mutable_acls, acls);
}

ActionMessage WithError(const ActionMessage& m, std::string_view errorText) {
  ActionMessage copy = m;
  // No time is set, so AppendOutput stamps the current one.
  ActionOutput out;
  out.set_errorstring(std::string(errorText));
  AppendOutput(copy, std::move(out));
  return copy;
}

ActionMessage WithIgnore(const ActionMessage& m) {
  ActionMessage copy = m;
  ActionOutput out;
  out.set_ignored(true);
  AppendOutput(copy, std::move(out));
  return copy;
}

}  // namespace tulvo::jobs
