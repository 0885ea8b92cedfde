// Validation of tree records: the message runtime's walk
// (common/proto/runtime/validate.h) under the names the tree package has
// always offered. "tree.proto" has a Validate but no field rule, so Validate
// succeeds for every tree record; rules given to ValidateWith apply to the
// records at any depth (single fields when present, lists entry by entry,
// the set member of a oneof; never map values), and a failure names the path
// to it.
#pragma once

#include "common/proto/runtime/validate.h"

namespace tulvo::tree {

using runtime::FieldError;
using runtime::NewFieldError;
using runtime::AsFieldError;
using runtime::Rule;
using runtime::Rules;
using runtime::Validate;
using runtime::ValidateWith;

}  // namespace tulvo::tree
