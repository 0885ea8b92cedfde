// The S3 client's hot paths: header signing, the streaming framer and a
// whole exchange through the libcurl transport against the in-process fake.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "rt/io.h"
#include "s3client/client.h"
#include "s3client/pkg/s3signer/signer.h"
#include "tests/fakes/s3fake/s3fake.h"

namespace {

using namespace tulvo::s3client;

void BM_SignV4(benchmark::State& state) {
  for (auto _ : state) {
    http::Request r;
    r.Method = "GET";
    r.URL = *tulvo::rt::url::Parse("http://127.0.0.1:9000/bucket/some/key.txt?prefix=a%2Fb&max-keys=1000");
    r.Header.Set("X-Amz-Content-Sha256", std::string(s3signer::kUnsignedPayload));
    r.Header.Set("X-Amz-Meta-Color", "red");
    s3signer::SignV4(r, "AKIAIOSFODNN7EXAMPLE", "secret", "", "us-east-1");
    benchmark::DoNotOptimize(r.Header.Get("Authorization"));
  }
}
BENCHMARK(BM_SignV4);

// Bytes of payload framed and signed per second.
void BM_StreamingFrame(benchmark::State& state) {
  const int64_t size = state.range(0);
  std::string payload(static_cast<size_t>(size), 'x');
  std::string buf(32 * 1024, '\0');
  for (auto _ : state) {
    http::Request r;
    r.Method = "PUT";
    r.URL = *tulvo::rt::url::Parse("http://127.0.0.1:9000/bucket/obj");
    r.Body = std::make_shared<tulvo::rt::StringReader>(payload);
    s3signer::StreamingSignV4(r, "AK", "secret", "", "us-east-1", size, tulvo::rt::Now());
    while (r.Body->Read(buf).err.ok()) {
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_StreamingFrame)->Arg(1 << 20)->Arg(16 << 20);

// One signed GET of an object of the given size over loopback.
void BM_GetThroughTransport(benchmark::State& state) {
  std::string object(static_cast<size_t>(state.range(0)), 'y');
  tulvo::testing::S3Fake fake([&](const tulvo::testing::FakeRequest&) {
    return tulvo::testing::FakeReply{200, {}, object};
  });
  auto cl = *Client::New(fake.Endpoint(), "AK", "secret", false);
  std::string buf(64 * 1024, '\0');
  for (auto _ : state) {
    RequestMetadata md;
    md.bucketName = "bucket";
    md.objectName = "obj";
    md.bucketLocation = "us-east-1";
    auto res = cl->executeMethod(tulvo::rt::Background(), "GET", md);
    if (!res.err.ok()) {
      state.SkipWithError(res.err.Message().c_str());
      break;
    }
    while (res.resp->Body->Read(buf).err.ok()) {
    }
    (void)res.resp->Body->Close();  // fully drained
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetThroughTransport)->Arg(1024)->Arg(8 << 20);

}  // namespace

BENCHMARK_MAIN();
