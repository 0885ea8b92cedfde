/*
 * Forwards validation to the tree package's walk and both JSON directions to plainjson, asking it
 * to ignore unknown keys when reading the server's text.
 */
#include "common/proto/update/update.h"

#include "common/proto/plainjson/plainjson.h"
#include "common/proto/tree/validate.h"

namespace tulvo::update {

rt::Error Validate(const google::protobuf::Message& m) { return tree::Validate(m); }

rt::Result<std::string> ToServerJSON(const google::protobuf::Message& m) { return plainjson::ToProtoJSON(m); }

rt::Error FromServerJSON(std::string_view text, google::protobuf::Message* m) {
  return plainjson::FromProtoJSON(text, m, /*ignore_unknown_fields=*/true);
}

}  // namespace tulvo::update
