// The output chain of an action message and the copies the selectors and
// filters hand to each action. A copy owns its lists: changing one never
// changes the message it was made from.
#pragma once

#include <string_view>
#include <vector>

#include "common/proto/jobs/types.h"

namespace tulvo::jobs {

// Appends out to m's chain, first stamping out's Time with the current Unix
// second (truncated to 32 bits) when it is 0.
void AppendOutput(ActionMessage& m, ActionOutput out);
// The chain's last output; null when the chain is empty.
const ActionOutput* GetLastOutput(const ActionMessage& m);
// The chain, oldest first.
const google::protobuf::RepeatedPtrField<ActionOutput>& GetOutputs(const ActionMessage& m);

// Copies whose list of one kind is exactly the given record (empty for
// none); every other field as in m.
ActionMessage WithNode(const ActionMessage& m, const ::tree::Node* n);
ActionMessage WithUser(const ActionMessage& m, const ::idm::User* u);
ActionMessage WithWorkspace(const ActionMessage& m, const ::idm::Workspace* w);
ActionMessage WithRole(const ActionMessage& m, const ::idm::Role* r);
ActionMessage WithAcl(const ActionMessage& m, const ::idm::ACL* a);
// Copies with the given records appended to m's list of their kind.
ActionMessage WithNodes(const ActionMessage& m, const std::vector<::tree::Node>& nodes);
ActionMessage WithUsers(const ActionMessage& m, const std::vector<::idm::User>& users);
ActionMessage WithWorkspaces(const ActionMessage& m, const std::vector<::idm::Workspace>& workspaces);
ActionMessage WithRoles(const ActionMessage& m, const std::vector<::idm::Role>& roles);
ActionMessage WithAcls(const ActionMessage& m, const std::vector<::idm::ACL>& acls);
// Copies whose chain ends with a new, stamped output: one holding the
// error's text, or one marked Ignored (neither a success).
ActionMessage WithError(const ActionMessage& m, std::string_view errorText);
ActionMessage WithIgnore(const ActionMessage& m);

}  // namespace tulvo::jobs
