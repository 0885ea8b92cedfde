// Our encodings against independent readers: protoc's decoder and Debian's
// python3-protobuf, fed our binary form, our canonical JSON and our
// compressed descriptors. Each skips, with its reason, where its tool is
// missing.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "common/proto/runtime/registry.h"
#include "runtimetest/probe.pb.h"
#include "service/service.pb.h"
#include "common/proto/runtime/testdata/sample.h"
#include "tests/testutil/files.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::runtime {
namespace {

namespace fs = std::filesystem;
using google::protobuf::util::MessageDifferencer;
using testutil::ReadText;
using testutil::ShellQuote;
using testutil::WriteText;

// A directory for each test holds the files exchanged with the outside tools. tmp comes before dir
// because members are initialized in order of declaration and dir copies tmp's path.
class CrossCheck : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp.path().empty()); }
  // The result ends in a space, so callers append their flags directly. Paths are quoted because
  // the command goes through a shell.
  std::string Protoc() const {
    return "protoc --proto_path=" + ShellQuote(TULVO_RUNTIMETEST_PROTO_DIR) + " --proto_path=" +
           ShellQuote(std::string(TULVO_PROTO_DIR) + "/third_party") + " --proto_path=" + ShellQuote(TULVO_PROTO_DIR) + " ";
  }
  // For command lines only: the name comes back quoted for the shell. C++ code opens the same file
  // as dir / name.
  std::string File(const std::string& name) const { return ShellQuote(tmp.Join(name)); }

  testutil::TempDir tmp{"tulvo-crosscheck"};
  fs::path dir{tmp.path()};
};

// A query with packed sub-queries of both kinds and a policy query.
::service::Query SampleQuery() {
  ::service::Query q;
  ::service::SourceSingleQuery src;
  src.set_ipmask("192.168.0.0/16");
  src.set_useragent("agent <&>");
  src.set_not_(true);
  PackTo(src, q.add_subqueries());
  ::service::ActionOutputQuery out;
  out.set_failed(true);
  out.set_jsonbodycompare("{\"a\":1}");
  PackTo(out, q.add_subqueries());
  q.set_operation(::service::AND);
  q.mutable_resourcepolicyquery()->add_subjects("user:me");
  q.mutable_resourcepolicyquery()->set_any(true);
  q.set_offset(-5);
  // This is 2^53 + 1, which a double cannot hold: a reader that went through one would return
  // 9007199254740992.
  q.set_limit(9007199254740993);
  q.set_groupby(2);
  return q;
}

TEST_F(CrossCheck, ProtocDecodesOurBinary) {
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc is not on PATH";
  WriteText(dir / "q.bin", SampleQuery().SerializeAsString());
  const std::string cmd = Protoc() + "--decode=service.Query service/service.proto < " + File("q.bin") + " > " +
                          File("q.txt");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string text = ReadText(dir / "q.txt");
  for (const char* want : {"type_url: \"type.googleapis.com/service.SourceSingleQuery\"", "Operation: AND",
                           "Subjects: \"user:me\"", "Any: true", "Offset: -5", "Limit: 9007199254740993", "groupBy: 2"}) {
    EXPECT_THAT(text, ::testing::HasSubstr(want));
  }
  // And our text form is what protoc reads back into the same bytes.
  WriteText(dir / "ours.txt", String(SampleQuery()));
  // Our text shows each packed query expanded as [url] { ... }, so protoc has to pack it again
  // from the types in service.proto. The check below compares messages rather than bytes, so the
  // field order protoc writes does not matter.
  const std::string enc = Protoc() + "--encode=service.Query service/service.proto < " + File("ours.txt") +
                          " > " + File("back.bin");
  ASSERT_EQ(std::system(enc.c_str()), 0) << enc << "\n" << String(SampleQuery());
  ::service::Query back;
  ASSERT_OK(Unmarshal(ReadText(dir / "back.bin"), &back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, SampleQuery())) << String(back);
}

// python3-protobuf, with modules protoc generates now, reads our binary form
// and our canonical JSON into equal messages, writes them back as bytes we
// read, and lists what our compressed descriptors hold.
constexpr char kPython[] = R"PY(
import gzip, sys
from google.protobuf import descriptor_pb2, json_format
from service import service_pb2
from runtimetest import probe_pb2

d = sys.argv[1]
def read(name, mode="rb"):
    with open(d + "/" + name, mode) as f:
        return f.read()

for name, cls in (("query", service_pb2.Query), ("holder", probe_pb2.Holder)):
    from_bin = cls.FromString(read(name + ".bin"))
    from_json = json_format.Parse(read(name + ".json", "r"), cls())
    if from_bin != from_json:
        print("differ:", name, from_bin, from_json)
        sys.exit(1)
    with open(d + "/" + name + ".py.bin", "wb") as f:
        f.write(from_bin.SerializeToString(deterministic=True))

fdp = descriptor_pb2.FileDescriptorProto.FromString(gzip.decompress(read("service.desc")))
print(fdp.name, " ".join(m.name for m in fdp.message_type), " ".join(e.name for e in fdp.enum_type),
      " ".join(v.name for v in fdp.message_type[2].enum_type[0].value), fdp.message_type[0].field[5].json_name)
)PY";

TEST_F(CrossCheck, PythonReadsOurBinaryJsonAndDescriptors) {
  // The path is fixed so that this probe and the later run use the same interpreter, whatever
  // python3 comes first on PATH.
  if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "Debian's python3-protobuf is not installed";
  }
  // protoc writes modules only for the files named, not for their imports, so the list goes beyond
  // the two modules the script loads.
  const std::string gen = Protoc() + "--python_out=" + ShellQuote(tmp.path()) +
                          " tulvo/schema.proto service/service.proto runtimetest/leaf.proto runtimetest/plain.proto "
                          "runtimetest/log.proto runtimetest/probe.proto";
  ASSERT_EQ(std::system(gen.c_str()), 0) << gen;

  runtimetest::Holder h = testutil::SampleHolder();
  // Together with the nanos this is -2.5 s; a protobuf duration needs the same sign in both parts.
  h.mutable_howlong()->set_seconds(-2);
  h.mutable_howlong()->set_nanos(-500000000);
  // No float equals 1e-7 exactly, so the JSON needs digits that lead Python back to the same float
  // as the binary form.
  h.mutable_one()->set_f(1e-7f);
  h.set_named("n");

  // The null pointer stands for the query, built in the loop. Each message is written as .bin and
  // .json under one name, which is how the script pairs them.
  for (const auto& [name, msg] : {std::pair<std::string, const google::protobuf::Message*>{"query", nullptr}, {"holder", &h}}) {
    const ::service::Query q = SampleQuery();
    const google::protobuf::Message& m = msg ? *msg : q;
    WriteText(dir / (name + ".bin"), m.SerializeAsString());
    auto json = plainjson::ToProtoJSON(m);
    ASSERT_OK(json);
    WriteText(dir / (name + ".json"), *json);
  }
  // The descriptor of one message carries its whole file compressed, so the script can list every
  // top-level type from it.
  WriteText(dir / "service.desc", std::string(Descriptor(::service::Query::descriptor()).gzipped));
  WriteText(dir / "check.py", kPython);
  // PYTHONPATH lets the script import the modules generated above. Errors go to a file of their
  // own, so out.txt holds just the line compared below.
  const std::string run = "PYTHONPATH=" + ShellQuote(tmp.path()) + " /usr/bin/python3 " + File("check.py") + " " +
                          ShellQuote(tmp.path()) + " > " + File("out.txt") + " 2> " + File("err.txt");
  ASSERT_EQ(std::system(run.c_str()), 0) << ReadText(dir / "out.txt") << ReadText(dir / "err.txt");
  // The last word is the JSON name of Query's sixth field. It is there only because
  // GzippedFileDescriptor copies JSON names in a step of their own.
  EXPECT_EQ(ReadText(dir / "out.txt"),
            "service/service.proto Query ResourcePolicyQuery ResourcePolicy ActionOutputQuery SourceSingleQuery StopEvent "
            "StatusResponse ChangesArchiveQuery OperationType ResourcePolicyAction deny allow groupBy\n");

  ::service::Query q;
  ASSERT_OK(Unmarshal(ReadText(dir / "query.py.bin"), &q));
  EXPECT_TRUE(MessageDifferencer::Equals(q, SampleQuery()));
  runtimetest::Holder back;
  ASSERT_OK(Unmarshal(ReadText(dir / "holder.py.bin"), &back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, h)) << String(back);
}

}  // namespace
}  // namespace tulvo::runtime
