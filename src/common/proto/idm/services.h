// The generated gRPC services of "idm.proto" under our own namespace (see
// types.h for why); servers, test servers included, derive from these.
#pragma once

#include "common/proto/idm/types.h"
#include "idm/idm.grpc.pb.h"

namespace tulvo::idm {
using RoleService = ::idm::RoleService;
using UserService = ::idm::UserService;
using WorkspaceService = ::idm::WorkspaceService;
using ACLService = ::idm::ACLService;
using UserMetaService = ::idm::UserMetaService;
using PolicyEngineService = ::idm::PolicyEngineService;
}  // namespace tulvo::idm
