// The merger tests' access to internals of the patches and the merge.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/log/field.h"
#include "common/sync/merger/bidir.h"
#include "common/sync/merger/patch.h"

namespace tulvo::merger::testing {

struct Internals {
  // The side maps (reference path -> operation), filled with move detection on.
  static const std::map<std::string, OperationPtr>& CreateFiles(const Patch& p) { return p.createFiles; }
  static const std::map<std::string, OperationPtr>& CreateFolders(const Patch& p) { return p.createFolders; }
  static const std::map<std::string, OperationPtr>& Deletes(const Patch& p) { return p.deletes; }
  // The uuid refreshes by reference path (the latest of a path wins).
  static std::map<std::string, OperationPtr> RefreshUUIDs(const Patch& p) {
    std::map<std::string, OperationPtr> byPath;
    for (const auto& op : p.refreshUUIDs) byPath[op->GetRefPath()] = op;
    return byPath;
  }

  static log::Field ZapSource(Patch& p) { return p.ZapSource(); }
  static log::Field ZapTarget(Patch& p) { return p.ZapTarget(); }
  static std::vector<std::string> BranchesWithOperations(Patch& p, const std::shared_ptr<model::Endpoint>& endpoint) {
    return p.BranchesWithOperations(endpoint);
  }
  static std::pair<std::shared_ptr<model::PathSyncSource>, bool> CachedBranchFromEndpoint(Patch& p, const rt::Context& ctx,
                                                                                          const std::shared_ptr<model::Endpoint>& endpoint) {
    return p.CachedBranchFromEndpoint(ctx, endpoint);
  }
  // Validate's waits on endpoints with cached branches, shortened.
  static void SetValidateTiming(Patch& p, ValidateTiming t) { p.validateTiming_ = t; }

  static OperationType MergeType(const TreeNodePtr& n) { return BidirectionalPatch::mergeType(n); }
  static Solver SolverFor(const BidirectionalPatch& b, OperationType left, OperationType right) { return b.solverFor(left, right); }
  static std::pair<std::string, std::string> AutoFixSuffixes(const model::EndpointInfo& source, const model::EndpointInfo& target) {
    return BidirectionalPatch::computeAutoFixSuffixes(source, target);
  }
  static std::string AutoFixSuffix(const std::string& scheme) { return BidirectionalPatch::autoFixSuffix(scheme); }
  static bool SameServer(const std::string& leftURI, const std::string& rightURI) { return BidirectionalPatch::sameServer(leftURI, rightURI); }
};

}  // namespace tulvo::merger::testing
