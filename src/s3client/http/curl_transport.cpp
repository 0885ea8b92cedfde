/*
 * Sends HTTP requests through libcurl and returns each response once its head is in, leaving the
 * body to be streamed. Every RoundTrip gets a Transfer with its own easy and multi handles, and no
 * thread runs in the background: the caller drives curl, first in Start until the head is
 * complete, then in ReadBody whenever the buffer is empty. Curl's callbacks run inside those calls
 * and fill the head, the buffer and the idle clock. Cancellation can come from another thread, so
 * it goes through an atomic flag and a wakeup. The response body keeps its Transfer alive, and a
 * Share pools connections between transfers.
 */
#include "s3client/http/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "rt/header.h"
#include "rt/text.h"
#include "rt/time.h"

namespace tulvo::s3client::http {
namespace {

// Tested before a chunk is added, so the unread bytes can pass this limit by up to one chunk.
constexpr size_t kBodyBufferLimit = 256 * 1024;

// Curl's global setup has to come before its other calls; a second thread arriving here waits
// until the first has finished it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Connections and DNS answers shared by every transfer of a transport.
class Share {
 public:
  Share() {
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    // Curl hands this pointer back to Lock and Unlock, so the object must stay at one address for
    // as long as the handle lives.
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // A share must outlive the easy handles attached to it. Each Transfer holds a reference and
  // frees its easy handle before letting that go.
  ~Share() { curl_share_cleanup(sh_); }
  CURLSH* get() const { return sh_; }

 private:
  // Each kind of shared data has its own mutex, so a DNS lookup does not hold up the connection
  // pool. The access mode is ignored: readers exclude each other too.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Share*>(p)->mu_[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) { static_cast<Share*>(p)->mu_[data % kLocks].unlock(); }
  static constexpr int kLocks = 8;
  CURLSH* sh_;
  std::mutex mu_[kLocks];
};

// Go never proxies loopback hosts; curl would unless NO_PROXY says so.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  // Setting the no-proxy option replaces curl's own reading of the environment, so the user's list
  // has to be merged in here. The first non-empty variable wins: NO_PROXY=intranet gives
  // "intranet" followed by the three loopback names.
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

// One exchange: a multi handle driven by whoever needs progress (RoundTrip
// until the response head is in, then the body's reads).
class Transfer : public std::enable_shared_from_this<Transfer> {
  using Error = rt::Error;
  using IOResult = rt::IOResult;

 public:
  // Body, context and URL are kept as members because reads go on after Start has let go of the
  // request.
  Transfer(std::shared_ptr<Share> share, const CurlOptions& opts, Request& req)
      : share_(std::move(share)), req_(&req), body_(req.Body), ctx_(req.Ctx), url_parsed_(req.URL) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    opts_ = opts;
  }
  ~Transfer() {
    // The cancel callback uses this object and the multi handle, so it is detached first. The easy
    // handle then leaves the multi before either is freed, and the header list goes after the easy
    // handle that refers to it. After CloseBody the easy handle is null and is skipped.
    hook_.Release();
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  RoundTripResult Start() {
    std::string url = req_->URL.String();
    op_ = MethodOp(req_->Method);
    url_ = url;
    // A context that is already done fails here, before curl opens a connection.
    if (auto err = ctx_.Err(); !err.ok()) return {nullptr, NewURLError(op_, url_, err)};
    Setup(url);
    curl_multi_add_handle(multi_, easy_);
    if (!ctx_.IsNil()) {
      CURLM* m = multi_;
      hook_ = ctx_.OnCancel([this, m] {
        // The flag is set before the wakeup, so a poll that returns because of it finds the
        // cancellation. Waking a multi handle is allowed from another thread.
        canceled_.store(true);
        curl_multi_wakeup(m);
      });
    }
    // Progress until the head of the final response is in or the transfer ends.
    lastActivity_ = rt::SteadyClock::now();
    while (!headDone_ && !finished_) Drive();
    // A transfer that broke after its head still gives a response; the error then comes from the
    // body, once the buffered bytes have been read.
    if (!headDone_) {
      return {nullptr, NewURLError(op_, url_, FinishError())};
    }
    auto resp = std::make_shared<Response>();
    resp->StatusCode = status_;
    resp->Status = statusText_;
    resp->Proto = "HTTP/1.1";
    resp->Header = std::move(respHeader_);
    resp->RequestWire = requestWire_;
    if (auto cl = resp->Header.Get("Content-Length"); !cl.empty()) {
      try {
        // Text that is not a number makes stoll throw; the length becomes -1 and the exception
        // stays inside.
        resp->ContentLength = std::stoll(cl);
      } catch (...) {
        resp->ContentLength = -1;
      }
    }
    // The body holds a shared reference, since RoundTrip drops its own on return.
    resp->Body = std::make_shared<Body>(shared_from_this());
    req_ = nullptr;  // the request may go before its response
    return {resp, {}};
  }

  IOResult ReadBody(std::span<char> p) {
    // The idle clock runs while the reader waits for the server, not while
    // it was away.
    if (buf_.size() == bufPos_) lastActivity_ = rt::SteadyClock::now();
    while (buf_.size() - bufPos_ == 0) {
      if (finished_) {
        // Only a transfer that ended well reads as end of file, so a body cut short is never
        // mistaken for a complete one.
        if (curlResult_ == CURLE_OK && bodyErr_.ok() && !canceled_.load()) return {0, rt::ErrEOF()};
        return {0, NewURLError(op_, url_, FinishError())};
      }
      if (paused_) {
        // Cleared before the call because curl may deliver the held chunk from inside it, and
        // OnWrite may then pause again.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      Drive();
    }
    // Short reads are normal: with 40 bytes buffered, a request for 100 returns 40 without waiting
    // for more.
    size_t n = std::min(p.size(), buf_.size() - bufPos_);
    std::copy_n(buf_.data() + bufPos_, n, p.data());
    bufPos_ += n;
    if (bufPos_ == buf_.size()) {
      buf_.clear();
      bufPos_ = 0;
    }
    return {n, {}};
  }

  // Ends the exchange even if the body was not read to its end. Marking it finished stops later
  // driving of a freed handle, and closed_ makes OnWrite refuse data.
  void CloseBody() {
    hook_.Release();
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    easy_ = nullptr;
    finished_ = true;
    closed_ = true;
  }

 private:
  class Body final : public rt::ReadCloser {
   public:
    explicit Body(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
    ~Body() override { (void)Close(); }  // a destructor cannot report
    IOResult Read(std::span<char> p) override {
      if (!t_) return {0, rt::ErrClosedPipe()};
      // Answered here, because ReadBody would wait for the server when nothing is buffered.
      if (p.empty()) return {0, {}};
      return t_->ReadBody(p);
    }
    Error Close() override {
      // A second Close finds no Transfer and does nothing, so the destructor can follow an
      // explicit Close.
      if (t_) t_->CloseBody();
      t_.reset();
      return {};
    }

   private:
    std::shared_ptr<Transfer> t_;
  };

  void Setup(const std::string& url) {
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_SHARE, share_->get());
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Object keys may contain dot segments; curl would otherwise fold "/a/../b" into "/b" and ask
    // for another object.
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    // Redirects go back to the caller as ordinary responses.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, opts_.connectTimeoutSeconds);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, opts_.keepAliveSeconds);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, opts_.keepAliveSeconds);
    curl_easy_setopt(easy_, CURLOPT_EXPECT_100_TIMEOUT_MS, opts_.expect100TimeoutMs);
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, opts_.idleConnectionSeconds);
    curl_easy_setopt(easy_, CURLOPT_MAXCONNECTS, opts_.maxIdleConnections);
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, noProxy_.c_str());
    if (!opts_.caFile.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, opts_.caFile.c_str());
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, &Transfer::OnDebug);
    curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, this);
    // Curl calls the debug function only in verbose mode, and OnDebug is where the sent request
    // head is captured.
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);

    // No Accept, no Expect: 100-continue, no form content type of our own.
    headers_ = curl_slist_append(headers_, "Accept:");
    headers_ = curl_slist_append(headers_, "Expect:");
    if (!req_->Host.empty() && req_->Host != req_->URL.Host) {
      headers_ = curl_slist_append(headers_, ("Host: " + req_->Host).c_str());
    }
    for (const auto& [k, vs] : req_->Header) {
      // These three are set from the request's own fields or by curl, and copying them as well
      // could send them twice.
      if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding") continue;
      for (const auto& v : vs) {
        // An empty value needs the semicolon form: "X-Tag;" sends the header empty, while "X-Tag:"
        // would remove it.
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        headers_ = curl_slist_append(headers_, line.c_str());
      }
    }
    const std::string& m = req_->Method;
    bool hasBody = static_cast<bool>(body_);
    if (m == "HEAD") {
      // Without this curl would wait for the body that a HEAD reply announces but does not carry.
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (hasBody || m == "PUT" || m == "POST") {
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      if (!hasBody) {
        // A PUT or POST without a body states a length of zero; otherwise curl would treat the
        // size as unknown.
        curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
      } else if (req_->ContentLength > 0) {
        curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req_->ContentLength));
      } else {
        // A body whose stated length is zero or negative goes out in chunks until its reader ends.
        headers_ = curl_slist_append(headers_, "Transfer-Encoding: chunked");
      }
    }
    // This changes only the method word; the options above decide whether a body is sent or
    // expected.
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
    // Curl keeps a pointer to this list and makes no copy, so it must live as long as the easy
    // handle.
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  }

  // One step of the transfer: let curl do what it can, collect the outcome, then wait for activity
  // only if the caller still has nothing to use. Callers repeat it until their own condition
  // holds.
  void Drive() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        curlResult_ = msg->data.result;
      }
    }
    if (finished_ || (headDone_ && buf_.size() > bufPos_)) return;
    if (canceled_.load()) {
      finished_ = true;
      curlResult_ = CURLE_ABORTED_BY_CALLBACK;
      return;
    }
    if (paused_ && headDone_) return;
    auto idle = rt::SteadyClock::now() - lastActivity_;
    if (idle >= opts_.idleTimeout) {
      finished_ = true;
      idleTimedOut_ = true;
      curlResult_ = CURLE_OPERATION_TIMEDOUT;
      return;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.idleTimeout - idle);
    // Waits in slices of at most one second. The added millisecond makes up for the truncation, so
    // 0.4 ms left becomes a wait of 1 ms, not a busy loop.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 1, 1000)), nullptr);
    if (canceled_.load()) {
      finished_ = true;
      curlResult_ = CURLE_ABORTED_BY_CALLBACK;
    }
  }

  // The order matters: a cancellation, a failing request body and an idle time-out are all known
  // more exactly here than through curl's code, which would report just an abort or a time-out.
  Error FinishError() {
    if (canceled_.load()) {
      auto e = ctx_.Err();
      return e.ok() ? rt::ErrCanceled() : e;
    }
    if (!bodyErr_.ok()) return bodyErr_;
    if (idleTimedOut_) {
      // Not the dial's "i/o timeout": a server that went quiet is not asked
      // again at once.
      return NewNetError(NetErrorKind::Timeout, "idle time-out: nothing received or sent for " +
                                                    rt::FormatDuration(std::chrono::duration_cast<rt::Duration>(opts_.idleTimeout)));
    }
    // Curl does not fill the error buffer for every failure, so the general text for the code
    // stands in.
    std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(curlResult_));
    switch (curlResult_) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return NewNetError(NetErrorKind::DNS, "dial tcp: lookup " + url_parsed_.Hostname() + ": " + detail);
      case CURLE_COULDNT_CONNECT:
        return NewNetError(NetErrorKind::Op, "dial tcp " + url_parsed_.Host + ": connect: " + detail);
      // Idle time-outs were handled above, so this one comes from curl itself, such as the connect
      // limit given in Setup.
      case CURLE_OPERATION_TIMEDOUT:
        return NewNetError(NetErrorKind::Timeout, "i/o timeout: " + detail);
      case CURLE_GOT_NOTHING:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_PARTIAL_FILE:
        return NewNetError(NetErrorKind::Other, "EOF (" + detail + ")");
      case CURLE_OK:
        return Error{};
      default:
        return Error::New(detail);
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    t->lastActivity_ = rt::SteadyClock::now();
    if (rt::HasPrefix(line, "HTTP/")) {
      // A new status line starts a new head, so headers of an interim reply do not mix with those
      // of the final one.
      t->respHeader_ = Header{};
      auto sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      t->status_ = 0;
      // Builds the code digit by digit: "200 OK" gives 2, 20, 200.
      for (char c : rest.substr(0, 3))
        if (c >= '0' && c <= '9') t->status_ = t->status_ * 10 + (c - '0');
      t->statusText_ = std::string(rest);
      if (t->statusText_.size() == 3) t->statusText_ = StatusText(t->status_);
      return size * n;
    }
    if (line.empty()) {
      // After an interim reply such as 100 another status line follows, so the head stays open;
      // 101 is final.
      if (t->status_ >= 200 || t->status_ == 101 || t->status_ < 100) t->headDone_ = true;
      return size * n;
    }
    auto cut = rt::Cut(line, ":");
    if (cut.found) t->respHeader_.Add(rt::TrimSpace(cut.before), rt::TrimSpace(cut.after));
    return size * n;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    // Accepting fewer bytes than offered makes curl fail the transfer.
    if (t->closed_) return 0;
    if (t->buf_.size() - t->bufPos_ >= kBodyBufferLimit) {
      t->paused_ = true;
      // Curl keeps a refused chunk and offers it again after the resume, so it must not be
      // appended here. With 262144 unread bytes the transfer pauses; with one less it takes the
      // whole chunk.
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buf_.append(data, size * n);
    t->lastActivity_ = rt::SteadyClock::now();
    return size * n;
  }

  static size_t OnRead(char* dst, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    if (!t->body_) return 0;
    if (t->canceled_.load()) return CURL_READFUNC_ABORT;
    auto r = t->body_->Read(std::span<char>(dst, size * n));
    // Curl asks for more once the bytes before went out; the wait for our
    // own body does not count either.
    t->lastActivity_ = rt::SteadyClock::now();
    if (r.n > 0) return r.n;
    if (r.err == rt::ErrEOF() || r.err.ok()) return 0;
    // Kept for FinishError, since curl itself learns only that the callback aborted.
    t->bodyErr_ = r.err;
    return CURL_READFUNC_ABORT;
  }

  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* p) {
    auto* t = static_cast<Transfer*>(p);
    // Assigning, not appending, leaves the last head sent if curl has to repeat the request on a
    // new connection.
    if (type == CURLINFO_HEADER_OUT) t->requestWire_.assign(data, size);
    return 0;
  }

  std::shared_ptr<Share> share_;
  CurlOptions opts_;
  // Borrowed from the caller; cleared when Start succeeds and not used by the body's reads.
  Request* req_;
  std::shared_ptr<rt::Reader> body_;
  rt::Context ctx_;
  rt::url::URL url_parsed_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  // Read for each transfer, so a changed environment applies from the next request on.
  std::string noProxy_ = NoProxyList();
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string op_, url_;
  rt::CancelHook hook_;
  std::atomic<bool> canceled_{false};
  bool headDone_ = false;
  bool finished_ = false;
  bool paused_ = false;
  bool closed_ = false;
  bool idleTimedOut_ = false;
  rt::SteadyClock::time_point lastActivity_ = rt::SteadyClock::now();
  CURLcode curlResult_ = CURLE_OK;
  Error bodyErr_;
  int status_ = 0;
  std::string statusText_;
  Header respHeader_;
  std::string requestWire_;
  std::string buf_;
  // The unread bytes run from here to the end of buf_; both are reset once everything has been
  // read.
  size_t bufPos_ = 0;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions opts) : opts_(std::move(opts)) {
    // Has to come before the Share, which already calls into curl.
    GlobalInit();
    share_ = std::make_shared<Share>();
  }
  RoundTripResult RoundTrip(Request& req) override {
    auto t = std::make_shared<Transfer>(share_, opts_, req);
    return t->Start();
  }

 private:
  CurlOptions opts_;
  std::shared_ptr<Share> share_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts) { return std::make_shared<CurlTransport>(std::move(opts)); }

std::shared_ptr<Transport> DefaultTransport() {
  // Built on the first call and then handed to every caller, so they all draw on the same
  // connection pool.
  static std::shared_ptr<Transport> t = NewCurlTransport();
  return t;
}

}  // namespace tulvo::s3client::http
