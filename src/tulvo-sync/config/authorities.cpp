// Server logins (authorities) of the configuration. The token refresh and
// the credential store plug in here later; for now tokens live in memory and
// the file always gets them blank (BeforeSave).
#include <nlohmann/json.hpp>

#include "rt/url.h"
#include "tulvo-sync/config/config.h"

namespace tulvo::agent::config {

namespace {

// Decodes base64url (padding optional); nothing on a bad character.
std::optional<std::string> Base64URLDecode(std::string_view in) {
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
  size_t a = token.find('.');
  if (a == std::string::npos) return std::nullopt;
  size_t b = token.find('.', a + 1);
  if (b == std::string::npos) return std::nullopt;
  auto payload = Base64URLDecode(std::string_view(token).substr(a + 1, b - a - 1));
  if (!payload) return std::nullopt;
  auto j = nlohmann::json::parse(*payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("name");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool SameLogin(const Authority& a, const Authority& b) { return AuthorityKey(a) == AuthorityKey(b); }

void Stamp(Authority& a, bool refresh, rt::Time now) {
  if (refresh) {
    a.RefreshDate = now;
  } else {
    a.LoginDate = now;
  }
}

}  // namespace

void LoadInfo(Authority& a) {
  a.ServerLabel = a.URI;
  if (auto name = NameClaim(a.IdToken)) a.Username = *name;
  auto u = rt::url::Parse(a.URI);
  if (!u) return;
  u->User = rt::url::Userinfo{a.Username, "", false};
  a.Id = u->String();
}

std::string AuthorityKey(const Authority& a) {
  if (!a.Id.empty()) return a.Id;
  Authority copy = a;
  LoadInfo(copy);
  return copy.Id;
}

rt::Error Global::CreateAuthority(Authority a) {
  LoadInfo(a);
  {
    std::lock_guard<std::mutex> l(mu_);
    bool known = false;
    for (const auto& cur : data_.Authorities) known = known || SameLogin(cur, a);
    if (!known) {
      a.LoginDate = rt::Now();
      data_.Authorities.push_back(a);
      if (auto err = SaveLocked()) return err;
      AnnounceLocked(AuthChange{"create", a});
      return {};
    }
  }
  return UpdateAuthority(std::move(a), false);
}

rt::Error Global::UpdateAuthority(Authority a, bool refresh) {
  rt::Time now = rt::Now();
  Stamp(a, refresh, now);
  std::lock_guard<std::mutex> l(mu_);
  for (auto& cur : data_.Authorities) {
    if (!SameLogin(cur, a)) continue;
    cur.IdToken = a.IdToken;
    cur.AccessToken = a.AccessToken;
    cur.RefreshToken = a.RefreshToken;
    cur.ExpiresAt = a.ExpiresAt;
    Stamp(cur, refresh, now);
  }
  if (auto err = SaveLocked()) return err;
  AnnounceLocked(AuthChange{"update", a});
  return {};
}

rt::Error Global::RemoveAuthority(const Authority& a) {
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
  if (!removed) return {};
  data_.Authorities = std::move(kept);
  if (auto err = SaveLocked()) return err;
  AnnounceLocked(AuthChange{"remove", *removed});
  return {};
}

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
      if (uses(t.LeftURI) || uses(t.RightURI)) ++p.TasksCount;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tulvo::agent::config
