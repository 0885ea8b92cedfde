// Our encodings of a schema's messages against an independent reader:
// Debian's python3-protobuf, with modules protoc generates from our .proto
// files at test time, reads each message's binary form and canonical JSON
// into equal messages and writes bytes that we read back into an equal
// message.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "tests/testutil/files.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::testutil {

// Why the cross-check cannot run here, empty when it can.
inline std::string PythonProtobufMissing() {
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) return "protoc is not on PATH";
  if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
    return "Debian's python3-protobuf is not installed (scripts/setup installs it)";
  }
  return "";
}

// Runs the cross-check over messages; protoDir holds our .proto files (and
// third_party/ those we import). Each message's schema file and what it
// imports, but protobuf's own, are generated.
inline void ExpectPythonReadsBack(const std::string& protoDir,
                                  const std::vector<const google::protobuf::Message*>& messages) {
  constexpr char kPython[] = R"PY(
import importlib, sys
from google.protobuf import json_format

d = sys.argv[1]
def read(name, mode="rb"):
    with open(d + "/" + name, mode) as f:
        return f.read()

for arg in sys.argv[2:]:
    tag, module, name = arg.split(":")
    cls = importlib.import_module(module)
    for part in name.split("."):
        cls = getattr(cls, part)
    from_bin = cls.FromString(read(tag + ".bin"))
    from_json = json_format.Parse(read(tag + ".json", "r"), cls())
    if from_bin != from_json:
        print("differ:", tag, name, from_bin, from_json)
        sys.exit(1)
    with open(d + "/" + tag + ".py.bin", "wb") as f:
        f.write(from_bin.SerializeToString(deterministic=True))
    print(tag, name, "ok")
)PY";
  TempDir tmp{"tulvo-crosscheck"};
  ASSERT_FALSE(tmp.path().empty());

  std::set<std::string> files;
  std::function<void(const google::protobuf::FileDescriptor*)> collect = [&](const google::protobuf::FileDescriptor* f) {
    if (f->name().rfind("google/protobuf/", 0) == 0 || !files.insert(f->name()).second) return;
    for (int i = 0; i < f->dependency_count(); ++i) collect(f->dependency(i));
  };
  for (const auto* m : messages) collect(m->GetDescriptor()->file());
  std::string protoc = "protoc --proto_path=" + ShellQuote(protoDir + "/third_party") +
                       " --proto_path=" + ShellQuote(protoDir) + " --python_out=" + ShellQuote(tmp.path());
  for (const auto& f : files) protoc += " " + ShellQuote(f);
  ASSERT_EQ(std::system(protoc.c_str()), 0) << protoc;

  std::string args, want;
  for (size_t i = 0; i < messages.size(); ++i) {
    const google::protobuf::Descriptor* d = messages[i]->GetDescriptor();
    const std::string tag = "m" + std::to_string(i);
    std::string module = d->file()->name();
    module = module.substr(0, module.size() - std::string(".proto").size()) + "_pb2";
    for (char& c : module) c = c == '/' ? '.' : c;
    const std::string pkg = d->file()->package();
    const std::string name = pkg.empty() ? d->full_name() : d->full_name().substr(pkg.size() + 1);
    args += " " + ShellQuote(tag + ":" + module + ":" + name);
    want += tag + " " + name + " ok\n";
    WriteText(tmp.Join(tag + ".bin"), messages[i]->SerializeAsString());
    auto json = plainjson::ToProtoJSON(*messages[i]);
    ASSERT_OK(json);
    WriteText(tmp.Join(tag + ".json"), *json);
  }
  WriteText(tmp.Join("check.py"), kPython);
  const std::string run = "PYTHONPATH=" + ShellQuote(tmp.path()) + " /usr/bin/python3 " + ShellQuote(tmp.Join("check.py")) +
                          " " + ShellQuote(tmp.path()) + args + " > " + ShellQuote(tmp.Join("out.txt")) + " 2> " +
                          ShellQuote(tmp.Join("err.txt"));
  ASSERT_EQ(std::system(run.c_str()), 0) << ReadText(tmp.Join("out.txt")) << ReadText(tmp.Join("err.txt"));
  EXPECT_EQ(ReadText(tmp.Join("out.txt")), want);

  for (size_t i = 0; i < messages.size(); ++i) {
    std::unique_ptr<google::protobuf::Message> back(messages[i]->New());
    ASSERT_OK(runtime::Unmarshal(ReadText(tmp.Join("m" + std::to_string(i) + ".py.bin")), back.get()));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, *messages[i])) << runtime::String(*back);
  }
}

}  // namespace tulvo::testutil
