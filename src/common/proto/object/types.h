// The generated messages, enums and services of "object.proto" under our own
// namespace (see idm/types.h for why).
#pragma once

#include "object/object.grpc.pb.h"
#include "object/object.pb.h"

namespace tulvo::object {
using StorageType = ::object::StorageType;
using EncryptionMode = ::object::EncryptionMode;
using CleanResourcesRequest = ::object::CleanResourcesRequest;
using CleanResourcesResponse = ::object::CleanResourcesResponse;
using DataSource = ::object::DataSource;
using DataSourceEvent = ::object::DataSourceEvent;
using DataSourceEvent_DSEventType = ::object::DataSourceEvent_DSEventType;
using ObjectServiceConfig = ::object::ObjectServiceConfig;
using GetObjectServiceConfigRequest = ::object::GetObjectServiceConfigRequest;
using GetObjectServiceConfigResponse = ::object::GetObjectServiceConfigResponse;
using StorageStatsRequest = ::object::StorageStatsRequest;
using StorageStatsResponse = ::object::StorageStatsResponse;
using GetDataSourceConfigRequest = ::object::GetDataSourceConfigRequest;
using GetDataSourceConfigResponse = ::object::GetDataSourceConfigResponse;
using ObjectsEndpoint = ::object::ObjectsEndpoint;
using DataSourceEndpoint = ::object::DataSourceEndpoint;
using ResourceCleanerEndpoint = ::object::ResourceCleanerEndpoint;
}  // namespace tulvo::object
