// Move candidates: a deletion paired with a creation of the same content,
// ranked so that deeper deletions choose first and each takes its closest
// free creation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/log/field.h"
#include "common/sync/merger/operation.h"

namespace tulvo::merger {

struct Move {
  OperationPtr deleteOp;
  OperationPtr createOp;
  model::NodePtr dbNode;  // the deleted node as the target holds it
  std::string source;     // the deletion's reference path (prepare)
  std::string target;     // the creation's reference path (prepare)
  int depth = 0;
  int64_t similarity = 0;
  bool sameBase = false;

  // Segments of source, slashes trimmed at both ends (an empty path counts 1).
  int folderDepth() const;
  void prepare();
  // Common-prefix pieces times (1 + 5 per equal element counted from the end);
  // the largest int64 for identical paths.
  int64_t closeness() const;
  bool SameBase() const;
  // "From", "To" and "DbNode" as a log object.
  log::Field Zap(std::string key = "move") const;
};

using MovePtr = std::shared_ptr<Move>;

// Picks at most one creation per deletion and one deletion per creation
// among candidates of one ETag.
std::vector<MovePtr> sortClosestMoves(const std::vector<MovePtr>& possibleMoves);
void reverseStringSlice(std::vector<std::string>& s);

}  // namespace tulvo::merger
