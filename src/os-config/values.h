// The configuration document as a tree of shared nodes, addressed by paths
// of keys, and the reader that merges change sets and makes such trees.
//
// A Value holds one node of a tree without copying it, so a later change of
// the tree below that node shows through it. Numbers keep the decimal text
// they were read with; objects keep their keys in byte order. Trees and
// values are not safe for concurrent change: their owner locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "os-config/changeset.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::osconfig {

// Keys from the outermost object inwards; empty: the whole document.
using Path = std::vector<std::string>;
// "services/dovra.web.oauth/connectors" as a path.
Path SplitPath(std::string_view joined);

struct Node;
using NodePtr = std::shared_ptr<Node>;

class Value {
 public:
  Value() = default;  // holds nothing
  explicit Value(NodePtr n) : node_(std::move(n)) {}
  // A value holding its own copy of the JSON (numbers as their text).
  static Value FromJSON(const nlohmann::json& j);

  bool Exists() const { return node_ != nullptr; }

  // Each gives the default (the zero value when none is given) when the
  // node does not fit.
  bool Bool(bool def = false) const;
  // A number written as a decimal integer (no fraction, no exponent); a
  // number held as floating point is truncated toward zero.
  int64_t Int(int64_t def = 0) const;
  double Float64(double def = 0) const;
  std::string String(const std::string& def = "") const;
  // A text such as "90s" or "1h30m".
  rt::Duration Duration(rt::Duration def = rt::Duration::zero()) const;
  // An array of texts or nulls (a null gives "").
  std::vector<std::string> StringSlice(const std::vector<std::string>& def = {}) const;
  // An object; texts unchanged, numbers as their text, booleans "true" or
  // "false", anything else in its compact JSON form.
  std::map<std::string, std::string> StringMap(const std::map<std::string, std::string>& def = {}) const;
  // A text gives its bytes without quotes; anything else its compact JSON,
  // "null" when the value holds nothing.
  std::string Bytes() const;
  // The node's JSON decoded into target.
  rt::Error Scan(nlohmann::json* target) const;

  // The child under key, or a value holding nothing.
  Value Key(const std::string& key) const;
  // A deep copy that shares nothing with the tree.
  Value Clone() const;
  const NodePtr& node() const { return node_; }

 private:
  NodePtr node_;
};

class Values {
 public:
  virtual ~Values() = default;
  // The whole tree in compact JSON.
  virtual std::string Bytes() const = 0;
  // Removes the entry at the path; a path that leads nowhere changes
  // nothing; the empty path leaves an empty object.
  virtual void Del(const Path& path) = 0;
  // The node at the path; a value holding nothing when the path leads
  // nowhere.
  virtual Value Get(const Path& path) const = 0;
  // Stores at the path, making objects on the way (a non-object on the way
  // is replaced by one). A Value is stored as a copy of its node.
  virtual void Set(const Value& v, const Path& path) = 0;
  virtual void Set(const nlohmann::json& v, const Path& path) = 0;
  // The change set the tree was made from.
  virtual const ChangeSet& Source() const = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // MergeChangeSets.
  virtual rt::Result<ChangeSet> Parse(const std::vector<ChangeSet*>& sets) const = 0;
  virtual std::string String() const = 0;
  // A new tree of the set's data: "changeset is nil" without a set, the
  // decoder's error on text that is not JSON.
  virtual rt::Result<std::unique_ptr<osconfig::Values>> Values(const ChangeSet* set) const = 0;
};

// The JSON reader ("json"); it has no state.
std::shared_ptr<Reader> NewJSONReader();

}  // namespace tulvo::osconfig
