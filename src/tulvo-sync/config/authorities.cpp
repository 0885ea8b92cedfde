// Server logins (authorities): their identity, their tokens in the
// credential store, and the token monitors that refresh them.
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/service/context/context.h"
#include "rt/select.h"
#include "rt/text.h"
#include "rt/timer.h"
#include "rt/url.h"
#include "tulvo-sync/config/config.h"
#include "tulvo-sync/config/http_client.h"

namespace tulvo::agent::config {

const std::string keyringService = "com.dovra.TulvoSync";
// Joins the three tokens into one stored text and splits them again on reading, so entries already
// in a credential store can only be read while this value stays the same.
const std::string tokenSeparator = "__//__";

namespace {

// Decodes base64url (padding optional); nothing on a bad character.
std::optional<std::string> Base64URLDecode(std::string_view in) {
  // Each character adds six bits, and a byte is taken out as soon as eight are waiting. For "TQ",
  // 19 and 16 give 1232 with 12 bits; 1232 >> 4 is 77, 'M', and the four bits left over are
  // dropped. Older bits shift out at the top of acc, which is harmless because fewer than eight
  // are ever pending.
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// The "name" claim of a compact JWS, when it is a text.
std::optional<std::string> NameClaim(const std::string& token) {
  // The payload is the part between the first two dots; a token with fewer dots gives no name.
  size_t a = token.find('.');
  if (a == std::string::npos) return std::nullopt;
  size_t b = token.find('.', a + 1);
  if (b == std::string::npos) return std::nullopt;
  auto payload = Base64URLDecode(std::string_view(token).substr(a + 1, b - a - 1));
  if (!payload) return std::nullopt;
  // With exceptions switched off, a bad text gives a discarded value, which the next line tests
  // for.
  auto j = nlohmann::json::parse(*payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("name");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool SameLogin(const Authority& a, const Authority& b) { return AuthorityKey(a) == AuthorityKey(b); }

// Sets one of the two dates and leaves the other, so a refresh does not change when the user last
// logged in.
void Stamp(Authority& a, bool refresh, rt::Time now) {
  if (refresh) {
    a.RefreshDate = now;
  } else {
    a.LoginDate = now;
  }
}

// The server's display name from its boot configuration, if it gives one.
std::optional<std::string> ServerTitle(const Authority& a, rt::Duration timeout) {
  // Slashes at the end are cut so that the path appended below does not begin with a double slash.
  std::string base = a.URI;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpCall call;
  call.url = base + "/a/frontend/bootconf";
  call.insecureSkipVerify = a.InsecureSkipVerify;
  call.timeout = timeout;
  auto answer = HttpDo(rt::Background(), call);
  if (!answer) return std::nullopt;
  auto j = nlohmann::json::parse(answer->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto wording = j.find("customWording");
  if (wording == j.end() || !wording->is_object()) return std::nullopt;
  auto title = wording->find("title");
  if (title == wording->end() || !title->is_string() || title->get_ref<const std::string&>().empty()) return std::nullopt;
  return title->get<std::string>();
}

struct TokenAnswer {
  std::string idToken, accessToken, refreshToken;
  int64_t expiresIn = 0;
};

// The body of a 200 answer to the refresh grant; a null or missing field
// stays empty, a field of another type is an error.
rt::Result<TokenAnswer> DecodeTokenAnswer(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return rt::Unexpected(rt::Error::New("invalid JSON"));
  if (j.is_null()) return TokenAnswer{};
  if (!j.is_object()) return rt::Unexpected(rt::Errorf("cannot read {} as the token answer", j.type_name()));
  TokenAnswer t;
  // Pairs each key with the address of the field it fills, so the three texts share the same null
  // and type checks.
  for (auto [key, out] : {std::pair{"id_token", &t.idToken}, {"access_token", &t.accessToken}, {"refresh_token", &t.refreshToken}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return rt::Unexpected(rt::Errorf("field {} is a {}, not a text", key, it->type_name()));
    *out = it->get<std::string>();
  }
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    // A fraction such as 3600.0 is refused too, since the parser stores it as a floating-point
    // number.
    if (!it->is_number_integer()) return rt::Unexpected(rt::Errorf("field expires_in is not an integer: {}", it->dump()));
    t.expiresIn = it->get<int64_t>();
  }
  return t;
}

}  // namespace

rt::Context OidcContext() {
  // Built on the first call and shared afterwards; C++ makes the initialization of a local static
  // safe between threads.
  static const rt::Context ctx =
      servicecontext::WithServiceColor(servicecontext::WithServiceName(rt::Background(), "oidc"), 32);
  return ctx;
}

void LoadIdentity(Authority& a) {
  a.ServerLabel = a.URI;
  if (auto name = NameClaim(a.IdToken)) a.Username = *name;
  auto u = rt::url::Parse(a.URI);
  if (!u) return;
  u->User = rt::url::Userinfo{a.Username, "", false};
  a.Id = u->String();
}

// Makes an HTTP request, so it can block for up to the timeout. LoadIdentity runs first and sets
// the label to the URI, which remains when the server gives no title.
void LoadInfo(Authority& a, rt::Duration timeout) {
  LoadIdentity(a);
  if (auto title = ServerTitle(a, timeout)) a.ServerLabel = *title;
}

// An Id already set wins; otherwise it is worked out on a copy, so the caller's record is not
// changed. The result is the key for comparing logins, for their monitors and for their keyring
// entries.
std::string AuthorityKey(const Authority& a) {
  if (!a.Id.empty()) return a.Id;
  Authority copy = a;
  LoadIdentity(copy);
  return copy.Id;
}

std::string TokenKeyringKey(const Authority& a) { return AuthorityKey(a) + "::AccessToken"; }

// The order access, ID, refresh is part of the stored format: AuthFromKeyring assigns the parts by
// position.
std::string TokenKeyringValue(const Authority& a) {
  return a.AccessToken + tokenSeparator + a.IdToken + tokenSeparator + a.RefreshToken;
}

// An ID token alone does not count, so such a record is not written to the keyring and is still
// filled from it.
bool HasTokens(const Authority& a) { return !a.AccessToken.empty() || !a.RefreshToken.empty(); }

// When the store refuses, the record comes back with its tokens beside the error, so the caller
// does not lose them. A record without tokens is returned as it is, which keeps an existing entry
// from being overwritten with empty values.
KeyringResult AuthToKeyring(platform::CredentialStore& store, const Authority& a) {
  if (!HasTokens(a)) return {a, {}};
  if (rt::Error err = store.Set(keyringService, TokenKeyringKey(a), TokenKeyringValue(a)); !err.ok()) return {a, err};
  log::Logger(OidcContext()).Debug("Saved token in keyring for authority " + a.Id);
  return {BeforeSave(a), {}};
}

// Tokens already in the record take precedence and the store is not asked. On any error the record
// is returned unchanged.
KeyringResult AuthFromKeyring(platform::CredentialStore& store, const Authority& a) {
  if (HasTokens(a)) return {a, {}};
  auto value = store.Get(keyringService, TokenKeyringKey(a));
  if (!value) return {a, value.error()};
  std::vector<std::string> parts;
  size_t from = 0;
  // Keeps empty parts: "a__//__i__//__" gives "a", "i" and an empty refresh token, still three
  // parts. The last round finds no separator and takes the rest of the text.
  for (;;) {
    size_t at = value->find(tokenSeparator, from);
    parts.push_back(value->substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + tokenSeparator.size();
  }
  if (parts.size() != 3) return {a, rt::Error::New("wrong format stored in keyring")};
  Authority out = a;
  out.AccessToken = parts[0];
  out.IdToken = parts[1];
  out.RefreshToken = parts[2];
  log::Logger(OidcContext()).Debug("Loaded token from keyring for authority " + a.Id);
  return {out, {}};
}

rt::Error ClearKeyring(platform::CredentialStore& store, const Authority& a) {
  rt::Error err = store.Delete(keyringService, TokenKeyringKey(a));
  if (err.ok()) log::Logger(OidcContext()).Info("Removed tokens from keyring");
  return err;
}

// Gives the time left until lead before the expiry. With an expiry at 1000, a lead of 60 s and now
// at 900, the wait is 40 s; from 940 on it is zero and the refresh is due. An ExpiresAt of 0 is
// therefore due at once.
RefreshDue RefreshRequired(const Authority& a, rt::Duration lead, rt::Time now) {
  rt::Duration d = rt::FromUnix(a.ExpiresAt) - (now + lead);
  if (d <= rt::Duration(0)) return {rt::Duration(0), true};
  return {d, false};
}

// ---- token monitors ----------------------------------------------------------

struct Global::Monitors {
  std::mutex mu;  // after the configuration lock
  // While this is false StartMonitorLocked does nothing, so logins created before
  // StartTokenMonitors or after StopMonitors get no thread.
  bool enabled = false;
  // Keyed by AuthorityKey, with at most one monitor for each login.
  std::map<std::string, std::shared_ptr<TokenMonitor>> byKey;
};

// One background thread that keeps the tokens of one login fresh. It holds only the key and looks
// the record up again each time, so it sees changed tokens and notices a removed login. It refers
// back to the Global, which must outlive the thread.
class Global::TokenMonitor {
 public:
  TokenMonitor(Global& g, std::string key, TokenTiming timing)
      : g_(g), key_(std::move(key)), timing_(timing), ctx_(rt::WithCancel(rt::Background())) {}
  // The thread must be joined before its std::thread member is destroyed, since destroying a
  // joinable one ends the program.
  ~TokenMonitor() {
    Stop();
    Join();
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  // Ends the loop and any request in flight; does not wait.
  void Stop() { ctx_.cancel(); }
  void Join() {
    // A thread cannot join itself, so a call made from the monitor's own thread returns without
    // waiting.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  // New tokens from a login: failures are forgotten and the wait recomputed.
  void TokensChanged() { changed_.TrySend(rt::Unit{}); }

 private:
  // Takes the configuration lock through FindAuthority, so it must not be called with that lock
  // held. A login that is gone gives the check interval instead of an immediate refresh.
  rt::Duration UntilRefresh() {
    auto a = g_.FindAuthority(key_);
    return a ? RefreshRequired(*a, timing_.lead).wait : timing_.check;
  }

  void Run() {
    auto logger = log::Logger(OidcContext());
    rt::Ticker ticker(timing_.check);
    int failures = 0;
    // The deadline is kept on the steady clock, which does not follow changes of the wall clock,
    // while the expiry is wall-clock time; the periodic check below brings the two together again.
    rt::SteadyTime nextAt = rt::SteadyClock::now() + UntilRefresh();
    for (;;) {
      rt::Duration wait = std::max(rt::Duration(0), std::chrono::duration_cast<rt::Duration>(nextAt - rt::SteadyClock::now()));
      bool refresh = false;
      // The case numbers follow the order of the calls: 0 the ticker, 1 the deadline, 2 a new
      // login, and the default branch the cancelled context. Reordering the chain means
      // renumbering the cases.
      switch (rt::Select().Recv(ticker.C()).After(wait).Recv(changed_).Done(ctx_.ctx).Wait()) {
        case 0:
          logger.Info("Additional safe check for token " + key_);
          // A failing login keeps its back-off; the check only catches a
          // clock that jumped.
          if (failures == 0) {
            nextAt = rt::SteadyClock::now() + UntilRefresh();
            // Refreshes at once only if the recomputed deadline has already passed; otherwise the
            // loop waits for the new one.
            refresh = nextAt <= rt::SteadyClock::now();
          }
          break;
        case 1:
          refresh = true;
          break;
        case 2:
          failures = 0;
          nextAt = rt::SteadyClock::now() + UntilRefresh();
          break;
        default:
          logger.Info("Stopping token monitoring for " + key_);
          return;
      }
      if (!refresh) continue;
      rt::Error err = g_.RefreshAuthority(key_, ctx_.ctx);
      // The error of a cancelled request is not recorded as a failed refresh; the loop goes back
      // to waiting, where the cancelled context ends it.
      if (!ctx_.ctx.Err().ok()) continue;  // stopping
      RefreshStatus status;
      if (!err.ok()) {
        ++failures;
        rt::Duration delay = timing_.retry;
        // Doubles the delay for each failure after the first, up to the maximum. With a retry of
        // 10 s and a maximum of 60 s the waits are 10, 20, 40 and then 60, the fourth being 80 cut
        // down by the min below. Stopping at the maximum also keeps the value from overflowing
        // after many failures.
        for (int i = 1; i < failures && delay < timing_.maxRetry; ++i) delay *= 2;
        delay = std::min(delay, timing_.maxRetry);
        logger.Info("Refreshing token failed for " + key_ + ", will retry in " + rt::FormatDuration(delay) + " :" + err.Message());
        status = RefreshStatus{false, err.Message()};
        nextAt = rt::SteadyClock::now() + delay;
      } else {
        failures = 0;
        status = RefreshStatus{true, ""};
        // Waits at least the retry time even after success; a token that lives no longer than the
        // lead would otherwise be due again immediately and the loop would send requests without
        // pause.
        nextAt = rt::SteadyClock::now() + std::max(UntilRefresh(), timing_.retry);
      }
      g_.SetRefreshStatus(key_, status, true);
    }
  }

  Global& g_;
  const std::string key_;
  const TokenTiming timing_;
  rt::CancelContext ctx_;
  // One slot is enough: the loop recomputes its wait from the current record, so several logins in
  // a row need only one signal.
  rt::Chan<rt::Unit> changed_{1};
  std::thread thread_;
};

std::shared_ptr<Global::Monitors> Global::NewMonitors() { return std::make_shared<Monitors>(); }

// Call this without the configuration lock: a monitor may be waiting for it and could then never
// be joined. The map is emptied under the monitors' lock, but the joins run outside it.
void Global::StopMonitors() {
  std::map<std::string, std::shared_ptr<TokenMonitor>> all;
  {
    std::lock_guard<std::mutex> l(monitors_->mu);
    monitors_->enabled = false;
    all.swap(monitors_->byKey);
  }
  // All are told to stop before the first join, so they wind down together rather than one after
  // another.
  for (auto& [key, m] : all) m->Stop();
  for (auto& [key, m] : all) m->Join();
}

// The caller holds the configuration lock, and the monitors' lock is taken second; every place
// that needs both keeps this order. The new thread's first lookup waits until the caller lets go.
void Global::StartMonitorLocked(const Authority& a) {
  std::lock_guard<std::mutex> l(monitors_->mu);
  if (!monitors_->enabled) return;
  std::string key = AuthorityKey(a);
  if (monitors_->byKey.count(key)) return;
  auto m = std::make_shared<TokenMonitor>(*this, key, tokenTiming_);
  monitors_->byKey[key] = m;
  m->Start();
}

void Global::StartTokenMonitors() {
  std::lock_guard<std::mutex> l(mu_);
  {
    std::lock_guard<std::mutex> ml(monitors_->mu);
    monitors_->enabled = true;
  }
  for (const auto& a : data_.Authorities) StartMonitorLocked(a);
}

// Returns a copy, so the caller can go on using it after the lock is released, even if the login
// is changed or removed.
std::optional<Authority> Global::FindAuthority(const std::string& key) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& a : data_.Authorities) {
    if (AuthorityKey(a) == key) return a;
  }
  return std::nullopt;
}

// Updates the record in memory without saving the configuration. A key that no longer matches
// changes nothing and announces nothing.
void Global::SetRefreshStatus(const std::string& key, const config::RefreshStatus& status, bool announce) {
  std::lock_guard<std::mutex> l(mu_);
  std::optional<Authority> last;
  for (auto& a : data_.Authorities) {
    if (AuthorityKey(a) != key) continue;
    a.RefreshStatus = status;
    last = a;
  }
  if (announce && last) AnnounceLocked(AuthChange{ChangeKind::Token, *last});
}

// Works on a copy and holds no lock during the request, so a slow server does not block the
// configuration. The lock is taken only afterwards, to compare the record with what was sent and
// to store the answer.
rt::Error Global::RefreshAuthority(const std::string& key, const rt::Context& ctx) {
  auto current = FindAuthority(key);
  if (!current) return rt::Errorf("no authority {}", key);
  Authority a = *current;
  // An empty refresh token cannot be refreshed: no request is made for it.
  if (a.RefreshToken.empty()) return rt::Errorf("no refresh token for {}", key);
  auto logger = log::Logger(OidcContext());
  logger.Info("Refreshing token for " + a.URI);
  rt::url::Values form;
  form.Set("client_id", "tulvo-sync");
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", a.RefreshToken);
  form.Set("scope", "openid email profile dovra offline");
  HttpCall call;
  call.method = "POST";
  call.url = a.URI + "/oidc/oauth2/token";
  call.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cache-Control", "no-cache"}};
  call.body = form.Encode();
  call.insecureSkipVerify = a.InsecureSkipVerify;
  call.timeout = tokenTiming_.request;
  auto answer = HttpDo(ctx, call);
  if (!answer) return answer.error();
  if (answer->status != 200) return rt::Errorf("received status code {} - {}", answer->status, answer->body);
  auto tokens = DecodeTokenAnswer(answer->body);
  if (!tokens) {
    return rt::Errorf("could not unmarshall response with status {}: {}\nerror cause: {}", answer->status, answer->statusText,
                      tokens.error().Message());
  }
  // Kept before the copy is overwritten; the check under the lock needs the token that was
  // actually sent.
  const std::string used = a.RefreshToken;
  a.IdToken = tokens->idToken;
  a.AccessToken = tokens->accessToken;
  a.RefreshToken = tokens->refreshToken;
  // The answer gives a lifetime in seconds, stored here as an absolute Unix time: 1600000000 +
  // 3600 = 1600003600.
  a.ExpiresAt = rt::Unix(rt::Now()) + tokens->expiresIn;
  logger.Info(fmt::format("Got new token, will expire in {}", tokens->expiresIn));
  std::lock_guard<std::mutex> l(mu_);
  // A login removed while its request ran stays removed, and one made
  // meanwhile keeps its newer tokens.
  bool unchanged = false;
  for (const auto& cur : data_.Authorities) unchanged = unchanged || (AuthorityKey(cur) == key && cur.RefreshToken == used);
  if (!unchanged || !ctx.Err().ok()) return {};
  // The new tokens are in memory before the save is tried, so a failed save is only logged;
  // returning it would make the monitor count a failed refresh.
  if (rt::Error err = UpdateAuthorityLocked(a, true); !err.ok()) {
    logger.Error("Cannot save the refreshed tokens of " + key + ": " + err.Message());
  }
  return {};
}

// ---- configuration operations -------------------------------------------------

rt::Error Global::CreateAuthority(Authority a) {
  // Done before the lock is taken, since LoadInfo may wait for the server. It also sets the Id
  // that the comparison below relies on.
  if (serverInfo_) {
    LoadInfo(a);
  } else {
    LoadIdentity(a);
  }
  std::lock_guard<std::mutex> l(mu_);
  bool known = false;
  for (const auto& cur : data_.Authorities) known = known || SameLogin(cur, a);
  // Logging in again with a known identity updates the existing entry and wakes its monitor
  // instead of adding a duplicate.
  if (known) return UpdateAuthorityLocked(std::move(a), false);
  a.LoginDate = rt::Now();
  data_.Authorities.push_back(a);
  if (rt::Error err = SaveLocked(); !err.ok()) return err;
  AnnounceLocked(AuthChange{ChangeKind::Create, a});
  StartMonitorLocked(a);
  return {};
}

rt::Error Global::UpdateAuthority(Authority a, bool refresh) {
  std::lock_guard<std::mutex> l(mu_);
  return UpdateAuthorityLocked(std::move(a), refresh);
}

// The caller holds the configuration lock. Only the tokens, the expiry and one date are copied
// into the stored entry; its label, URI and other settings stay. The change is announced only
// after a successful save.
rt::Error Global::UpdateAuthorityLocked(Authority a, bool refresh) {
  rt::Time now = rt::Now();
  Stamp(a, refresh, now);
  for (auto& cur : data_.Authorities) {
    if (!SameLogin(cur, a)) continue;
    cur.IdToken = a.IdToken;
    cur.AccessToken = a.AccessToken;
    cur.RefreshToken = a.RefreshToken;
    cur.ExpiresAt = a.ExpiresAt;
    Stamp(cur, refresh, now);
  }
  if (rt::Error err = SaveLocked(); !err.ok()) return err;
  AnnounceLocked(AuthChange{ChangeKind::Update, a});
  // Only a login signals the monitor, which then forgets its failures and recomputes its wait. A
  // refresh made by the monitor needs no signal, as its loop sets the next deadline itself.
  if (!refresh) {
    std::lock_guard<std::mutex> ml(monitors_->mu);
    if (auto it = monitors_->byKey.find(AuthorityKey(a)); it != monitors_->byKey.end()) it->second->TokensChanged();
  }
  return {};
}

rt::Error Global::RemoveAuthority(const Authority& a) {
  // Declared outside the locked scope so that the monitor stays alive after it is erased from the
  // map and can be joined once the locks are released.
  std::shared_ptr<TokenMonitor> stopped;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Authority> kept;
    std::optional<Authority> removed;
    for (const auto& cur : data_.Authorities) {
      if (SameLogin(cur, a)) {
        removed = cur;
      } else {
        kept.push_back(cur);
      }
    }
    // Removing an unknown login is a success: nothing is saved or announced.
    if (!removed) return {};
    if (credentials_) {
      rt::Error err = ClearKeyring(*credentials_, *removed);
      // A missing entry is normal for a login whose tokens were never stored; other errors are
      // logged and the removal goes on.
      if (!err.ok() && !platform::IsSecretNotFound(err)) {
        log::Logger(OidcContext()).Warn("Cannot remove the tokens of " + removed->Id + " from the keyring: " + err.Message());
      }
    }
    stored_.erase(TokenKeyringKey(*removed));
    data_.Authorities = std::move(kept);
    if (rt::Error err = SaveLocked(); !err.ok()) return err;
    AnnounceLocked(AuthChange{ChangeKind::Remove, *removed});
    std::lock_guard<std::mutex> ml(monitors_->mu);
    if (auto it = monitors_->byKey.find(AuthorityKey(a)); it != monitors_->byKey.end()) {
      stopped = it->second;
      monitors_->byKey.erase(it);
    }
  }
  // Joined outside the lock: the monitor may be waiting for it.
  if (stopped) {
    stopped->Stop();
    stopped->Join();
  }
  return {};
}

// Builds fresh records field by field so that the tokens are left out; a field added to Authority
// reaches the callers only if it is copied here too.
std::vector<Authority> Global::PublicAuthorities() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Authority> out;
  for (const auto& a : data_.Authorities) {
    Authority p;
    p.Id = AuthorityKey(a);
    p.URI = a.URI;
    p.ServerLabel = a.ServerLabel;
    p.Username = a.Username;
    p.RefreshDate = a.RefreshDate;
    p.LoginDate = a.LoginDate;
    p.ExpiresAt = a.ExpiresAt;
    p.RefreshStatus = a.RefreshStatus;
    auto au = rt::url::Parse(a.URI);
    auto uses = [&](const std::string& uri) {
      auto tu = rt::url::Parse(uri);
      if (!au || !tu) return false;
      std::string user = tu->User ? tu->User->username : "";
      return tu->Scheme == au->Scheme && tu->Host == au->Host && user == a.Username;
    };
    for (const auto& t : data_.Tasks) {
      // The || counts a task once even when both of its sides use this login.
      if (uses(t.LeftURI) || uses(t.RightURI)) ++p.TasksCount;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tulvo::agent::config
