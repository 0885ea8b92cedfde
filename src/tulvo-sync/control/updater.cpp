/*
 * Finds, downloads and installs newer versions of the running executable, reporting each step as
 * messages on a publish/subscribe topic. A request read by the service loop is queued as a check
 * or an apply; both work on one shared state object, so background tasks can outlive the object
 * that started them. A check posts to the update server and keeps the packages newer than the
 * running version. An apply streams a package into a temporary file while hashing it, then
 * compares the checksum, verifies the signature, and only then swaps the file in. Cancelling the
 * context aborts a transfer under way.
 */
#include "tulvo-sync/control/updater.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/log/log.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/service/context/context.h"
#include "rt/chan.h"
#include "rt/group.h"
#include "rt/path.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "rt/text.h"
#include "rt/url.h"
#include "tulvo-sync/common/messages.h"
#include "tulvo-sync/common/version.h"
#include "tulvo-sync/control/commands.h"

namespace tulvo::agent::control {

namespace {

// ---- versions ---------------------------------------------------------------

struct Version {
  // Has at least one number after a successful parse; "v1.4.0-rc.2+build7" gives {1, 4, 0} here
  // and {"rc", "2"} in pre.
  std::vector<unsigned long long> nums;
  std::vector<std::string> pre;
};

// Accepts any count of dot-separated numbers, with an optional leading v, a pre-release part after
// the first dash and a build part after a plus. An empty piece anywhere is an error, so "1..2",
// "1.2-" and "1.2-rc..1" are all rejected.
rt::Result<Version> ParseVersion(std::string_view text) {
  auto bad = [&] { return rt::Unexpected(rt::Errorf("invalid version \"{}\"", text)); };
  std::string_view s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // The build part goes first because it may hold a dash itself: "1.2.0+a-b" must not be taken for
  // a pre-release "b".
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view core = s, pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    if (pre.empty()) return bad();
  }
  Version v;
  while (true) {
    auto dot = core.find('.');
    // Without a further dot the find gives npos, and substr then takes the whole rest; the loop
    // ends after that last piece.
    std::string_view part = core.substr(0, dot);
    // Eighteen digits always fit an unsigned long long, so the stoull below cannot throw on a
    // number that is out of range.
    if (part.empty() || part.size() > 18 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad();
    }
    v.nums.push_back(std::stoull(std::string(part)));
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) return bad();
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
  }
  return v;
}

// True for an empty string too, but ParseVersion lets no empty identifier through to Compare.
bool AllDigits(const std::string& s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); }

// Returns -1, 0 or 1. Numbers decide first, then the pre-release identifiers from left to right.
// The shorter number list is padded with zeros, so 1.2 and 1.2.0 are equal.
int Compare(const Version& a, const Version& b) {
  size_t n = std::max(a.nums.size(), b.nums.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = i < a.nums.size() ? a.nums[i] : 0, y = i < b.nums.size() ? b.nums[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers, a release ranks above its own pre-releases: 1.0.0 is newer than
  // 1.0.0-rc.1. Two versions without a pre-release part are equal here.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = AllDigits(x), ny = AllDigits(y);
    if (nx && ny) {
      // Digit strings are compared by length before text, which ranks "9" below "10" without
      // converting them, so a long identifier cannot overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    }
    if (x != y) return x < y ? -1 : 1;
  }
  // All shared identifiers are equal here, so the longer list wins: 1.0-rc ranks below 1.0-rc.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// ---- HTTP -------------------------------------------------------------------

struct CurlGlobal {
  // Run through a function-local static in Do, so libcurl is initialised once, before the first
  // handle, even when two threads start exchanges together.
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Receives the body of an answer: its status is known when the first bytes
// arrive; returning false aborts the transfer.
using BodySink = std::function<bool(long status, int64_t announced, std::string_view bytes)>;

// What Do needs for one request. Do sends the body only when method is "POST"; with other values
// it makes libcurl's default request, a GET, and method serves just for the error text.
struct Exchange {
  std::string method;
  std::string url;
  std::string body;
  std::vector<std::string> headers;
  bool followRedirects = false;
  rt::Duration timeout{};  // the whole exchange; zero: none
  rt::Duration connectTimeout = std::chrono::seconds(30);
  rt::Duration stallTimeout{};  // no byte for that long; zero: none
};

// Links libcurl's C callbacks to one call of Do and lives on that call's stack. The sink and body
// pointers are borrowed from Do's arguments, so they must stay valid until the transfer returns.
struct ExchangeState {
  CURL* h = nullptr;
  const BodySink* sink = nullptr;
  const std::string* body = nullptr;
  size_t sent = 0;
  // Atomic because the context may be cancelled on another thread while the transfer reads this
  // flag in OnProgress.
  std::atomic<bool> canceled{false};
  // Tells a transfer the sink chose to end from a network failure; libcurl reports the first
  // merely as a write error.
  bool sinkAborted = false;
};

// Called once for each piece of the body, so a sink sees the same status and announced length many
// times. The length is -1 when the server sends none.
size_t OnData(char* data, size_t size, size_t n, void* p) {
  auto* st = static_cast<ExchangeState*>(p);
  long status = 0;
  curl_easy_getinfo(st->h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(st->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (!(*st->sink)(status, length, std::string_view(data, size * n))) {
    st->sinkAborted = true;
    // Taking fewer bytes than offered makes libcurl stop the transfer with an error.
    return 0;
  }
  return size * n;
}

// Hands out the request body piece by piece; sent remembers the position between calls. Once the
// body is used up, k is 0, which libcurl takes as the end of the upload.
size_t OnRead(char* buf, size_t size, size_t n, void* p) {
  auto* st = static_cast<ExchangeState*>(p);
  size_t k = std::min(size * n, st->body->size() - st->sent);
  std::memcpy(buf, st->body->data() + st->sent, k);
  st->sent += k;
  return k;
}

// libcurl calls this regularly, even while no data moves, and a nonzero result aborts the
// transfer. That is how a cancel reaches a stalled connection.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<ExchangeState*>(p)->canceled.load() ? 1 : 0;
}

// One exchange; the status when an answer came (its body went to the sink),
// else the error. The context's end aborts it.
rt::Result<long> Do(const rt::Context& ctx, const Exchange& ex, const BodySink& sink) {
  static CurlGlobal global;
  if (auto err = ctx.Err(); !err.ok()) return rt::Unexpected(err);
  ExchangeState st;
  st.h = curl_easy_init();
  if (!st.h) return rt::Unexpected(rt::Error::New("cannot start an HTTP exchange"));
  st.sink = &sink;
  st.body = &ex.body;
  curl_slist* headers = nullptr;
  for (const auto& h : ex.headers) headers = curl_slist_append(headers, h.c_str());
  // An empty value removes the header libcurl would add by itself, so an upload does not pause to
  // wait for a "100 Continue" answer.
  headers = curl_slist_append(headers, "Expect:");
  CURL* h = st.h;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  // A package URL comes from the update list: never a local file, nor a
  // request of another protocol to a local service, also after a redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  // Progress callbacks are off by default; without this line OnProgress would not run and a cancel
  // would have no effect on the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(std::chrono::duration_cast<std::chrono::milliseconds>(ex.connectTimeout).count()));
  if (ex.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(std::chrono::duration_cast<std::chrono::milliseconds>(ex.timeout).count()));
  }
  if (ex.stallTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl counts whole seconds here and reads 0 as no limit, so a shorter setting is raised:
    // 500 ms is cut to 0 and then becomes 1 second.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(ex.stallTimeout).count())));
  }
  if (ex.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (ex.method == "POST") {
    // Uploaded through the read callback: CURLOPT_POST would add a form
    // content type of its own.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &st);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(ex.body.size()));
  }
  // Only sets a flag, as a libcurl handle must not be touched from another thread during a
  // transfer. The transfer itself ends at the next OnProgress call.
  auto hook = ctx.OnCancel([&st] { st.canceled = true; });
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  if (rc == CURLE_OK) return status;
  // A sink that stops the transfer still yields a status, not an error. Callers must therefore
  // record why their sink refused and look at that before they trust the body to be complete.
  if (st.sinkAborted) return status;
  if (st.canceled) return rt::Unexpected(ctx.Err().ok() ? rt::ErrCanceled() : ctx.Err());
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return rt::Unexpected(rt::Errorf("{} \"{}\": {}", ex.method, ex.url, text));
}

// "localhost", or an IP literal of 127.0.0.0/8 or ::1; a name that merely
// begins like one ("127.0.0.1.example.org") is not.
bool IsLoopbackHost(const std::string& host) {
  if (rt::EqualFold(host, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// At most max bytes of an answer's body, with every byte outside printable
// ASCII shown as '?': a server's error text for a status line, never raw
// content in a log line or a client's status.
std::string PrintableExcerpt(std::string_view body, size_t max) {
  std::string out;
  for (char c : body.substr(0, max)) out += c >= 0x20 && c < 0x7f ? c : '?';
  // The dots come on top of max, so with max 200 a body of 201 bytes gives 203 characters, and one
  // of exactly 200 bytes is shown without dots.
  if (body.size() > max) out += "...";
  return out;
}

// How much of an error answer's body its status shows.
constexpr size_t kErrorExcerpt = 200;

// ---- files ------------------------------------------------------------------

std::string RunningExecutable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

rt::Error CopyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return ec ? rt::Errorf("copy {} {}: {}", from, to, ec.message()) : rt::Error();
}

// Moves target to backup, then the verified new file onto target; on a
// failure of the second step the backup goes back. A backup on another file
// system is a copy, so the target is never missing.
rt::Error Replace(const std::string& target, const std::string& fresh, const std::string& backup) {
  ::unlink(backup.c_str());
  bool copied = false;
  if (::rename(target.c_str(), backup.c_str()) != 0) {
    // Only a backup path on another file system falls back to copying; any other failure ends here
    // with the target still in its place.
    if (errno != EXDEV) return rt::PathError("rename", target, errno);
    if (auto err = CopyFile(target, backup); !err.ok()) return err;
    copied = true;
  }
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    // Saved at once, because the calls that follow may overwrite errno.
    int e = errno;
    auto failed = rt::PathError("rename", fresh, e);
    // After a copy the target was never moved, so there is nothing to put back; only a renamed
    // target needs to return.
    if (!copied && ::rename(backup.c_str(), target.c_str()) != 0) {
      return rt::Errorf("{} (and the backup could not be moved back: {})", failed.Message(),
                        rt::PathError("rename", backup, errno).Message());
    }
    return failed;
  }
  return {};
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Decodes the padded form only, and the input must hold no line breaks. An empty input gives an
// empty result.
rt::Result<std::string> DecodeBase64(const std::string& in) {
  if (in.size() % 4 != 0) return rt::Unexpected(rt::Errorf("illegal base64 data at input byte {}", in.size() - in.size() % 4));
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  if (n < 0) return rt::Unexpected(rt::Error::New("illegal base64 data"));
  size_t pad = 0;
  // EVP_DecodeBlock counts the padding as zero bytes, which have to be cut off: "TWE=" returns 3
  // with one pad character, leaving the 2 bytes "Ma".
  if (!in.empty() && in.back() == '=') pad = in.size() >= 2 && in[in.size() - 2] == '=' ? 2 : 1;
  out.resize(size_t(n) - pad);
  return out;
}

// Takes the oldest entry of this thread's OpenSSL error queue, if there is one. Entries left over
// from earlier calls would therefore show up here, which is why VerifySignature clears the queue.
std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return e ? fmt::format("{}: {}", what, buf) : std::string(what);
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The first PEM block's body read as a PKCS #1 RSA public key, whatever its
// label says.
rt::Result<PKey> ReadPublicKey(const std::string& text) {
  if (text.empty()) return rt::Unexpected(rt::Error::New("empty public key"));
  auto begin = text.find("-----BEGIN ");
  // The 11 is the length of "-----BEGIN ", so the search finds the dashes that close the label. A
  // miss is carried along as npos through each step and is tested once, after the last.
  auto labelEnd = begin == std::string::npos ? begin : text.find("-----", begin + 11);
  auto end = labelEnd == std::string::npos ? labelEnd : text.find("-----END ", labelEnd + 5);
  if (end == std::string::npos) return rt::Unexpected(rt::Error::New("cannot decode public key as PEM format"));
  std::string body;
  // PEM breaks its base64 into lines, and DecodeBase64 needs the characters without any white
  // space.
  for (char c : text.substr(labelEnd + 5, end - labelEnd - 5)) {
    if (!std::isspace(static_cast<unsigned char>(c))) body += c;
  }
  auto der = DecodeBase64(body);
  if (!der) return rt::Unexpected(rt::Error::New("cannot decode public key as PEM format"));
  // d2i_PublicKey moves the pointer it is given, so it gets a separate variable; der must outlive
  // the call, as p points into it.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKey key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(der->size())));
  if (!key) return rt::Unexpected(rt::Error::New(OpenSSLError("cannot read the RSA public key")));
  return key;
}

// Expects the raw 32-byte SHA-256 digest, not the file's content or a hex string: EVP_PKEY_verify
// does no hashing of its own. Setting the digest type makes the check cover the algorithm
// identifier inside the PKCS #1 v1.5 padding too.
rt::Error VerifySignature(EVP_PKEY* key, const std::string& digest, const std::string& signature) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  if (!c) return rt::Error::New("crypto/rsa: verification error");
  int ok = EVP_PKEY_verify_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(c, EVP_sha256()) == 1 &&
           EVP_PKEY_verify(c, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                           reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  EVP_PKEY_CTX_free(c);
  ERR_clear_error();
  return ok ? rt::Error() : rt::Error::New("crypto/rsa: verification error");
}

nlohmann::ordered_json PackageJson(const update::Package& p) { return plainjson::ToPlainJSON(p); }

}  // namespace

// Gives -1, 0 or 1 for a older than, equal to or newer than b, or the error of the first one that
// does not parse. Build parts do not count, so 1.2.0+5 equals 1.2.
rt::Result<int> CompareVersions(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  if (!va) return rt::Unexpected(va.error());
  auto vb = ParseVersion(b);
  if (!vb) return rt::Unexpected(vb.error());
  return Compare(*va, *vb);
}

// ---- the service --------------------------------------------------------------

struct Updater::State {
  UpdaterOptions opts;
  PubSub* bus = nullptr;
  config::Global* cfg = nullptr;
  rt::Context logCtx;
  rt::CancelContext root;  // ends the work under way on Stop
  rt::Chan<rt::Unit> stop{1};
  // These two flags refuse overlapping work also for direct calls to LoadUpdates and ApplyUpdate,
  // which do not pass through Serve's queue.
  std::atomic<bool> checking{false};
  std::atomic<bool> installing{false};
};

// Asks the update server for packages and returns those newer than the running version, in the
// server's order. Clients see "checking" and then one of "error", "available" or "up-to-date". The
// inner lambda gathers every failure into one result, so the final status is published in one
// place.
Updater::CheckResult Updater::LoadUpdatesWith(const std::shared_ptr<State>& st, const rt::Context& ctx, const Topic<common::UpdateMessage>& topic) {
  auto logger = log::Logger(st->logCtx);
  auto publish = [&](common::UpdateCheckStatus s) { st->bus->Publish(std::move(s), topic); };
  if (st->checking.exchange(true)) {
    // The check under way reports to every client; a second one would only
    // repeat it.
    return {{}, rt::Error::New("a check for updates is already running")};
  }
  struct Reset {
    std::atomic<bool>& f;
    // Makes the early release count once. Without it the destructor would clear the flag a second
    // time, perhaps while another caller's check already holds it.
    bool armed = true;
    void Now() {
      if (std::exchange(armed, false)) f = false;
    }
    ~Reset() { Now(); }
  } reset{st->checking};
  publish({.CheckStatus = "checking"});
  auto result = [&]() -> CheckResult {
    auto u = st->cfg->Updates();
    if (u.UpdateUrl.empty()) return {{}, rt::Error::New("empty server url")};
    auto parsed = rt::url::Parse(u.UpdateUrl);
    if (!parsed) return {{}, parsed.error()};
    // Packages are trusted by their signature, but the list that names them
    // must not come from anyone on the network path.
    if (parsed->Scheme != "https" && !(parsed->Scheme == "http" && IsLoopbackHost(parsed->Hostname()))) {
      return {{}, rt::Errorf("the update server must be reached over https: {}", parsed->Redacted())};
    }
    std::string trimmed = parsed->Path;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(0, 1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    if (trimmed.empty()) {
      parsed->Path = "/a/update-server";
      parsed->RawPath.clear();
    }
    std::string channel = u.UpdateChannel.empty() ? "stable" : u.UpdateChannel;
    // Parsed just to fail early. With an unreadable running version each comparison below would
    // fail, each package would be skipped, and the check would wrongly end as "up-to-date".
    auto running = ParseVersion(st->opts.Version);
    if (!running) return {{}, running.error()};
    update::UpdateRequest req;
    req.set_packagename(common::PackageType);
    req.set_channel(channel);
    req.set_currentversion(st->opts.Version);
    req.set_goos("linux");
    req.set_goarch("amd64");
    logger.Info("Posting Request for update");
    auto body = update::ToServerJSON(req);
    if (!body) return {{}, body.error()};
    std::string target = parsed->String();
    while (!target.empty() && target.back() == '/') target.pop_back();
    target += "/";
    std::string answer;
    bool tooLong = false;
    BodySink sink = [&](long, int64_t, std::string_view bytes) {
      // Caps the answer at 16 MiB, that is 16777216 bytes. The assignment inside the return both
      // notes the reason and yields false, which stops the transfer.
      if (answer.size() + bytes.size() > (16u << 20)) return !(tooLong = true);
      answer.append(bytes);
      return true;
    };
    // Redirects are not followed here, so the rule on https above holds for the address that
    // really answers; a redirect ends as an error through the status test.
    auto status = Do(ctx, {.method = "POST", .url = target, .body = *body, .headers = {"Content-Type: application/json"},
                           .timeout = st->opts.CheckTimeout, .connectTimeout = st->opts.ConnectTimeout},
                     sink);
    if (!status) return {{}, status.error()};
    if (*status != 200) return {{}, rt::Errorf("could not connect to the update server, error code was {}", *status)};
    if (tooLong) return {{}, rt::Error::New("the update server's answer is too large")};
    update::UpdateResponse resp;
    if (auto err = update::FromServerJSON(answer, &resp); !err.ok()) return {{}, err};
    CheckResult out;
    for (const auto& p : resp.availablebinaries()) {
      auto cmp = CompareVersions(p.version(), st->opts.Version);
      if (!cmp) {
        // One unreadable entry does not spoil the list; the others are still offered.
        logger.Warn("Ignoring a package whose version does not read: " + cmp.error().Message());
      } else if (*cmp > 0) {
        out.Packages.push_back(p);
      }
    }
    return out;
  }();
  common::UpdateCheckStatus final;
  if (!result.Err.ok()) {
    final.CheckStatus = "error";
    final.Error = result.Err.Message();
    logger.Error("Update check failed: " + final.Error);
  } else if (!result.Packages.empty()) {
    final.CheckStatus = "available";
    for (const auto& p : result.Packages) final.Binaries.push_back(PackageJson(p));
  } else {
    final.CheckStatus = "up-to-date";
  }
  // Ended before the final status goes out: a client that asks again as soon
  // as it reads it must not find this check still running.
  reset.Now();
  publish(std::move(final));
  return result;
}

// Installs one package, or with dryRun only downloads and verifies it. The outcome is published,
// not returned: "downloading" with a fraction, then "done" or "error". Each exit of the inner
// lambda passes through the same cleanup of the temporary file.
void Updater::ApplyUpdateWith(const std::shared_ptr<State>& st, const rt::Context& ctx, const update::Package& pkg, bool dryRun,
                     const Topic<common::UpdateMessage>& topic) {
  auto logger = log::Logger(st->logCtx);
  auto pkgJson = PackageJson(pkg);
  auto publish = [&](std::string status, float progress, std::string error) {
    st->bus->Publish(common::UpdateApplyStatus{.ApplyStatus = std::move(status), .Package = pkgJson, .Progress = progress,
                                               .Error = std::move(error)},
                     topic);
  };
  if (st->installing.exchange(true)) {
    publish("error", 0, "an update is already being installed");
    return;
  }
  struct Reset {
    std::atomic<bool>& f;
    ~Reset() { f = false; }
  } reset{st->installing};

  std::string tmpPath;
  auto err = [&]() -> rt::Error {
    auto cmp = CompareVersions(pkg.version(), st->opts.Version);
    if (!cmp) return cmp.error();
    // An equal version goes ahead, so the running version can be installed again. CheckResult
    // lists only newer ones, but an apply request carries its own package and needs this test.
    if (*cmp < 0) return rt::Errorf("refusing to install version {}: it is older than the running version {}", pkg.version(), st->opts.Version);
    auto key = ReadPublicKey(st->cfg->Updates().UpdatePublicKey);
    if (!key) return key.error();
    if (pkg.binarychecksum().empty() || pkg.binarysignature().empty()) return rt::Error::New("Missing checksum and signature infos");
    auto checksum = DecodeBase64(pkg.binarychecksum());
    if (!checksum) return checksum.error();
    auto signature = DecodeBase64(pkg.binarysignature());
    if (!signature) return signature.error();

    std::string target = st->opts.Executable;
    if (target.empty()) return rt::Error::New("cannot find the running executable");
    std::string backupDir = rt::path::Join(st->opts.DataDir, "backups");
    std::string backup = rt::path::Join(backupDir, "revision-" + st->opts.BuildStamp);
    std::error_code ec;
    std::filesystem::create_directories(backupDir, ec);
    // Falls back to the data directory itself when the subdirectory cannot be made. The build
    // stamp in the name means that replacing the same build again overwrites its earlier backup.
    if (ec) backup = rt::path::Join(st->opts.DataDir, "revision-" + st->opts.BuildStamp);
    else ::chmod(backupDir.c_str(), 0755);

    // A private file beside the target, so the final rename stays on one
    // file system; it holds nothing usable until both checks passed.
    std::string dir = rt::path::Dir(target);
    // For /opt/app/agent this gives /opt/app/.agent.new.XXXXXX. A dry run renames nothing, so it
    // can use the data directory and needs no write access beside the executable.
    std::string pattern = rt::path::Join(dryRun ? st->opts.DataDir : dir, "." + rt::path::Base(target) + ".new.XXXXXX");
    // mkostemp writes the chosen name over the X characters, so it needs a writable,
    // zero-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return rt::PathError("open", pattern, errno);
    tmpPath = name.data();

    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    // The list's size when it gives one, else the cap: a body that never
    // ends must not fill the disk before the checksum can fail.
    const int64_t limit = pkg.binarysize() > 0 ? pkg.binarysize() : st->opts.DownloadCap;
    std::string errorBody;
    rt::Error writeErr;
    int64_t count = 0;
    int lastPercent = 0;
    float lastPublished = 0;
    BodySink sink = [&](long status, int64_t announced, std::string_view bytes) {
      // No HTTP status: not an answer of an HTTP server, whose bytes are
      // nobody's business.
      if (status < 100) return false;
      if (status != 200) {
        // Keeps one byte more than the excerpt shows, 201 in all, so PrintableExcerpt can tell
        // that the text was cut. Later bytes are dropped but the transfer goes on.
        if (errorBody.size() < kErrorExcerpt + 1) errorBody.append(bytes.substr(0, kErrorExcerpt + 1 - errorBody.size()));
        return true;
      }
      // The announced length can refuse a download at its first bytes, but it is -1 when unknown
      // and need not be true, so the bytes received are counted as well.
      if (announced > limit || count + int64_t(bytes.size()) > limit) {
        writeErr = pkg.binarysize() > 0
                       ? rt::Errorf("the download is larger than the package's size of {} bytes", limit)
                       : rt::Errorf("the download is larger than {} bytes, the most an update may be", limit);
        return false;
      }
      // write may take only part of the bytes, so the loop goes on from where it stopped; a call
      // interrupted by a signal is simply repeated.
      for (size_t off = 0; off < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          writeErr = rt::PathError("write", tmpPath, errno);
          return false;
        }
        off += size_t(n);
      }
      // Hashing the pieces as they are written spares reading the file again; they must arrive
      // here in order and once each.
      EVP_DigestUpdate(md, bytes.data(), bytes.size());
      count += int64_t(bytes.size());
      if (announced > 0) {
        int percent = int(count * 100 / announced);
        float fraction = float(double(count) / double(announced));
        // Limits messages to steps of over one percent. With 1000 bytes announced and pieces of 4,
        // byte 12 publishes 0.012; byte 20 reaches 2 percent but is below 0.022, so the next
        // message comes at byte 32. Without an announced length there is no progress at all.
        if (percent != lastPercent && fraction > lastPublished + 0.01f) {
          lastPublished = fraction;
          publish("downloading", fraction, "");
        }
        lastPercent = percent;
      }
      return true;
    };
    // Has no limit on the total time, as a large package on a slow line may take long; only a
    // stalled transfer is given up.
    auto status = Do(ctx, {.method = "GET", .url = pkg.binaryurl(), .followRedirects = true,
                           .connectTimeout = st->opts.ConnectTimeout, .stallTimeout = st->opts.StallTimeout},
                     sink);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EVP_DigestFinal_ex(md, digest, &digestLen);
    EVP_MD_CTX_free(md);
    // Flushes the content to disk before the rename, so that a crash after it does not leave an
    // executable with missing data. A failure counts only once the download itself proved good.
    int syncErr = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Must come before the status tests: when the sink stops the transfer, Do still returns the
    // server's 200, and a cut file would otherwise go on to the checksum with a misleading error.
    if (!writeErr.ok()) return writeErr;
    if (!status) return status.error();
    if (*status < 100) return rt::Errorf("error while downloading binary: no HTTP answer from {}", pkg.binaryurl());
    if (*status != 200) {
      return rt::Errorf("error while downloading binary: {} (status {})", PrintableExcerpt(errorBody, kErrorExcerpt), *status);
    }
    if (syncErr) return rt::PathError("fsync", tmpPath, syncErr);
    std::string got(reinterpret_cast<char*>(digest), digestLen);
    if (got != *checksum) {
      return rt::Errorf("Updated file has wrong checksum. Expected: {}, got: {}",
                        Hex(reinterpret_cast<const unsigned char*>(checksum->data()), checksum->size()), Hex(digest, digestLen));
    }
    // Verifies over the digest computed from the received bytes, not over the one the list
    // supplied.
    if (auto verr = VerifySignature(key->get(), got, *signature); !verr.ok()) return verr;
    if (dryRun) {
      logger.Info("Dry run: the package downloaded and verified; nothing replaced");
      return {};
    }
    // mkostemp creates the file readable and writable by its owner only, so it becomes executable
    // here, after both checks.
    if (::chmod(tmpPath.c_str(), 0755) != 0) return rt::PathError("chmod", tmpPath, errno);
    if (auto rerr = Replace(target, tmpPath, backup); !rerr.ok()) return rerr;
    // The file now is the target, so there is no temporary file left; an empty path makes the
    // cleanup below skip it.
    tmpPath.clear();
    logger.Info("Update " + pkg.version() + " installed; the previous executable is kept as " + backup);
    return {};
  }();
  if (!tmpPath.empty()) ::unlink(tmpPath.c_str());
  if (!err.ok()) {
    logger.Error("Update failed: " + err.Message());
    publish("error", 0, err.Message());
    return;
  }
  publish("done", 1, "");
}

// Fills each option left empty with its default, so the other methods can use them without testing
// again.
Updater::Updater(UpdaterOptions opts) : st_(std::make_shared<State>()) {
  st_->opts = std::move(opts);
  st_->bus = st_->opts.Bus ? st_->opts.Bus : &GetBus();
  st_->cfg = st_->opts.Config ? st_->opts.Config : &config::Default();
  // Looked up now, before this object replaces anything: Linux follows the running file through a
  // rename, so after an install the same link would lead to the backup.
  if (st_->opts.Executable.empty()) st_->opts.Executable = RunningExecutable();
  if (st_->opts.DataDir.empty()) st_->opts.DataDir = st_->cfg->DataDir();
  if (st_->opts.Version.empty()) st_->opts.Version = common::Version;
  if (st_->opts.BuildStamp.empty()) st_->opts.BuildStamp = common::BuildStamp;
  st_->logCtx = servicecontext::WithServiceColor(servicecontext::WithServiceName(rt::Background(), "update.service"), 32);
  st_->root = rt::WithCancel(rt::Background());
}

Updater::~Updater() { Stop(); }

std::shared_ptr<Updater> NewUpdater(UpdaterOptions opts) { return std::make_shared<Updater>(std::move(opts)); }

// Runs until Stop is called or the subscription closes, then waits for the work task to finish.
// The loop only reads and queues messages, so it can still react to a stop during a long download.
rt::Error Updater::Serve() {
  auto st = st_;
  auto logger = log::Logger(st->logCtx);
  logger.Info("Starting Updater Service");
  auto sub = st->bus->Subscribe(TopicUpdate);
  // Checks and applies run one at a time, in the order asked, on one task:
  // a burst of requests never takes a task each, nor do two applies ever
  // replace the executable at once.
  auto work = std::make_shared<rt::Serial>();
  rt::Go([work] { work->Run(); });
  if (st->cfg->Updates().Frequency == "restart") {
    // Stop cancels root; the stop signal itself is left for the loop below,
    // which would otherwise never end if this task took it.
    rt::Go([st] {
      // The result is the position of the case that fired: 0 for the ended context, 1 for the
      // delay. This check runs on its own task, not in the work queue, so only the checking flag
      // keeps it apart from a requested one.
      int fired = rt::Select().Done(st->root.ctx).After(st->opts.RestartCheckDelay).Wait();
      if (fired == 1) LoadUpdatesWith(st, st->root.ctx, TopicUpdate);
    });
  }
  for (;;) {
    std::optional<common::UpdateMessage> msg;
    int fired = rt::Select().Recv(sub, msg).Recv(st->stop).Wait();
    // Position 1 is the stop signal; an empty message means that the subscription has closed.
    if (fired == 1 || !msg) break;
    // Other messages on the topic, such as the statuses this service publishes itself, match
    // neither branch and are passed over.
    if (std::holds_alternative<common::UpdateCheckRequest>(*msg)) {
      work->Post([st] { LoadUpdatesWith(st, st->root.ctx, TopicUpdate); });
    } else if (const auto* apply = std::get_if<common::UpdateApplyRequest>(&*msg)) {
      if (!apply->Package) {
        // Malformed requests are only logged; no "error" status goes out, and the loop carries on
        // with the next message.
        logger.Error("Apply request provided with empty package!");
        continue;
      }
      update::Package pkg;
      if (auto err = plainjson::FromPlainJSON(*apply->Package, &pkg); !err.ok()) {
        logger.Error("Apply request with a package that does not read: " + err.Message());
        continue;
      }
      bool dry = apply->DryRun;
      work->Post([st, pkg, dry] { ApplyUpdateWith(st, st->root.ctx, pkg, dry, TopicUpdate); });
    }
  }
  st->bus->Unsubscribe(sub);
  // Stop cancelled root: what is left ends at once.
  work->CloseAndWait();
  return {};
}

// Signals the loop in Serve and cancels root, which aborts a queued or running check or apply. It
// may be called more than once, as the destructor does after an explicit call; the log line
// appears only when the signal was accepted.
void Updater::Stop() {
  auto st = st_;
  if (!st) return;
  if (st->stop.TrySend(rt::Unit{})) log::Logger(st->logCtx).Info("Stopping Updater Service");
  st->root.cancel();
}

// Runs on the caller's thread and under the caller's context, so Stop does not end it unless that
// context is cancelled too. The same holds for ApplyUpdate.
Updater::CheckResult Updater::LoadUpdates(const rt::Context& ctx, const Topic<common::UpdateMessage>& topic) {
  return LoadUpdatesWith(st_, ctx, topic);
}

void Updater::ApplyUpdate(const rt::Context& ctx, const update::Package& pkg, bool dryRun, const Topic<common::UpdateMessage>& topic) {
  ApplyUpdateWith(st_, ctx, pkg, dryRun, topic);
}

}  // namespace tulvo::agent::control
