// The generated messages and enums of "idm.proto" under our own namespace:
// inside tulvo:: a bare `idm::User` names tulvo::idm::User, so these aliases
// make both spellings mean the generated class (as tree/types.h does).
#pragma once

#include "idm/idm.pb.h"

namespace tulvo::idm {
using CreateRoleRequest = ::idm::CreateRoleRequest;
using CreateRoleResponse = ::idm::CreateRoleResponse;
using DeleteRoleRequest = ::idm::DeleteRoleRequest;
using DeleteRoleResponse = ::idm::DeleteRoleResponse;
using SearchRoleRequest = ::idm::SearchRoleRequest;
using SearchRoleResponse = ::idm::SearchRoleResponse;
using Role = ::idm::Role;
using RoleSingleQuery = ::idm::RoleSingleQuery;
using CreateUserRequest = ::idm::CreateUserRequest;
using CreateUserResponse = ::idm::CreateUserResponse;
using BindUserRequest = ::idm::BindUserRequest;
using BindUserResponse = ::idm::BindUserResponse;
using DeleteUserRequest = ::idm::DeleteUserRequest;
using DeleteUserResponse = ::idm::DeleteUserResponse;
using SearchUserRequest = ::idm::SearchUserRequest;
using SearchUserResponse = ::idm::SearchUserResponse;
using CountUserResponse = ::idm::CountUserResponse;
using User = ::idm::User;
using UserSingleQuery = ::idm::UserSingleQuery;
using CreateWorkspaceRequest = ::idm::CreateWorkspaceRequest;
using CreateWorkspaceResponse = ::idm::CreateWorkspaceResponse;
using DeleteWorkspaceRequest = ::idm::DeleteWorkspaceRequest;
using DeleteWorkspaceResponse = ::idm::DeleteWorkspaceResponse;
using SearchWorkspaceRequest = ::idm::SearchWorkspaceRequest;
using SearchWorkspaceResponse = ::idm::SearchWorkspaceResponse;
using Workspace = ::idm::Workspace;
using WorkspaceSingleQuery = ::idm::WorkspaceSingleQuery;
using CreateACLRequest = ::idm::CreateACLRequest;
using CreateACLResponse = ::idm::CreateACLResponse;
using ExpireACLRequest = ::idm::ExpireACLRequest;
using ExpireACLResponse = ::idm::ExpireACLResponse;
using DeleteACLRequest = ::idm::DeleteACLRequest;
using DeleteACLResponse = ::idm::DeleteACLResponse;
using SearchACLRequest = ::idm::SearchACLRequest;
using SearchACLResponse = ::idm::SearchACLResponse;
using ACLAction = ::idm::ACLAction;
using ACL = ::idm::ACL;
using ACLSingleQuery = ::idm::ACLSingleQuery;
using UserMeta = ::idm::UserMeta;
using UserMetaNamespace = ::idm::UserMetaNamespace;
using UpdateUserMetaRequest = ::idm::UpdateUserMetaRequest;
using UpdateUserMetaResponse = ::idm::UpdateUserMetaResponse;
using SearchUserMetaRequest = ::idm::SearchUserMetaRequest;
using SearchUserMetaResponse = ::idm::SearchUserMetaResponse;
using UpdateUserMetaNamespaceRequest = ::idm::UpdateUserMetaNamespaceRequest;
using UpdateUserMetaNamespaceResponse = ::idm::UpdateUserMetaNamespaceResponse;
using ListUserMetaNamespaceRequest = ::idm::ListUserMetaNamespaceRequest;
using ListUserMetaNamespaceResponse = ::idm::ListUserMetaNamespaceResponse;
using ChangeEvent = ::idm::ChangeEvent;
using PolicyEngineRequest = ::idm::PolicyEngineRequest;
using PolicyEngineResponse = ::idm::PolicyEngineResponse;
using PolicyCondition = ::idm::PolicyCondition;
using Policy = ::idm::Policy;
using PolicyGroup = ::idm::PolicyGroup;
using StorePolicyGroupRequest = ::idm::StorePolicyGroupRequest;
using StorePolicyGroupResponse = ::idm::StorePolicyGroupResponse;
using DeletePolicyGroupRequest = ::idm::DeletePolicyGroupRequest;
using DeletePolicyGroupResponse = ::idm::DeletePolicyGroupResponse;
using ListPolicyGroupsRequest = ::idm::ListPolicyGroupsRequest;
using ListPolicyGroupsResponse = ::idm::ListPolicyGroupsResponse;

using NodeType = ::idm::NodeType;
using WorkspaceScope = ::idm::WorkspaceScope;
using ChangeEventType = ::idm::ChangeEventType;
using PolicyEffect = ::idm::PolicyEffect;
using PolicyResourceGroup = ::idm::PolicyResourceGroup;
using UpdateUserMetaRequest_UserMetaOp = ::idm::UpdateUserMetaRequest_UserMetaOp;
using UpdateUserMetaNamespaceRequest_UserMetaNsOp = ::idm::UpdateUserMetaNamespaceRequest_UserMetaNsOp;
}  // namespace tulvo::idm
