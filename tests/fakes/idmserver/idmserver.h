// An identity server for tests: the role, user, workspace, ACL and policy
// services on gRPC at 127.0.0.1 (a free port), over in-memory lists of
// records, recording what every call received (grpcserver.h). Searches
// answer one record per response, every stored record whatever the query
// (matching is the caller's business); a two-way stream answers each search
// it reads so. Users() can be given a count of generated users, for streams
// too long to store.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/proto/idm/services.h"
#include "tests/fakes/grpcserver/grpcserver.h"

namespace tulvo::fakes {

// One object implements all five services, so they share one log and one lock. gRPC may run the
// methods on several threads at once, which is why the record lists are touched only under mu_.
// Roles and users are stored; workspaces, ACLs and policy groups are merely echoed back or
// answered with fixed results.
class IdmServer final : public ::idm::RoleService::Service,
                        public ::idm::UserService::Service,
                        public ::idm::WorkspaceService::Service,
                        public ::idm::ACLService::Service,
                        public ::idm::PolicyEngineService::Service {
 public:
  // The server must stop before the members go: server_ is declared first and so destroyed last,
  // when the log, the mutex and the lists that running calls use would already be gone.
  ~IdmServer() override { Shutdown(); }

  bool Start(int port = 0) {
    // Each base brings its own grpc::Service, so the casts say which one is meant; a plain this
    // would be ambiguous.
    return server_.Start({static_cast<::idm::RoleService::Service*>(this), static_cast<::idm::UserService::Service*>(this),
                          static_cast<::idm::WorkspaceService::Service*>(this), static_cast<::idm::ACLService::Service*>(this),
                          static_cast<::idm::PolicyEngineService::Service*>(this)},
                         port);
  }
  // May be called before the destructor does so again: the second call finds no server and
  // returns.
  void Shutdown() { server_.Shutdown(); }
  const GrpcTestServer& Server() const { return server_; }
  CallLog& Log() { return log_; }

  void AddRole(const ::idm::Role& r) {
    std::lock_guard lk(mu_);
    roles_.push_back(r);
  }
  void AddUser(const ::idm::User& u) {
    std::lock_guard lk(mu_);
    users_.push_back(u);
  }
  // SearchUser answers n users made from this one (Uuid "u-<i>") instead of
  // the stored ones, without recording the requests.
  void GenerateUsers(int n, const ::idm::User& like) {
    // Both values change under one lock, so a search never pairs a new count with an old model
    // user. A count of 0 brings the stored users back.
    std::lock_guard lk(mu_);
    generated_ = n;
    like_ = like;
  }

  // ---- roles ----
  grpc::Status CreateRole(grpc::ServerContext* ctx, const ::idm::CreateRoleRequest* in, ::idm::CreateRoleResponse* out) override {
    log_.Record("/idm.RoleService/CreateRole", ctx, in);
    // AddRole locks mu_ itself, so the lock must not be held here; std::mutex is not recursive.
    // Nothing checks for duplicates: creating the same role twice stores two records.
    AddRole(in->role());
    *out->mutable_role() = in->role();
    return grpc::Status::OK;
  }
  grpc::Status DeleteRole(grpc::ServerContext* ctx, const ::idm::DeleteRoleRequest* in, ::idm::DeleteRoleResponse* out) override {
    log_.Record("/idm.RoleService/DeleteRole", ctx, in);
    std::lock_guard lk(mu_);
    // Whatever the query asks, every role goes, and the count is taken under the same lock as the
    // clearing. With three roles stored the answer is 3, and a second delete answers 0.
    out->set_rowsdeleted(static_cast<int64_t>(roles_.size()));
    roles_.clear();
    return grpc::Status::OK;
  }
  grpc::Status SearchRole(grpc::ServerContext* ctx, const ::idm::SearchRoleRequest* in,
                          grpc::ServerWriter<::idm::SearchRoleResponse>* w) override {
    log_.Record("/idm.RoleService/SearchRole", ctx, in);
    // Loops over a copy, so mu_ is not held while Write waits for a slow client, and roles added
    // meanwhile do not disturb the loop.
    for (const auto& r : snapshot(roles_)) {
      ::idm::SearchRoleResponse rsp;
      *rsp.mutable_role() = r;
      // Write returns false once the stream is broken, for instance when the client has cancelled,
      // so there is no point in going on.
      if (!w->Write(rsp)) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }
  grpc::Status StreamRole(grpc::ServerContext* ctx,
                          grpc::ServerReaderWriter<::idm::SearchRoleResponse, ::idm::SearchRoleRequest>* s) override {
    return answerEach("/idm.RoleService/StreamRole", ctx, s, roles_, [](::idm::SearchRoleResponse& rsp) { return rsp.mutable_role(); });
  }

  // ---- users ----
  grpc::Status CreateUser(grpc::ServerContext* ctx, const ::idm::CreateUserRequest* in, ::idm::CreateUserResponse* out) override {
    log_.Record("/idm.UserService/CreateUser", ctx, in);
    AddUser(in->user());
    *out->mutable_user() = in->user();
    return grpc::Status::OK;
  }
  grpc::Status DeleteUser(grpc::ServerContext* ctx, const ::idm::DeleteUserRequest* in, ::idm::DeleteUserResponse* out) override {
    log_.Record("/idm.UserService/DeleteUser", ctx, in);
    std::lock_guard lk(mu_);
    out->set_rowsdeleted(static_cast<int64_t>(users_.size()));
    users_.clear();
    return grpc::Status::OK;
  }
  grpc::Status BindUser(grpc::ServerContext* ctx, const ::idm::BindUserRequest* in, ::idm::BindUserResponse* out) override {
    log_.Record("/idm.UserService/BindUser", ctx, in);
    for (const auto& u : snapshot(users_)) {
      // Both fields must match exactly, and the first match in the order of adding wins. An
      // unknown login and a wrong password both end in the same NOT_FOUND.
      if (u.login() == in->username() && u.password() == in->password()) {
        *out->mutable_user() = u;
        return grpc::Status::OK;
      }
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such user");
  }
  grpc::Status CountUser(grpc::ServerContext* ctx, const ::idm::SearchUserRequest* in, ::idm::CountUserResponse* out) override {
    log_.Record("/idm.UserService/CountUser", ctx, in);
    // Counts the stored users only: after GenerateUsers(1000, u) with none stored, this still
    // answers 0.
    out->set_count(static_cast<int32_t>(snapshot(users_).size()));
    return grpc::Status::OK;
  }
  grpc::Status SearchUser(grpc::ServerContext* ctx, const ::idm::SearchUserRequest* in,
                          grpc::ServerWriter<::idm::SearchUserResponse>* w) override {
    // The count and the model user are copied out together, so the long loop below runs without
    // the lock and a later GenerateUsers does not affect a search in progress.
    int generated;
    ::idm::SearchUserResponse rsp;
    {
      std::lock_guard lk(mu_);
      generated = generated_;
      *rsp.mutable_user() = like_;
    }
    if (generated > 0) {
      for (int i = 0; i < generated; ++i) {
        // One response is reused and only the Uuid changes: a count of 3 sends "u-0", "u-1" and
        // "u-2", alike in all other fields.
        rsp.mutable_user()->set_uuid("u-" + std::to_string(i));
        if (!w->Write(rsp)) return grpc::Status::CANCELLED;
      }
      return grpc::Status::OK;
    }
    // Reached for stored users only, which keeps the generated streams out of the log.
    log_.Record("/idm.UserService/SearchUser", ctx, in);
    for (const auto& u : snapshot(users_)) {
      *rsp.mutable_user() = u;
      if (!w->Write(rsp)) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }
  grpc::Status StreamUser(grpc::ServerContext* ctx,
                          grpc::ServerReaderWriter<::idm::SearchUserResponse, ::idm::SearchUserRequest>* s) override {
    // Works on the stored users even when generated ones are set.
    return answerEach("/idm.UserService/StreamUser", ctx, s, users_, [](::idm::SearchUserResponse& rsp) { return rsp.mutable_user(); });
  }

  // ---- workspaces ----
  grpc::Status CreateWorkspace(grpc::ServerContext* ctx, const ::idm::CreateWorkspaceRequest* in,
                               ::idm::CreateWorkspaceResponse* out) override {
    log_.Record("/idm.WorkspaceService/CreateWorkspace", ctx, in);
    *out->mutable_workspace() = in->workspace();
    return grpc::Status::OK;
  }
  grpc::Status DeleteWorkspace(grpc::ServerContext* ctx, const ::idm::DeleteWorkspaceRequest* in,
                               ::idm::DeleteWorkspaceResponse* out) override {
    log_.Record("/idm.WorkspaceService/DeleteWorkspace", ctx, in);
    // Zero because created workspaces are not kept; a search likewise ends with OK and no records.
    out->set_rowsdeleted(0);
    return grpc::Status::OK;
  }
  grpc::Status SearchWorkspace(grpc::ServerContext* ctx, const ::idm::SearchWorkspaceRequest* in,
                               grpc::ServerWriter<::idm::SearchWorkspaceResponse>*) override {
    log_.Record("/idm.WorkspaceService/SearchWorkspace", ctx, in);
    return grpc::Status::OK;
  }

  // ---- ACLs ----
  grpc::Status CreateACL(grpc::ServerContext* ctx, const ::idm::CreateACLRequest* in, ::idm::CreateACLResponse* out) override {
    log_.Record("/idm.ACLService/CreateACL", ctx, in);
    *out->mutable_acl() = in->acl();
    return grpc::Status::OK;
  }
  grpc::Status ExpireACL(grpc::ServerContext* ctx, const ::idm::ExpireACLRequest* in, ::idm::ExpireACLResponse* out) override {
    log_.Record("/idm.ACLService/ExpireACL", ctx, in);
    // A fixed answer: one row is reported whatever the request names.
    out->set_rows(1);
    return grpc::Status::OK;
  }
  grpc::Status SearchACL(grpc::ServerContext* ctx, const ::idm::SearchACLRequest* in,
                         grpc::ServerWriter<::idm::SearchACLResponse>*) override {
    log_.Record("/idm.ACLService/SearchACL", ctx, in);
    return grpc::Status::OK;
  }

  // ---- policies ----
  grpc::Status IsAllowed(grpc::ServerContext* ctx, const ::idm::PolicyEngineRequest* in, ::idm::PolicyEngineResponse* out) override {
    log_.Record("/idm.PolicyEngineService/IsAllowed", ctx, in);
    // The decision rests on the action alone: "read" is allowed, while "write" or an empty action
    // gives allowed false and defaultdeny true. Stored policy groups play no part.
    out->set_allowed(in->action() == "read");
    out->set_defaultdeny(!out->allowed());
    return grpc::Status::OK;
  }
  grpc::Status StorePolicyGroup(grpc::ServerContext* ctx, const ::idm::StorePolicyGroupRequest* in,
                                ::idm::StorePolicyGroupResponse* out) override {
    log_.Record("/idm.PolicyEngineService/StorePolicyGroup", ctx, in);
    *out->mutable_policygroup() = in->policygroup();
    return grpc::Status::OK;
  }

 private:
  // A two-way search stream: every record of `list` for each request read.
  template <class Req, class Rsp, class T, class Slot>
  grpc::Status answerEach(const char* method, grpc::ServerContext* ctx, grpc::ServerReaderWriter<Rsp, Req>* s,
                          const std::vector<T>& list, Slot slot) {
    // The whole stream is one log entry, recorded without a request; each message read is then
    // added to it by this index. With two stored records and three requests, the log holds one
    // call with three requests and the client gets six responses.
    size_t i = log_.Record(method, ctx, nullptr);
    Req req;
    // Read turns false when the client has finished sending or the stream is broken, which ends
    // the call with OK.
    while (s->Read(&req)) {
      log_.Add(i, req);
      // The list comes in by reference and is copied anew for each request, so a record added
      // between two requests shows up in the second answer. An empty list gives no response at all
      // to a request.
      for (const auto& r : snapshot(list)) {
        Rsp rsp;
        *slot(rsp) = r;
        if (!s->Write(rsp)) return grpc::Status::CANCELLED;
      }
    }
    return grpc::Status::OK;
  }

  template <class T>
  std::vector<T> snapshot(const std::vector<T>& v) {
    // The copy is made before the lock is released. The caller must not hold mu_, or this would
    // deadlock.
    std::lock_guard lk(mu_);
    return v;
  }

  GrpcTestServer server_;
  CallLog log_;
  // Guards the two lists, generated_ and like_. The log has a lock of its own and is used without
  // this one.
  std::mutex mu_;
  std::vector<::idm::Role> roles_;
  std::vector<::idm::User> users_;
  // Above zero it switches SearchUser from the stored users to generated ones.
  int generated_ = 0;
  ::idm::User like_;
};

}  // namespace tulvo::fakes
