// Our encodings of identity records against an independent reader: Debian's
// python3-protobuf, with modules protoc generates from our schemas at test
// time, reads our binary form and our canonical JSON into equal messages and
// writes bytes we read back. Skips, with its reason, where it is missing.
#include <cstdlib>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/proto/idm/types.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "common/proto/runtime/registry.h"
#include "tests/testutil/files.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::idm {
namespace {

using google::protobuf::util::MessageDifferencer;
using testutil::ReadText;
using testutil::ShellQuote;
using testutil::WriteText;

constexpr char kPython[] = R"PY(
import sys
from google.protobuf import json_format
from idm import idm_pb2

d = sys.argv[1]
def read(name, mode="rb"):
    with open(d + "/" + name, mode) as f:
        return f.read()

for name in sys.argv[2:]:
    cls = getattr(idm_pb2, name)
    from_bin = cls.FromString(read(name + ".bin"))
    from_json = json_format.Parse(read(name + ".json", "r"), cls())
    if from_bin != from_json:
        print("differ:", name, from_bin, from_json)
        sys.exit(1)
    with open(d + "/" + name + ".py.bin", "wb") as f:
        f.write(from_bin.SerializeToString(deterministic=True))
    print(name, "ok")
)PY";

TEST(IdmCrossCheck, PythonReadsOurBinaryAndJson) {
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc is not on PATH";
  if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "Debian's python3-protobuf is not installed";
  }
  testutil::TempDir tmp{"tulvo-idm-crosscheck"};
  const std::string dir = tmp.path();
  const std::string protoc = "protoc --proto_path=" + ShellQuote(std::string(TULVO_PROTO_DIR) + "/third_party") +
                             " --proto_path=" + ShellQuote(TULVO_PROTO_DIR) + " --python_out=" + ShellQuote(dir) +
                             " tulvo/schema.proto service/service.proto tree/tree.proto idm/idm.proto";
  ASSERT_EQ(std::system(protoc.c_str()), 0) << protoc;

  User u;
  u.set_uuid("u1");
  u.set_grouppath("/g");
  (*u.mutable_attributes())["displayName"] = "Ä <&>";
  u.add_roles()->set_uuid("r1");
  u.set_password("p");
  u.set_oldpassword("o");
  u.set_lastconnected(-5);
  auto* pol = u.add_policies();
  pol->set_id(-9007199254740993);
  pol->set_effect(::service::ResourcePolicy::allow);

  ChangeEvent ev;
  ev.set_jsontype("idm.event");
  ev.set_type(::idm::LOGOUT);
  *ev.mutable_user() = u;
  ev.mutable_metanamespace()->set_order(3);
  (*ev.mutable_attributes())["k"] = "v";
  ev.mutable_workspace()->set_scope(::idm::LINK);
  (*ev.mutable_workspace()->mutable_rootnodes())["n1"].set_path("a/b");

  SearchUserRequest search;
  UserSingleQuery q;
  q.set_uuid("x");
  q.set_nodetype(::idm::GROUP);
  q.set_not_(true);
  runtime::PackTo(q, search.mutable_query()->add_subqueries());
  search.mutable_query()->set_limit(10);

  UpdateUserMetaRequest meta;
  meta.set_operation(::idm::UpdateUserMetaRequest_UserMetaOp_DELETE);
  meta.add_metadatas()->set_jsonvalue("{}");

  const std::vector<const google::protobuf::Message*> messages = {&u, &ev, &search, &meta};
  std::string names;
  for (const auto* m : messages) {
    const std::string name = m->GetDescriptor()->name();
    names += " " + name;
    WriteText(tmp.Join(name + ".bin"), m->SerializeAsString());
    auto json = plainjson::ToProtoJSON(*m);
    ASSERT_OK(json);
    WriteText(tmp.Join(name + ".json"), *json);
  }
  WriteText(tmp.Join("check.py"), kPython);
  const std::string run = "PYTHONPATH=" + ShellQuote(dir) + " /usr/bin/python3 " + ShellQuote(tmp.Join("check.py")) + " " +
                          ShellQuote(dir) + names + " > " + ShellQuote(tmp.Join("out.txt")) + " 2> " + ShellQuote(tmp.Join("err.txt"));
  ASSERT_EQ(std::system(run.c_str()), 0) << ReadText(tmp.Join("out.txt")) << ReadText(tmp.Join("err.txt"));
  EXPECT_EQ(ReadText(tmp.Join("out.txt")), "User ok\nChangeEvent ok\nSearchUserRequest ok\nUpdateUserMetaRequest ok\n");

  for (const auto* m : messages) {
    std::unique_ptr<google::protobuf::Message> back(m->New());
    ASSERT_OK(runtime::Unmarshal(ReadText(tmp.Join(m->GetDescriptor()->name() + ".py.bin")), back.get()));
    EXPECT_TRUE(MessageDifferencer::Equals(*back, *m)) << runtime::String(*back);
  }
}

}  // namespace
}  // namespace tulvo::idm
