// Nodes and operations for the merger's unit tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/sync/merger/patch.h"

namespace tulvo::testutil {

inline model::NodePtr MakeNode(const std::string& path, ::tree::NodeType type = ::tree::LEAF, const std::string& etag = "", int64_t size = 0,
                               const std::string& uuid = "") {
  auto n = std::make_shared<::tree::Node>();
  n->set_path(path);
  n->set_type(type);
  n->set_etag(etag);
  n->set_size(size);
  n->set_uuid(uuid);
  return n;
}

// An operation on `ref`, with no node unless one is given.
inline merger::OperationPtr Op(merger::OperationType t, const std::string& ref, model::NodePtr n = nullptr,
                               merger::OperationDirection d = merger::OperationDirDefault) {
  model::EventInfo e;
  e.Path = ref;
  auto op = merger::NewOperation(t, e, std::move(n));
  op->SetDirection(d);
  return op;
}

}  // namespace tulvo::testutil
