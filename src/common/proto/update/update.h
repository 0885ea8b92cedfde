// The update protocol's records ("update" package) and their two JSON forms:
// the canonical protobuf mapping spoken with the update server, and the plain
// form that local clients see inside update statuses (plainjson).
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "rt/error.h"
#include "update/update.pb.h"

namespace tulvo::update {

using ::update::ApplyUpdateRequest;
using ::update::ApplyUpdateResponse;
using ::update::DeletePackageRequest;
using ::update::DeletePackageResponse;
using ::update::ListPackagesRequest;
using ::update::ListPackagesResponse;
using ::update::Package;
using ::update::PublishPackageRequest;
using ::update::PublishPackageResponse;
using ::update::UpdateRequest;
using ::update::UpdateResponse;

// No record of this package has a rule of its own; nested records (the tree
// node of a publish request) are checked by theirs, and a failure names the
// field path ("invalid field Node: ...").
rt::Error Validate(const google::protobuf::Message& m);

// The canonical form toward the update server: keys in declaration order,
// zero values left out, 64-bit integers as strings, enums by name.
rt::Result<std::string> ToServerJSON(const google::protobuf::Message& m);
// Reads the server's canonical form: 64-bit integers as strings or numbers,
// enums by name or number. Keys this schema does not know are skipped, so a
// newer server's additions do not break older agents.
rt::Error FromServerJSON(std::string_view text, google::protobuf::Message* m);

}  // namespace tulvo::update
