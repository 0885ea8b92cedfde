// Runs a short boto3 script against an S3 endpoint, to set up or check a
// bucket from outside the code under test. The script gets `s3` (a client
// on http://<endpoint>, path style, any keys) and `bucket`; what it prints
// is returned.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tulvo::testing {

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
    f << "import sys, json, hashlib\n"
         "import boto3\n"
         "from botocore.config import Config\n"
         "s3 = boto3.client('s3', endpoint_url='http://' + sys.argv[1], aws_access_key_id='testkey',\n"
         "                  aws_secret_access_key='testsecret', region_name='us-east-1',\n"
         "                  config=Config(s3={'addressing_style': 'path'}, retries={'max_attempts': 10}))\n"
         "bucket = sys.argv[2]\n"
      << script << "\n";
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
