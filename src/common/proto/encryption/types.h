// The generated messages and services of "encryption.proto" under our own
// namespace (see idm/types.h for why).
#pragma once

#include "encryption/encryption.grpc.pb.h"
#include "encryption/encryption.pb.h"

namespace tulvo::encryption {
using Export = ::encryption::Export;
using Import = ::encryption::Import;
using KeyInfo = ::encryption::KeyInfo;
using Key = ::encryption::Key;
using AddKeyRequest = ::encryption::AddKeyRequest;
using AddKeyResponse = ::encryption::AddKeyResponse;
using GetKeyRequest = ::encryption::GetKeyRequest;
using GetKeyResponse = ::encryption::GetKeyResponse;
using AdminListKeysRequest = ::encryption::AdminListKeysRequest;
using AdminListKeysResponse = ::encryption::AdminListKeysResponse;
using AdminDeleteKeyRequest = ::encryption::AdminDeleteKeyRequest;
using AdminDeleteKeyResponse = ::encryption::AdminDeleteKeyResponse;
using AdminExportKeyRequest = ::encryption::AdminExportKeyRequest;
using AdminExportKeyResponse = ::encryption::AdminExportKeyResponse;
using AdminImportKeyRequest = ::encryption::AdminImportKeyRequest;
using AdminImportKeyResponse = ::encryption::AdminImportKeyResponse;
using AdminCreateKeyRequest = ::encryption::AdminCreateKeyRequest;
using AdminCreateKeyResponse = ::encryption::AdminCreateKeyResponse;
using NodeKey = ::encryption::NodeKey;
using Node = ::encryption::Node;
using NodeInfo = ::encryption::NodeInfo;
using Block = ::encryption::Block;
using RangedBlock = ::encryption::RangedBlock;
using GetNodeInfoRequest = ::encryption::GetNodeInfoRequest;
using GetNodeInfoResponse = ::encryption::GetNodeInfoResponse;
using GetNodePlainSizeRequest = ::encryption::GetNodePlainSizeRequest;
using GetNodePlainSizeResponse = ::encryption::GetNodePlainSizeResponse;
using SetNodeInfoRequest = ::encryption::SetNodeInfoRequest;
using SetNodeInfoResponse = ::encryption::SetNodeInfoResponse;
using DeleteNodeRequest = ::encryption::DeleteNodeRequest;
using DeleteNodeResponse = ::encryption::DeleteNodeResponse;
using DeleteNodeKeyRequest = ::encryption::DeleteNodeKeyRequest;
using DeleteNodeKeyResponse = ::encryption::DeleteNodeKeyResponse;
using DeleteNodeSharedKeyRequest = ::encryption::DeleteNodeSharedKeyRequest;
using DeleteNodeSharedKeyResponse = ::encryption::DeleteNodeSharedKeyResponse;
using SetNodeKeyRequest = ::encryption::SetNodeKeyRequest;
using SetNodeKeyResponse = ::encryption::SetNodeKeyResponse;
using SetNodeBlockRequest = ::encryption::SetNodeBlockRequest;
using SetNodeBlockResponse = ::encryption::SetNodeBlockResponse;
using CopyNodeInfoRequest = ::encryption::CopyNodeInfoRequest;
using CopyNodeInfoResponse = ::encryption::CopyNodeInfoResponse;
using UserKeyStore = ::encryption::UserKeyStore;
using NodeKeyManager = ::encryption::NodeKeyManager;
}  // namespace tulvo::encryption
