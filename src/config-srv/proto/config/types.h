// The generated messages and service of the configuration service's schema
// under our own namespace (see idm/types.h for why).
#pragma once

#include "configsrv/config.grpc.pb.h"
#include "configsrv/config.pb.h"

namespace tulvo::configsrv {
using Change = ::dovra::config::service::Change;
using ChangeLog = ::dovra::config::service::ChangeLog;
using CreateRequest = ::dovra::config::service::CreateRequest;
using CreateResponse = ::dovra::config::service::CreateResponse;
using UpdateRequest = ::dovra::config::service::UpdateRequest;
using UpdateResponse = ::dovra::config::service::UpdateResponse;
using DeleteRequest = ::dovra::config::service::DeleteRequest;
using DeleteResponse = ::dovra::config::service::DeleteResponse;
using ReadRequest = ::dovra::config::service::ReadRequest;
using ReadResponse = ::dovra::config::service::ReadResponse;
using SearchRequest = ::dovra::config::service::SearchRequest;
using SearchResponse = ::dovra::config::service::SearchResponse;
using WatchRequest = ::dovra::config::service::WatchRequest;
using WatchResponse = ::dovra::config::service::WatchResponse;
using AuditLogRequest = ::dovra::config::service::AuditLogRequest;
using AuditLogResponse = ::dovra::config::service::AuditLogResponse;
using ChangeSetMessage = ::dovra::config::source::ChangeSet;
}  // namespace tulvo::configsrv
