// Processing statuses: progress and errors of the engine, also exchanged as
// JSON with the user interface.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/sync/model/events.h"

namespace tulvo::model {

class ProcessingStatus {
 public:
  ProcessingStatus() = default;
  explicit ProcessingStatus(std::string info) : s_(std::move(info)) {}

  bool AtomicProgress() const { return atomic_; }
  const std::string& EndpointURI() const { return where_ ? where_->uri : noURI(); }
  const rt::Error& Error() const { return e_; }
  bool IsError() const { return !e_.ok(); }
  const NodePtr& Node() const { return where_ ? where_->node : noNode(); }
  float Progress() const { return pg_; }
  int Status() const { return st_; }
  const std::string& String() const { return s_; }
  StatusScope Type() const { return StatusScopeProcessing; }

  ProcessingStatus& SetError(rt::Error e) {
    e_ = std::move(e);
    return *this;
  }
  ProcessingStatus& SetProgress(float pg, std::optional<bool> atomic = std::nullopt) {
    pg_ = pg;
    if (atomic) atomic_ = *atomic;
    return *this;
  }
  ProcessingStatus& SetNode(NodePtr n) {
    ownWhere().node = std::move(n);
    return *this;
  }
  ProcessingStatus& SetEndpoint(std::string uri) {
    ownWhere().uri = std::move(uri);
    return *this;
  }

  nlohmann::ordered_json MarshalJSON() const;
  // Appends the text of MarshalJSON's dump, without building the JSON tree.
  void AppendJSON(std::string& out) const;
  // Reads the JSON form back; an input that is not an object is an error and
  // changes nothing. Progress, the atomic flag and the code keep their values.
  rt::Error UnmarshalJSON(const nlohmann::json& j);
  rt::Error UnmarshalJSON(std::string_view text);

 private:
  // Endpoint and node: set on the statuses of loads, not on the many of
  // processing, and never changed once shared (copies share them).
  struct Where {
    std::string uri;
    NodePtr node;
  };
  // Changed in place while no copy shares it: a load's status sets both,
  // once per node.
  Where& ownWhere() {
    if (!where_ || where_.use_count() != 1) where_ = where_ ? std::make_shared<Where>(*where_) : std::make_shared<Where>();
    return const_cast<Where&>(*where_);  // made here, never shared
  }
  static const std::string& noURI();
  static const NodePtr& noNode();

  TaskStatus st_ = TaskStatusIdle;
  float pg_ = 0;
  bool atomic_ = false;
  std::string s_;
  rt::Error e_;
  std::shared_ptr<const Where> where_;
};

using Status = ProcessingStatus;

inline ProcessingStatus NewProcessingStatus(std::string info) { return ProcessingStatus(std::move(info)); }

}  // namespace tulvo::model
