// The generated messages of "tree.proto" under our own namespace.
//
// protoc puts them in the global namespace ::tree, while our code lives in
// tulvo::tree; inside namespace tulvo a bare `tree::Node` would name
// tulvo::tree::Node. These aliases make both spellings mean the generated
// class, so code in tulvo:: simply writes tree::Node.
#pragma once

#include "tree/tree.pb.h"

namespace tulvo::tree {
using ReadNodeRequest = ::tree::ReadNodeRequest;
using ReadNodeResponse = ::tree::ReadNodeResponse;
using ListNodesRequest = ::tree::ListNodesRequest;
using ListNodesResponse = ::tree::ListNodesResponse;
using WrappingStreamerResponse = ::tree::WrappingStreamerResponse;
using CreateNodeRequest = ::tree::CreateNodeRequest;
using CreateNodeResponse = ::tree::CreateNodeResponse;
using UpdateNodeRequest = ::tree::UpdateNodeRequest;
using UpdateNodeResponse = ::tree::UpdateNodeResponse;
using DeleteNodeRequest = ::tree::DeleteNodeRequest;
using DeleteNodeResponse = ::tree::DeleteNodeResponse;
using IndexationSession = ::tree::IndexationSession;
using IndexationOperation = ::tree::IndexationOperation;
using OpenSessionRequest = ::tree::OpenSessionRequest;
using OpenSessionResponse = ::tree::OpenSessionResponse;
using FlushSessionRequest = ::tree::FlushSessionRequest;
using FlushSessionResponse = ::tree::FlushSessionResponse;
using CloseSessionRequest = ::tree::CloseSessionRequest;
using CloseSessionResponse = ::tree::CloseSessionResponse;
using WatchNodeRequest = ::tree::WatchNodeRequest;
using WatchNodeResponse = ::tree::WatchNodeResponse;
using SearchRequest = ::tree::SearchRequest;
using SearchResponse = ::tree::SearchResponse;
using CreateVersionRequest = ::tree::CreateVersionRequest;
using CreateVersionResponse = ::tree::CreateVersionResponse;
using ListVersionsRequest = ::tree::ListVersionsRequest;
using ListVersionsResponse = ::tree::ListVersionsResponse;
using HeadVersionRequest = ::tree::HeadVersionRequest;
using HeadVersionResponse = ::tree::HeadVersionResponse;
using StoreVersionRequest = ::tree::StoreVersionRequest;
using StoreVersionResponse = ::tree::StoreVersionResponse;
using PruneVersionsRequest = ::tree::PruneVersionsRequest;
using PruneVersionsResponse = ::tree::PruneVersionsResponse;
using VersioningPolicy = ::tree::VersioningPolicy;
using VersioningKeepPeriod = ::tree::VersioningKeepPeriod;
using Node = ::tree::Node;
using WorkspaceRelativePath = ::tree::WorkspaceRelativePath;
using ChangeLog = ::tree::ChangeLog;
using Query = ::tree::Query;
using GeoQuery = ::tree::GeoQuery;
using GeoPoint = ::tree::GeoPoint;
using StreamChangesRequest = ::tree::StreamChangesRequest;
using NodeChangeEvent = ::tree::NodeChangeEvent;
using IndexEvent = ::tree::IndexEvent;
using GetEncryptionKeyRequest = ::tree::GetEncryptionKeyRequest;
using GetEncryptionKeyResponse = ::tree::GetEncryptionKeyResponse;
using SyncChange = ::tree::SyncChange;
using SyncChangeNode = ::tree::SyncChangeNode;
using PutSyncChangeResponse = ::tree::PutSyncChangeResponse;
using SearchSyncChangeRequest = ::tree::SearchSyncChangeRequest;

using NodeType = ::tree::NodeType;
// An alias for an enum type brings in the type name but not its unscoped values, so each value
// needs a constant here before code in this namespace can write it bare. A value added to the enum
// needs its own line too. The nested enums need none, since their values are reached through the
// class, as in NodeChangeEvent::DELETE. This one is number 0, which a node whose type was never
// set also reads as.
inline constexpr NodeType UNKNOWN = ::tree::UNKNOWN;
// Being constexpr, the constants work in case labels and template arguments, and inline makes each
// a single object across all sources that include the header. They have the generated enum type,
// so they can be passed straight to setters such as set_type.
inline constexpr NodeType LEAF = ::tree::LEAF;
// These three are the values with names, but a NodeType may hold another number, for which String
// gives digits: 7 prints as "7". A switch over the type should allow for that.
inline constexpr NodeType COLLECTION = ::tree::COLLECTION;
using NodeChangeEvent_EventType = ::tree::NodeChangeEvent_EventType;
using SyncChange_Type = ::tree::SyncChange_Type;

}  // namespace tulvo::tree
