// Tree nodes and the tree services' requests as peers send them: the binary
// form through the runtime's Unmarshal (with its wire-type checks), the
// plain JSON form and canonical protobuf JSON. The first byte picks the
// record and the form. Whatever one of our writers makes of a record that
// was read, its reader takes back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "tree/tree.pb.h"

namespace plainjson = tulvo::plainjson;
namespace runtime = tulvo::runtime;

namespace {

std::unique_ptr<google::protobuf::Message> NewRecord(uint8_t which) {
  switch (which % 6) {
    case 0: return std::make_unique<::tree::Node>();
    case 1: return std::make_unique<::tree::CreateNodeRequest>();
    case 2: return std::make_unique<::tree::ListNodesRequest>();
    case 3: return std::make_unique<::tree::SearchRequest>();
    case 4: return std::make_unique<::tree::WrappingStreamerResponse>();
    default: return std::make_unique<::tree::ChangeLog>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto m = NewRecord(data[0] >> 2);
  bool read = false;
  switch (data[0] % 3) {
    case 0: read = runtime::Unmarshal(body, m.get()).ok(); break;
    case 1: read = plainjson::FromPlainJSONString(body, m.get()).ok(); break;
    case 2: read = plainjson::FromProtoJSON(body, m.get()).ok(); break;
  }
  if (!read) return 0;
  auto again = NewRecord(data[0] >> 2);
  if (!runtime::Unmarshal(m->SerializeAsString(), again.get()).ok()) __builtin_trap();
  if (!plainjson::FromPlainJSONString(plainjson::ToPlainJSONString(*m), again.get()).ok()) __builtin_trap();
  if (auto canonical = plainjson::ToProtoJSON(*m); canonical.has_value()) {
    if (!plainjson::FromProtoJSON(*canonical, again.get()).ok()) __builtin_trap();
  }
  return 0;
}
