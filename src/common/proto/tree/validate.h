// Validation of tree records. "tree.proto" carries no validation rule, so
// Validate succeeds for every tree record; it still visits every nested
// record (single fields when present, lists entry by entry, the set member of
// a oneof, message values of maps) in declaration order, so that rules given
// to ValidateWith apply at any depth and a failure names the path to it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "rt/error.h"

namespace tulvo::tree {

// A failure inside a nested record: the field names leading to it and the
// nested error. Its text is "invalid field A.B: <reason>".
struct FieldError {
  std::vector<std::string> Path;
  rt::Error Reason;
  std::string Text() const;
};

// An error carrying a FieldError for `field`: when nested is already a field
// error, field is put in front of its path (same reason); otherwise a new
// field error holds nested as its reason. No error for no error.
rt::Error NewFieldError(std::string_view field, const rt::Error& nested);
// The field error that e is (not one wrapped deeper inside e), or null.
const FieldError* AsFieldError(const rt::Error& e);

// A rule for records of one type (by full name, e.g. "tree.Node").
using Rule = std::function<rt::Error(const google::protobuf::Message&)>;
using Rules = std::map<std::string, Rule, std::less<>>;

// Validates m against no rules: visits everything, always succeeds for the
// tree records.
rt::Error Validate(const google::protobuf::Message& m);
// Validates m: the rule of its type first (when there is one), then every
// nested record in declaration order. The first failure is returned, as a
// field error naming the path when it happened below m.
rt::Error ValidateWith(const google::protobuf::Message& m, const Rules& rules);

}  // namespace tulvo::tree
