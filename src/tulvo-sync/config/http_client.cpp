/*
 * Runs one blocking libcurl exchange per call and turns it into an answer or an error. The
 * callbacks share one Transfer, a local of HttpDo, where the body and the latest status line
 * collect. A callback can't return an error of its own, it can just make curl_easy_perform fail,
 * so it leaves a flag in the Transfer or obeys one set there. HttpDo reads those flags afterwards
 * to name the real reason before it falls back to curl's own text.
 */
#include "tulvo-sync/config/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace tulvo::agent::config {

namespace {

constexpr long kBodyLimit = 8L << 20;  // no answer of these servers is near this

struct Transfer {
  std::string body;
  std::string statusLine;
  bool tooLarge = false;
  // Set by the cancel hook while the calling thread sits in curl_easy_perform, hence atomic.
  std::atomic<bool> cancelled{false};
};

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  // Checked before the append, so the body never grows past the limit: exactly 8388608 bytes pass,
  // one more ends the transfer. Returning less than len makes curl fail with a write error.
  if (t->body.size() + len > static_cast<size_t>(kBodyLimit)) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  // Each response (a 100 Continue first, say) starts with its status line.
  if (line.starts_with("HTTP/")) t->statusLine = std::string(line);
  return size * n;
}

// A non-zero return makes curl abort. Curl calls this about once a second even when no data moves,
// so a cancellation can take that long to be noticed.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->cancelled.load() ? 1 : 0;
}

// "HTTP/1.1 404 Not Found\r\n" -> "404 Not Found".
std::string StatusText(const std::string& line, long code) {
  std::string_view v(line);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  size_t sp = v.find(' ');
  // An empty line or one without a space leaves just the number, such as "204".
  if (sp == std::string_view::npos) return std::to_string(code);
  return std::string(v.substr(sp + 1));
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

rt::Result<HttpAnswer> HttpDo(const rt::Context& ctx, const HttpCall& call) {
  GlobalInit();
  if (ctx && !ctx.Err().ok()) return rt::Unexpected(ctx.Err());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return rt::Unexpected(rt::Error::New("cannot make an HTTP request: curl_easy_init failed"));
  CURL* c = h.get();
  Transfer t;
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary string may die at once.
  for (const auto& [k, v] : call.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // curl adds these on its own otherwise.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);

  // Curl takes 0 as "no time-out", and a time-out below one millisecond truncates to 0, so the
  // least value is 1.
  long timeoutMs = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(call.timeout).count());
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Without this curl never calls OnProgress and a cancellation would go unseen.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (call.insecureSkipVerify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (call.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Curl keeps this pointer without copying. The body belongs to the caller's HttpCall, which
    // outlives the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (!call.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
  }

  rt::CancelHook hook;
  // The hook writes into the local t, so it is released as soon as the transfer ends.
  if (ctx) hook = ctx.OnCancel([&t] { t.cancelled = true; });
  CURLcode rc = curl_easy_perform(c);
  hook.Release();

  std::string target = call.method + " " + call.url;
  if (rc != CURLE_OK) {
    // Cancellation is looked at first, since curl reports it merely as a callback abort. If the
    // transfer finished in spite of a late cancel, the answer is still returned.
    if (t.cancelled && ctx) return rt::Unexpected(rt::Wrapf(ctx.Err(), "{}", target));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return rt::Unexpected(rt::Errorf("{}: timed out after {}", target, rt::FormatDuration(call.timeout)));
    }
    if (t.tooLarge) return rt::Unexpected(rt::Errorf("{}: answer larger than {} bytes", target, kBodyLimit));
    return rt::Unexpected(rt::Errorf("{}: {}", target, curl_easy_strerror(rc)));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  HttpAnswer a;
  a.status = static_cast<int>(code);
  a.statusText = StatusText(t.statusLine, code);
  a.body = std::move(t.body);
  return a;
}

}  // namespace tulvo::agent::config
