#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/proto/encryption/types.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/registry.h"
#include "common/proto/runtime/validate.h"
#include "tests/testutil/protoschema.h"
#include "tests/testutil/status.h"

namespace tulvo::encryption {
namespace {

TEST(EncryptionSchema, FortyOneMessagesUnderTheirShortNames) {
  const auto* f = Key::descriptor()->file();
  EXPECT_EQ(runtime::FindFile("encryption.proto"), f);
  ASSERT_EQ(f->message_type_count(), 41);
  for (int i = 0; i < f->message_type_count(); ++i)
    EXPECT_EQ(runtime::FindMessage("encryption." + f->message_type(i)->name()), f->message_type(i));
  const std::vector<std::string> fields = {
      testutil::FieldSignature(Import::descriptor()),
      testutil::FieldSignature(NodeKey::descriptor()),
      testutil::FieldSignature(GetNodeInfoResponse::descriptor()),
  };
  EXPECT_EQ(fields, (std::vector<std::string>{
                        "Import: By=1 Date=3",
                        "NodeKey: NodeId=1 UserId=2 OwnerId=3 KeyData=6",
                        "GetNodeInfoResponse: NodeInfo=1 HeadSKippedPlainBytesCount=2 WithRange=3 EncryptedOffset=4 EncryptedCount=5",
                    }));
  GetNodeInfoResponse r;
  r.set_headskippedplainbytescount(7);
  auto json = plainjson::ToProtoJSON(r);
  ASSERT_OK(json);
  EXPECT_EQ(*json, R"({"HeadSKippedPlainBytesCount":"7"})");
}

TEST(EncryptionSchema, EveryMessageValidatesWithAnyContent) {
  GetNodeInfoResponse info;
  info.mutable_nodeinfo()->mutable_block()->set_nonce(std::string(100000, '\xff'));
  SetNodeInfoRequest set;
  set.set_action(std::string(100000, 'a'));
  set.mutable_setblock();
  AdminListKeysResponse keys;
  keys.add_keys()->mutable_info()->add_exports()->set_by(std::string(100000, 'b'));
  for (const google::protobuf::Message* m : std::vector<const google::protobuf::Message*>{&info, &set, &keys}) {
    EXPECT_OK(runtime::Validate(*m));
    std::unique_ptr<google::protobuf::Message> empty(m->New());
    EXPECT_OK(runtime::Validate(*empty));
  }
}

}  // namespace
}  // namespace tulvo::encryption
