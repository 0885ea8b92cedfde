// A user search of 100,000 records (or the count given as the first
// argument) streamed from an in-process identity server on 127.0.0.1
// through the identity client: records per second, and the resident memory
// every tenth of the way (it should stay flat: one record is held at a
// time) with the peak at the end.
//   build/release/bench/tulvo_idm_stream_bench [records]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/micro/rpc/grpc/grpc.h"
#include "common/proto/idm/clients.h"
#include "tests/fakes/idmserver/idmserver.h"

namespace {

using namespace tulvo;

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100'000;
  fakes::IdmServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  tulvo::idm::User like;
  like.set_login("someone");
  like.set_grouppath("/department/team");
  (*like.mutable_attributes())["displayName"] = "Some One";
  (*like.mutable_attributes())["email"] = "someone@example.com";
  like.add_roles()->set_uuid("ROOT_GROUP");
  like.add_policies()->set_subject("user:someone");
  server.GenerateUsers(n, like);

  auto registry = rpc::NewMemoryRegistry();
  if (rt::Error e = server.Server().RegisterIn(*registry, "dovra.grpc.user"); !e.ok()) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  auto users = tulvo::idm::NewUserServiceClient("dovra.grpc.user", rpc::NewGrpcClient({rpc::WithRegistry(registry)}));
  const auto start = std::chrono::steady_clock::now();
  auto stream = users->SearchUser(rt::Background(), tulvo::idm::SearchUserRequest());
  if (!stream) {
    std::fprintf(stderr, "%s\n", stream.error().Message().c_str());
    return 1;
  }
  int got = 0;
  const int tenth = n / 10 > 0 ? n / 10 : 1;
  while (true) {
    auto r = (*stream)->Recv();
    if (!r) {
      if (!r.error().Is(rt::ErrEOF())) {
        std::fprintf(stderr, "after %d records: %s\n", got, r.error().Message().c_str());
        return 1;
      }
      break;
    }
    if (++got % tenth == 0) std::printf("%7d records  RSS %ld KiB\n", got, ResidentKiB());
  }
  (void)(*stream)->Close();  // every reply is read
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%d records in %.3f s: %.0f records/s; peak RSS %ld KiB\n", got, secs, got / secs, ru.ru_maxrss);
  return got == n ? 0 : 1;
}
