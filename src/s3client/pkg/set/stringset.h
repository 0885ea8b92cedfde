// A set of texts with set algebra, a sorted listing and a JSON form.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rt/error.h"

namespace tulvo::s3client::set {

class StringSet {
 public:
  StringSet() = default;
  StringSet(std::initializer_list<std::string> items) : items_(items) {}

  void Add(std::string s) { items_.insert(std::move(s)); }
  void Remove(const std::string& s) { items_.erase(s); }
  bool Contains(const std::string& s) const { return items_.contains(s); }
  bool IsEmpty() const { return items_.empty(); }
  size_t Size() const { return items_.size(); }
  // Members in ascending byte order.
  std::vector<std::string> ToSlice() const;

  // Members m for which pred(m, match) holds.
  StringSet FuncMatch(const std::function<bool(const std::string&, const std::string&)>& pred,
                      const std::string& match) const;
  StringSet ApplyFunc(const std::function<std::string(const std::string&)>& fn) const;
  bool Equals(const StringSet& other) const;
  StringSet Intersection(const StringSet& other) const;
  StringSet Difference(const StringSet& other) const;
  StringSet Union(const StringSet& other) const;

  // "[a b c]", sorted.
  std::string String() const;
  // A JSON array of the sorted members.
  std::string MarshalJSON() const;
  // Accepts a JSON array of strings (null: empty) or a single JSON string;
  // otherwise fails and keeps the set as it was.
  rt::Error UnmarshalJSON(std::string_view text);

 private:
  std::unordered_set<std::string> items_;
};

}  // namespace tulvo::s3client::set
