// Helpers shared by the files of this module; not for other modules.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "rt/error.h"

namespace tulvo::plainjson::detail {

// Standard base64 with padding.
std::string Base64(std::string_view in);
// A quoted JSON string as Dump writes it; invalid UTF-8 replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);
// The text of a map entry's key (numbers in decimal, "true"/"false").
std::string MapKey(const google::protobuf::Message& entry, const google::protobuf::FieldDescriptor* kf);
// Sets a map entry's key from its text.
rt::Error SetMapKey(const std::string& key, google::protobuf::Message* entry, const google::protobuf::FieldDescriptor* kf);

}  // namespace tulvo::plainjson::detail
