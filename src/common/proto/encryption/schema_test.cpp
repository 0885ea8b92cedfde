/*
 * Pins the encryption schema from three sides: names and field numbers in the descriptors, what
 * validation accepts, and what Python reads back. The first test compares the descriptors behind
 * Key with those of the runtime registry, the second validates very large and empty messages. The
 * third fills messages with awkward values and has Python's protobuf decode them; it is skipped
 * where that package is missing.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/proto/encryption/types.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/registry.h"
#include "common/proto/runtime/validate.h"
#include "tests/testutil/protoschema.h"
#include "tests/testutil/pycrosscheck.h"
#include "tests/testutil/status.h"

namespace tulvo::encryption {
namespace {

TEST(EncryptionSchema, FortyOneMessagesUnderTheirShortNames) {
  const auto* f = Key::descriptor()->file();
  // Compares pointers, not names: the registry has to return the very descriptor the generated
  // code uses, not an equal copy.
  EXPECT_EQ(runtime::FindFile("encryption.proto"), f);
  ASSERT_EQ(f->message_type_count(), 41);
  for (int i = 0; i < f->message_type_count(); ++i)
    EXPECT_EQ(runtime::FindMessage("encryption." + f->message_type(i)->name()), f->message_type(i));
  // Field numbers identify the fields on the wire, so gaps such as Date=3 after By=1 have to stay.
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
  // Protobuf's JSON mapping writes 64-bit integers as strings, hence "7" in quotes, and the unset
  // fields are left out.
  auto json = plainjson::ToProtoJSON(r);
  ASSERT_OK(json);
  EXPECT_EQ(*json, R"({"HeadSKippedPlainBytesCount":"7"})");
}

TEST(EncryptionSchema, EveryMessageValidatesWithAnyContent) {
  GetNodeInfoResponse info;
  info.mutable_nodeinfo()->mutable_block()->set_nonce(std::string(100000, '\xff'));
  SetNodeInfoRequest set;
  set.set_action(std::string(100000, 'a'));
  // Makes the submessage present but empty, which differs from never setting it.
  set.mutable_setblock();
  AdminListKeysResponse keys;
  keys.add_keys()->mutable_info()->add_exports()->set_by(std::string(100000, 'b'));
  for (const google::protobuf::Message* m : std::vector<const google::protobuf::Message*>{&info, &set, &keys}) {
    EXPECT_OK(runtime::Validate(*m));
    // New() gives an empty message of the same type and leaves ownership to the caller.
    std::unique_ptr<google::protobuf::Message> empty(m->New());
    EXPECT_OK(runtime::Validate(*empty));
  }
}

TEST(EncryptionSchema, PythonReadsOurBinaryAndJson) {
  if (auto missing = testutil::PythonProtobufMissing(); !missing.empty()) GTEST_SKIP() << missing;
  AddKeyRequest add;
  Key* k = add.mutable_key();
  k->set_owner("o");
  k->set_id("k1");
  k->set_content("c2VjcmV0");
  k->set_creationdate(-1);
  k->mutable_info()->add_exports()->set_by("admin");
  k->mutable_info()->add_imports()->set_date(1700000000);
  add.set_strpassword("p");
  GetNodeInfoResponse info;
  info.mutable_nodeinfo()->mutable_node()->set_nodeid("n1");
  info.mutable_nodeinfo()->mutable_node()->set_legacy(true);
  // The explicit length keeps the leading zero byte; from the literal alone the string would be
  // empty.
  info.mutable_nodeinfo()->mutable_nodekey()->set_keydata(std::string("\0\xff\x80k", 4));
  Block* b = info.mutable_nodeinfo()->mutable_block();
  // The largest unsigned 32-bit value; read as signed it would come back as -1.
  b->set_partid(4294967295u);
  b->set_blocksize(65536);
  b->set_nonce(std::string("\x01\0\x02", 3));
  // One beyond -2^53 (-9007199254740992), so a reader that goes through a double would lose the
  // last digit.
  info.set_headskippedplainbytescount(-9007199254740993);
  info.set_withrange(true);
  SetNodeInfoRequest set;
  set.set_action("block");
  set.mutable_setblock()->set_nodeuuid("n1");
  set.mutable_setblock()->mutable_block()->set_position(7);
  SetNodeInfoResponse answer;
  answer.set_errortext("{\"code\":507}");
  answer.mutable_setnodekey();
  testutil::ExpectPythonReadsBack(TULVO_PROTO_DIR, {&add, &info, &set, &answer});
}

}  // namespace
}  // namespace tulvo::encryption
