// A stream-layer member for the tests: `tulvo_raft_stream_peer <bus url>
// <address>` prints "ready", then echoes every accepted stream's bytes back;
// a read of exactly "CLOSE" closes that stream from this side. It prints the
// layer's log lines ("log ...") and how each stream ended ("ended <peer>:
// <error>"), and ends with its parent or after a minute.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "raft-bus/outlines.h"
#include "raft-bus/stream.h"

using namespace tulvo;

namespace {

void Say(std::string_view s) { raftbus::PrintLine(s); }

void Echo(std::shared_ptr<raftbus::Stream> s) {
  std::vector<char> buf(64 << 10);
  for (;;) {
    rt::IOResult r = s->Read(buf);
    if (!r.err.ok()) {
      Say("ended " + s->RemoteAddr() + ": " + r.err.Message());
      return;
    }
    if (std::string_view(buf.data(), r.n) == "CLOSE") {
      (void)s->Close();  // the peer asked to close; nobody is left to tell
      continue;
    }
    if (rt::IOResult w = s->Write(std::span<const char>(buf.data(), r.n)); !w.err.ok()) {
      Say("write failed: " + w.err.Message());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the test, however the test ends
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, argv[1]) != NATS_OK) return 1;
  raftbus::BusConn conn(nc, [](natsConnection* c) { natsConnection_Destroy(c); });
  auto layer = raftbus::NewStreamLayer(argv[2], conn, std::chrono::seconds(1), [](std::string_view line) {
    Say("log " + std::string(line));
  });
  if (!layer) return 1;
  ::alarm(60);  // SIGALRM's default action ends the process after a minute
  Say("ready");
  // One echo per stream the test opens (a handful); they end with the process.
  std::vector<std::jthread> echoes;
  for (;;) {
    auto s = (*layer)->Accept();
    if (!s) {
      Say("accept failed: " + s.error().Message());
      std::_Exit(1);  // the echoes may still wait on their streams: not joined
    }
    echoes.emplace_back(Echo, std::move(*s));
  }
}
