// Peak memory of an upload from a pipe: 1 GiB (or the size given in MiB as
// the first argument) written into a pipe by a thread and uploaded through
// the client to a peer process that discards every body, once with its size
// known (parts streamed) and once with an unknown size (parts buffered).
// Each upload runs in a process of its own, which prints its peak RSS.
//   build/release/bench/tulvo_s3client_upload_rss [MiB]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "rt/io.h"
#include "s3client/client.h"

namespace {

using namespace tulvo;

// Bytes read beyond the line stay in `buf` for the next call, so a body that arrived with its
// headers is still there for Discard. False means end of stream or a read error.
bool ReadLine(int fd, std::string& buf, std::string& line) {
  for (;;) {
    auto eol = buf.find("\r\n");
    if (eol != std::string::npos) {
      line = buf.substr(0, eol);
      buf.erase(0, eol + 2);
      return true;
    }
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// Uses up what ReadLine left in `buf` first, then reads no more than the remainder, so that the
// next request's head stays in the socket. With n = 100 and 30 bytes buffered it erases 30 and
// reads 70.
bool Discard(int fd, std::string& buf, int64_t n) {
  int64_t have = std::min<int64_t>(n, static_cast<int64_t>(buf.size()));
  buf.erase(0, static_cast<size_t>(have));
  n -= have;
  char tmp[1 << 16];
  while (n > 0) {
    ssize_t got = ::read(fd, tmp, static_cast<size_t>(std::min<int64_t>(n, sizeof tmp)));
    if (got <= 0) return false;
    n -= got;
  }
  return true;
}

// One connection of the discarding peer: answers the multipart requests.
void Serve(int fd) {
  std::string buf, line;
  while (ReadLine(fd, buf, line)) {
    std::string request = line;
    int64_t length = 0;
    while (ReadLine(fd, buf, line) && !line.empty()) {
      if (strncasecmp(line.c_str(), "content-length:", 15) == 0) length = std::atoll(line.c_str() + 15);
    }
    if (!Discard(fd, buf, length)) break;
    std::string body, extra;
    int status = 200;
    // Both kinds of POST start alike, so the one with `?uploads` must be tested before the general
    // case, which answers as a completed upload.
    if (request.rfind("POST", 0) == 0 && request.find("?uploads") != std::string::npos) {
      body = "<InitiateMultipartUploadResult><UploadId>u</UploadId></InitiateMultipartUploadResult>";
    } else if (request.rfind("POST", 0) == 0) {
      body = "<CompleteMultipartUploadResult><Bucket>bkt</Bucket><ETag>\"x\"</ETag></CompleteMultipartUploadResult>";
    } else if (request.rfind("DELETE", 0) == 0) {
      status = 204;
    } else {
      extra = "ETag: \"e\"\r\n";
    }
    // The connection stays open for further requests, so a 200 reply needs its Content-Length even
    // when the body is empty; a 204 has no body and carries none.
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " No Content") + "\r\n" + extra +
                       (status == 204 ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n";
    std::string out = head + body;
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
  }
  ::close(fd);
}

class PipeReader final : public rt::Reader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  rt::IOResult Read(std::span<char> p) override {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, rt::ErrEOF()};
    return {0, rt::Error::New(std::strerror(errno))};
  }

 private:
  int fd_;
};

// The peak RSS is a high-water mark for the whole life of a process, so a second upload in the
// same process could not show a lower figure than the first.
int Upload(uint16_t port, int64_t size, bool known) {
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  // A pipe holds little, so the writing has to run beside the upload. Closing the write end gives
  // PipeReader its end of file, the one sign of the end when the size is unknown.
  std::thread writer([&] {
    std::string block(1 << 16, 'p');
    for (int64_t left = size; left > 0;) {
      auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
      if (::write(fds[1], block.data(), n) != static_cast<ssize_t>(n)) break;
      left -= static_cast<int64_t>(n);
    }
    ::close(fds[1]);
  });
  auto c = *s3client::Client::New("127.0.0.1:" + std::to_string(port), "AK", "secret", false);
  // The region is set beforehand because Serve has no reply body for a location query.
  c->BucketLocCache().Set("bkt", "us-east-1");
  auto r = c->PutObject("bkt", "obj", std::make_shared<PipeReader>(fds[0]), known ? size : -1);
  writer.join();
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB.
  std::printf("%-13s %6lld MiB uploaded: n=%lld err=%s peak RSS %.1f MiB\n", known ? "known size" : "unknown size",
              static_cast<long long>(size >> 20), static_cast<long long>(r.n), r.err.ok() ? "none" : r.err.String().c_str(),
              static_cast<double>(ru.ru_maxrss) / 1024.0);
  // The caller leaves through _exit, which does not flush stdio buffers.
  std::fflush(stdout);
  return r.err.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The shift turns MiB into bytes: 1024 << 20 is 1073741824.
  int64_t size = (argc > 1 ? std::atoll(argv[1]) : 1024) << 20;
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still zero here, so the kernel picks a free one and getsockname writes
  // it back for the uploads to use.
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 16) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  // The socket already listens before the fork, so a connection made before the peer reaches
  // accept waits in the backlog.
  pid_t peer = ::fork();
  if (peer == 0) {
    for (;;) {
      int fd = ::accept(ls, nullptr, nullptr);
      if (fd < 0) _exit(0);
      std::thread(Serve, fd).detach();
    }
  }
  ::close(ls);
  int rc = 0;
  for (bool known : {true, false}) {
    pid_t up = ::fork();
    if (up == 0) _exit(Upload(ntohs(addr.sin_port), size, known));
    int st = 0;
    ::waitpid(up, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) rc = 1;
  }
  ::kill(peer, SIGTERM);
  ::waitpid(peer, nullptr, 0);
  return rc;
}
