// The generated gRPC services of "tree.proto" under our own namespace (see
// types.h for why).
#pragma once

#include "common/proto/tree/types.h"
#include "tree/tree.grpc.pb.h"

namespace tulvo::tree {
using NodeProvider = ::tree::NodeProvider;
using NodeProviderStreamer = ::tree::NodeProviderStreamer;
using NodeChangesStreamer = ::tree::NodeChangesStreamer;
using NodeReceiver = ::tree::NodeReceiver;
using NodeReceiverStream = ::tree::NodeReceiverStream;
using SessionIndexer = ::tree::SessionIndexer;
using NodeEventsProvider = ::tree::NodeEventsProvider;
using Searcher = ::tree::Searcher;
using NodeContentReader = ::tree::NodeContentReader;
using NodeContentWriter = ::tree::NodeContentWriter;
using NodeVersioner = ::tree::NodeVersioner;
using FileKeyManager = ::tree::FileKeyManager;
using SyncChanges = ::tree::SyncChanges;

}  // namespace tulvo::tree
