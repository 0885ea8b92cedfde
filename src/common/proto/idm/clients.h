// Clients of the identity services over the RPC framework. Each keeps only
// its framework client and service name, so one may be shared by tasks; a
// stream belongs to one task. Callers pass the name the server registers the
// service under ("dovra.grpc.user"); an empty name calls "idm", and no
// framework client makes a new one with its default options. Every error of
// the framework, the end of a stream (rt::ErrEOF()) included, is returned
// unchanged.
//
// A search (SearchRole, SearchUser, ...) opens its stream with an empty
// request and sends the caller's request as the first and only message; the
// answer is one record per response until rt::ErrEOF(). A Stream method
// opens a two-way stream and sends nothing: the caller sends searches and
// reads responses.
#pragma once

#include <memory>
#include <string>

#include "common/micro/rpc/client.h"
#include "common/proto/idm/types.h"
#include "common/proto/runtime/stub.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::idm {

using CallOptions = runtime::CallOptions;
template <class S>
using StreamResult = runtime::StreamResult<S>;

using RoleService_SearchRoleClient = runtime::RecvStream<SearchRoleResponse>;
using RoleService_StreamRoleClient = runtime::BidiStream<SearchRoleRequest, SearchRoleResponse>;
using UserService_SearchUserClient = runtime::RecvStream<SearchUserResponse>;
using UserService_StreamUserClient = runtime::BidiStream<SearchUserRequest, SearchUserResponse>;
using WorkspaceService_SearchWorkspaceClient = runtime::RecvStream<SearchWorkspaceResponse>;
using WorkspaceService_StreamWorkspaceClient = runtime::BidiStream<SearchWorkspaceRequest, SearchWorkspaceResponse>;
using ACLService_SearchACLClient = runtime::RecvStream<SearchACLResponse>;
using ACLService_StreamACLClient = runtime::BidiStream<SearchACLRequest, SearchACLResponse>;

class RoleServiceClient {
 public:
  virtual ~RoleServiceClient() = default;
  virtual rt::Result<CreateRoleResponse> CreateRole(const rt::Context& ctx, const CreateRoleRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<DeleteRoleResponse> DeleteRole(const rt::Context& ctx, const DeleteRoleRequest& in, const CallOptions& opts = {}) = 0;
  virtual StreamResult<RoleService_SearchRoleClient> SearchRole(const rt::Context& ctx, const SearchRoleRequest& in,
                                                                const CallOptions& opts = {}) = 0;
  virtual StreamResult<RoleService_StreamRoleClient> StreamRole(const rt::Context& ctx, const CallOptions& opts = {}) = 0;
};

class UserServiceClient {
 public:
  virtual ~UserServiceClient() = default;
  virtual rt::Result<CreateUserResponse> CreateUser(const rt::Context& ctx, const CreateUserRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<DeleteUserResponse> DeleteUser(const rt::Context& ctx, const DeleteUserRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<BindUserResponse> BindUser(const rt::Context& ctx, const BindUserRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<CountUserResponse> CountUser(const rt::Context& ctx, const SearchUserRequest& in, const CallOptions& opts = {}) = 0;
  virtual StreamResult<UserService_SearchUserClient> SearchUser(const rt::Context& ctx, const SearchUserRequest& in,
                                                                const CallOptions& opts = {}) = 0;
  virtual StreamResult<UserService_StreamUserClient> StreamUser(const rt::Context& ctx, const CallOptions& opts = {}) = 0;
};

class WorkspaceServiceClient {
 public:
  virtual ~WorkspaceServiceClient() = default;
  virtual rt::Result<CreateWorkspaceResponse> CreateWorkspace(const rt::Context& ctx, const CreateWorkspaceRequest& in,
                                                              const CallOptions& opts = {}) = 0;
  virtual rt::Result<DeleteWorkspaceResponse> DeleteWorkspace(const rt::Context& ctx, const DeleteWorkspaceRequest& in,
                                                              const CallOptions& opts = {}) = 0;
  virtual StreamResult<WorkspaceService_SearchWorkspaceClient> SearchWorkspace(const rt::Context& ctx, const SearchWorkspaceRequest& in,
                                                                               const CallOptions& opts = {}) = 0;
  virtual StreamResult<WorkspaceService_StreamWorkspaceClient> StreamWorkspace(const rt::Context& ctx, const CallOptions& opts = {}) = 0;
};

class ACLServiceClient {
 public:
  virtual ~ACLServiceClient() = default;
  virtual rt::Result<CreateACLResponse> CreateACL(const rt::Context& ctx, const CreateACLRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<ExpireACLResponse> ExpireACL(const rt::Context& ctx, const ExpireACLRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<DeleteACLResponse> DeleteACL(const rt::Context& ctx, const DeleteACLRequest& in, const CallOptions& opts = {}) = 0;
  virtual StreamResult<ACLService_SearchACLClient> SearchACL(const rt::Context& ctx, const SearchACLRequest& in,
                                                             const CallOptions& opts = {}) = 0;
  virtual StreamResult<ACLService_StreamACLClient> StreamACL(const rt::Context& ctx, const CallOptions& opts = {}) = 0;
};

class PolicyEngineServiceClient {
 public:
  virtual ~PolicyEngineServiceClient() = default;
  virtual rt::Result<PolicyEngineResponse> IsAllowed(const rt::Context& ctx, const PolicyEngineRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<StorePolicyGroupResponse> StorePolicyGroup(const rt::Context& ctx, const StorePolicyGroupRequest& in,
                                                                const CallOptions& opts = {}) = 0;
  virtual rt::Result<ListPolicyGroupsResponse> ListPolicyGroups(const rt::Context& ctx, const ListPolicyGroupsRequest& in,
                                                                const CallOptions& opts = {}) = 0;
  virtual rt::Result<DeletePolicyGroupResponse> DeletePolicyGroup(const rt::Context& ctx, const DeletePolicyGroupRequest& in,
                                                                  const CallOptions& opts = {}) = 0;
};

std::shared_ptr<RoleServiceClient> NewRoleServiceClient(std::string serviceName, rpc::ClientPtr c = nullptr);
std::shared_ptr<UserServiceClient> NewUserServiceClient(std::string serviceName, rpc::ClientPtr c = nullptr);
std::shared_ptr<WorkspaceServiceClient> NewWorkspaceServiceClient(std::string serviceName, rpc::ClientPtr c = nullptr);
std::shared_ptr<ACLServiceClient> NewACLServiceClient(std::string serviceName, rpc::ClientPtr c = nullptr);
std::shared_ptr<PolicyEngineServiceClient> NewPolicyEngineServiceClient(std::string serviceName, rpc::ClientPtr c = nullptr);

}  // namespace tulvo::idm
