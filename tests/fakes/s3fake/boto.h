// Runs a short boto3 script against an S3 endpoint, to set up or check a
// bucket from outside the code under test. The script gets `s3` (a client
// on http://<endpoint>, path style, any keys) and `bucket`; what it prints
// is returned.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tulvo::testing {

// Defines s3 and bucket from the command line (endpoint, bucket).
inline constexpr const char* kBotoPrelude =
    "import sys, json, hashlib\n"
    "import boto3\n"
    "from botocore.config import Config\n"
    "s3 = boto3.client('s3', endpoint_url='http://' + sys.argv[1], aws_access_key_id='testkey',\n"
    "                  aws_secret_access_key='testsecret', region_name='us-east-1',\n"
    "                  config=Config(s3={'addressing_style': 'path'}, retries={'max_attempts': 10}))\n"
    "bucket = sys.argv[2]\n";

struct BotoResult {
  int rc = -1;
  std::string out;
};

// The first Python with boto3: Debian's, else the one on PATH (the image's,
// beside moto).
inline const std::string& BotoPython() {
  static const std::string py = [] {
    for (const char* cand : {"/usr/bin/python3", "python3"}) {
      std::string cmd = std::string(cand) + " -c 'import boto3' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) return std::string(cand);
    }
    return std::string();
  }();
  return py;
}

inline BotoResult Boto(const std::string& endpoint, const std::string& bucket, const std::string& script) {
  BotoResult r;
  if (BotoPython().empty()) {
    r.out = "no python3 with boto3";
    return r;
  }
  char path[] = "/tmp/tulvo-boto-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return r;
  close(fd);
  {
    std::ofstream f(path);
    f << kBotoPrelude << script << "\n";
  }
  std::string cmd = BotoPython() + " " + path + " '" + endpoint + "' '" + bucket + "' 2>&1";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int st = pclose(p);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  unlink(path);
  return r;
}

}  // namespace tulvo::testing

namespace tulvo::testing {

// One Python with boto3 kept running for many short scripts: each Run sends
// a script and returns what it printed (a Python start costs about a second).
class BotoSession {
 public:
  BotoSession(const std::string& endpoint, const std::string& bucket) {
    if (BotoPython().empty()) return;
    const std::string loop = std::string(kBotoPrelude) +
        "import traceback, io, contextlib\n"
        "while True:\n"
        "    n = sys.stdin.readline()\n"
        "    if not n: break\n"
        "    src = sys.stdin.read(int(n))\n"
        "    buf = io.StringIO(); rc = 0\n"
        "    try:\n"
        "        with contextlib.redirect_stdout(buf): exec(src, {'s3': s3, 'bucket': bucket, 'json': json, 'hashlib': hashlib})\n"
        "    except Exception:\n"
        "        buf.write(traceback.format_exc()); rc = 1\n"
        "    body = buf.getvalue().encode()\n"
        "    sys.stdout.buffer.write(b'%d %d\\n' % (rc, len(body)) + body); sys.stdout.buffer.flush()\n";
    const std::string py = BotoPython();  // nothing is allocated after the fork
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // Warnings on standard error would break the answers' framing.
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      close(in[1]);
      close(out[0]);
      execlp(py.c_str(), py.c_str(), "-c", loop.c_str(), endpoint.c_str(), bucket.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~BotoSession() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  BotoSession(const BotoSession&) = delete;
  BotoSession& operator=(const BotoSession&) = delete;

  BotoResult Run(const std::string& script) {
    BotoResult r;
    if (!to_ || !from_) {
      r.out = "no python3 with boto3";
      return r;
    }
    fprintf(to_, "%zu\n", script.size());
    fwrite(script.data(), 1, script.size(), to_);
    fflush(to_);
    int rc = -1;
    size_t n = 0;
    if (fscanf(from_, "%d %zu", &rc, &n) != 2 || fgetc(from_) != '\n') {
      r.out = "the boto3 session ended";
      return r;
    }
    r.out.resize(n);
    if (n > 0 && fread(r.out.data(), 1, n, from_) != n) r.out.clear();
    r.rc = rc;
    return r;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace tulvo::testing
