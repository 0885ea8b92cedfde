/*
 * Implements the five identity clients as thin typed shells over runtime::Stub. A factory at the
 * end moves the service name and framework client into a concrete class and returns it as its
 * abstract interface. The methods then use one of three inherited helpers: Unary for a single
 * answer, ServerStream for a search, Bidi for a two-way stream. The classes add no fields of their
 * own, so a call depends on the stub, its arguments and the endpoint string written in the method.
 */
#include "common/proto/idm/clients.h"

namespace tulvo::idm {

namespace {

// The package's default service name is "idm".
struct base : runtime::Stub {
  // Fixes the third Stub argument in one place, so the clients inherit a constructor that needs
  // just the name and the framework client. With the name "" a CreateUser goes to "idm"; with
  // "dovra.grpc.user" it goes there.
  base(std::string name, rpc::ClientPtr client) : Stub(std::move(name), std::move(client), "idm") {}
};

// The interface is a public base, while base is private by the default for a class: Unary and the
// other helpers can be used in here but are not part of what callers get.
class roleServiceClient final : public RoleServiceClient, base {
 public:
  using base::base;
  // Default arguments follow the static type, so the {} for opts works through the interface,
  // which declares it, and not through this class.
  rt::Result<CreateRoleResponse> CreateRole(const rt::Context& ctx, const CreateRoleRequest& in, const CallOptions& opts) override {
    // The response type is spelled out because no argument carries it. The endpoint is a plain
    // string the compiler can't check: a wrong name still builds and shows up only at run time.
    return Unary<CreateRoleResponse>(ctx, "RoleService.CreateRole", in, opts);
  }
  rt::Result<DeleteRoleResponse> DeleteRole(const rt::Context& ctx, const DeleteRoleRequest& in, const CallOptions& opts) override {
    return Unary<DeleteRoleResponse>(ctx, "RoleService.DeleteRole", in, opts);
  }
  StreamResult<RoleService_SearchRoleClient> SearchRole(const rt::Context& ctx, const SearchRoleRequest& in,
                                                        const CallOptions& opts) override {
    // The template argument has to agree with the return type, where RoleService_SearchRoleClient
    // stands for a RecvStream of SearchRoleResponse.
    return ServerStream<SearchRoleResponse>(ctx, "RoleService.SearchRole", in, opts);
  }
  StreamResult<RoleService_StreamRoleClient> StreamRole(const rt::Context& ctx, const CallOptions& opts) override {
    // Both message types are named, request first, since there is no request argument at open to
    // take one from. The order has to match the BidiStream alias in the header.
    return Bidi<SearchRoleRequest, SearchRoleResponse>(ctx, "RoleService.StreamRole", opts);
  }
};

class userServiceClient final : public UserServiceClient, base {
 public:
  using base::base;
  rt::Result<CreateUserResponse> CreateUser(const rt::Context& ctx, const CreateUserRequest& in, const CallOptions& opts) override {
    return Unary<CreateUserResponse>(ctx, "UserService.CreateUser", in, opts);
  }
  rt::Result<DeleteUserResponse> DeleteUser(const rt::Context& ctx, const DeleteUserRequest& in, const CallOptions& opts) override {
    return Unary<DeleteUserResponse>(ctx, "UserService.DeleteUser", in, opts);
  }
  rt::Result<BindUserResponse> BindUser(const rt::Context& ctx, const BindUserRequest& in, const CallOptions& opts) override {
    return Unary<BindUserResponse>(ctx, "UserService.BindUser", in, opts);
  }
  // Takes the same SearchUserRequest as SearchUser, so one query can be either counted or
  // streamed. The count arrives as a single answer, with no stream to close.
  rt::Result<CountUserResponse> CountUser(const rt::Context& ctx, const SearchUserRequest& in, const CallOptions& opts) override {
    return Unary<CountUserResponse>(ctx, "UserService.CountUser", in, opts);
  }
  StreamResult<UserService_SearchUserClient> SearchUser(const rt::Context& ctx, const SearchUserRequest& in,
                                                        const CallOptions& opts) override {
    return ServerStream<SearchUserResponse>(ctx, "UserService.SearchUser", in, opts);
  }
  StreamResult<UserService_StreamUserClient> StreamUser(const rt::Context& ctx, const CallOptions& opts) override {
    return Bidi<SearchUserRequest, SearchUserResponse>(ctx, "UserService.StreamUser", opts);
  }
};

class workspaceServiceClient final : public WorkspaceServiceClient, base {
 public:
  using base::base;
  rt::Result<CreateWorkspaceResponse> CreateWorkspace(const rt::Context& ctx, const CreateWorkspaceRequest& in,
                                                      const CallOptions& opts) override {
    return Unary<CreateWorkspaceResponse>(ctx, "WorkspaceService.CreateWorkspace", in, opts);
  }
  rt::Result<DeleteWorkspaceResponse> DeleteWorkspace(const rt::Context& ctx, const DeleteWorkspaceRequest& in,
                                                      const CallOptions& opts) override {
    return Unary<DeleteWorkspaceResponse>(ctx, "WorkspaceService.DeleteWorkspace", in, opts);
  }
  // A successful result says that the stream was opened, not that the search is complete; the
  // caller still has to read it to its end.
  StreamResult<WorkspaceService_SearchWorkspaceClient> SearchWorkspace(const rt::Context& ctx, const SearchWorkspaceRequest& in,
                                                                       const CallOptions& opts) override {
    return ServerStream<SearchWorkspaceResponse>(ctx, "WorkspaceService.SearchWorkspace", in, opts);
  }
  StreamResult<WorkspaceService_StreamWorkspaceClient> StreamWorkspace(const rt::Context& ctx, const CallOptions& opts) override {
    return Bidi<SearchWorkspaceRequest, SearchWorkspaceResponse>(ctx, "WorkspaceService.StreamWorkspace", opts);
  }
};

class aclServiceClient final : public ACLServiceClient, base {
 public:
  using base::base;
  rt::Result<CreateACLResponse> CreateACL(const rt::Context& ctx, const CreateACLRequest& in, const CallOptions& opts) override {
    return Unary<CreateACLResponse>(ctx, "ACLService.CreateACL", in, opts);
  }
  rt::Result<ExpireACLResponse> ExpireACL(const rt::Context& ctx, const ExpireACLRequest& in, const CallOptions& opts) override {
    return Unary<ExpireACLResponse>(ctx, "ACLService.ExpireACL", in, opts);
  }
  rt::Result<DeleteACLResponse> DeleteACL(const rt::Context& ctx, const DeleteACLRequest& in, const CallOptions& opts) override {
    return Unary<DeleteACLResponse>(ctx, "ACLService.DeleteACL", in, opts);
  }
  StreamResult<ACLService_SearchACLClient> SearchACL(const rt::Context& ctx, const SearchACLRequest& in, const CallOptions& opts) override {
    return ServerStream<SearchACLResponse>(ctx, "ACLService.SearchACL", in, opts);
  }
  StreamResult<ACLService_StreamACLClient> StreamACL(const rt::Context& ctx, const CallOptions& opts) override {
    return Bidi<SearchACLRequest, SearchACLResponse>(ctx, "ACLService.StreamACL", opts);
  }
};

// The one client here without streams: even ListPolicyGroups gets its list in a single response.
class policyEngineServiceClient final : public PolicyEngineServiceClient, base {
 public:
  using base::base;
  // Request and response are named after the engine, not the method. A successful Result means the
  // question was answered; the verdict itself is allowed() in the response, so callers have to
  // check both.
  rt::Result<PolicyEngineResponse> IsAllowed(const rt::Context& ctx, const PolicyEngineRequest& in, const CallOptions& opts) override {
    return Unary<PolicyEngineResponse>(ctx, "PolicyEngineService.IsAllowed", in, opts);
  }
  rt::Result<StorePolicyGroupResponse> StorePolicyGroup(const rt::Context& ctx, const StorePolicyGroupRequest& in,
                                                        const CallOptions& opts) override {
    return Unary<StorePolicyGroupResponse>(ctx, "PolicyEngineService.StorePolicyGroup", in, opts);
  }
  rt::Result<ListPolicyGroupsResponse> ListPolicyGroups(const rt::Context& ctx, const ListPolicyGroupsRequest& in,
                                                        const CallOptions& opts) override {
    return Unary<ListPolicyGroupsResponse>(ctx, "PolicyEngineService.ListPolicyGroups", in, opts);
  }
  rt::Result<DeletePolicyGroupResponse> DeletePolicyGroup(const rt::Context& ctx, const DeletePolicyGroupRequest& in,
                                                          const CallOptions& opts) override {
    return Unary<DeletePolicyGroupResponse>(ctx, "PolicyEngineService.DeletePolicyGroup", in, opts);
  }
};

}  // namespace

// The concrete class sits in the unnamed namespace, so code elsewhere gets one through this
// function and sees it as the interface. Both parameters are taken by value and moved on into the
// stub.
std::shared_ptr<RoleServiceClient> NewRoleServiceClient(std::string serviceName, rpc::ClientPtr c) {
  return std::make_shared<roleServiceClient>(std::move(serviceName), std::move(c));
}
std::shared_ptr<UserServiceClient> NewUserServiceClient(std::string serviceName, rpc::ClientPtr c) {
  return std::make_shared<userServiceClient>(std::move(serviceName), std::move(c));
}
std::shared_ptr<WorkspaceServiceClient> NewWorkspaceServiceClient(std::string serviceName, rpc::ClientPtr c) {
  return std::make_shared<workspaceServiceClient>(std::move(serviceName), std::move(c));
}
std::shared_ptr<ACLServiceClient> NewACLServiceClient(std::string serviceName, rpc::ClientPtr c) {
  return std::make_shared<aclServiceClient>(std::move(serviceName), std::move(c));
}
// A null c, the default in the header, is handed on as it is; choosing a framework client is left
// to the stub.
std::shared_ptr<PolicyEngineServiceClient> NewPolicyEngineServiceClient(std::string serviceName, rpc::ClientPtr c) {
  return std::make_shared<policyEngineServiceClient>(std::move(serviceName), std::move(c));
}

}  // namespace tulvo::idm
