// Validation of messages: the schema's field rules and the walk into nested
// records.
//
// A message has a Validate when its schema file carries the option
// (tulvo.schema.validate) (proto/tulvo/schema.proto). Validate examines its
// fields in declaration order and returns the first failure:
// - a text field with (tulvo.schema.max_len_bytes) = N fails when its UTF-8
//   text has N bytes or more: "value '<text>' must length be less than '<N>'";
// - a set message field whose type has a Validate is validated, and so is
//   each element of a list of such records (the path names the field, never
//   the index);
// - maps, other scalars, absent records and types without a Validate (the
//   query envelope, resource policies, Any, the well-known types) are never
//   examined.
// A failure below the message is a field error: "invalid field A.B: <rule's
// text>", A and B the Go member names of the fields, outermost first.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "rt/error.h"

namespace tulvo::runtime {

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

// Whether messages of this type have a Validate.
bool HasValidate(const google::protobuf::Descriptor* d);

// Hand-written rules for records of one type (by full name, "tree.Node"),
// checked before the type's fields.
using Rule = std::function<rt::Error(const google::protobuf::Message&)>;
using Rules = std::map<std::string, Rule, std::less<>>;

// The schema's validation of m; no error for a type without a Validate.
rt::Error Validate(const google::protobuf::Message& m);
// The same, with a rule of `rules` checked first at every record of a type
// that has one (on the way down, types with a Validate only).
rt::Error ValidateWith(const google::protobuf::Message& m, const Rules& rules);

}  // namespace tulvo::runtime
