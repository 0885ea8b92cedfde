// Secrets of the configuration in the credential store: the tokens of every
// authority and the passwords of task URIs (S3 secret keys). The file gets
// neither; in memory the records hold them.
#include <set>

#include "common/log/log.h"
#include "tulvo-sync/config/config.h"

namespace tulvo::agent::config {

namespace {

const char* const kSides[] = {"LeftURI", "RightURI"};

std::string& Side(Task& t, int i) { return i == 0 ? t.LeftURI : t.RightURI; }

std::string WithoutPassword(const std::string& uri, std::pair<size_t, size_t> span) {
  // Drop ":password" and keep "user@".
  return uri.substr(0, span.first - 1) + uri.substr(span.second);
}

bool IsURIKey(const std::string& key) { return key.ends_with("::LeftURI") || key.ends_with("::RightURI"); }

}  // namespace

std::optional<std::pair<size_t, size_t>> URIPasswordSpan(const std::string& uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  size_t authStart = scheme + 3;
  size_t authEnd = uri.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = uri.size();
  size_t at = uri.rfind('@', authEnd);
  if (at == std::string::npos || at < authStart) return std::nullopt;
  size_t colon = uri.find(':', authStart);
  if (colon == std::string::npos || colon > at) return std::nullopt;
  return std::make_pair(colon + 1, at);
}

void Global::StoreSecretsLocked(GlobalData& copy) {
  auto logger = log::Logger(OidcContext());
  auto write = [&](const std::string& key, const std::string& value) {
    if (!credentials_) return;
    auto known = stored_.find(key);
    if (known != stored_.end() && known->second == value) return;
    if (rt::Error err = credentials_->Set(keyringService, key, value); !err.ok()) {
      logger.Error("Cannot save " + key + " in the keyring, it is kept in memory only: " + err.Message());
      return;
    }
    stored_[key] = value;
  };

  copy.Authorities.clear();
  for (const auto& a : data_.Authorities) {
    if (credentials_ && HasTokens(a)) {
      std::string key = TokenKeyringKey(a), value = TokenKeyringValue(a);
      if (auto known = stored_.find(key); known == stored_.end() || known->second != value) {
        if (auto r = AuthToKeyring(*credentials_, a); !r.err.ok()) {
          logger.Error("Cannot save the tokens of " + key + " in the keyring, they are kept in memory only: " + r.err.Message());
        } else {
          stored_[key] = value;
        }
      }
    }
    copy.Authorities.push_back(BeforeSave(a));
  }

  std::set<std::string> wanted;
  for (auto& t : copy.Tasks) {
    for (int i = 0; i < 2; ++i) {
      std::string& uri = Side(t, i);
      auto span = URIPasswordSpan(uri);
      if (!span) continue;
      std::string key = t.Uuid + "::" + kSides[i];
      wanted.insert(key);
      write(key, uri);
      uri = WithoutPassword(uri, *span);
    }
  }
  // An entry this process knows of whose URI lost its secret (edited to
  // another endpoint, or to a key without secret) goes too.
  if (!credentials_) return;
  for (auto it = stored_.begin(); it != stored_.end();) {
    if (!IsURIKey(it->first) || wanted.count(it->first)) {
      ++it;
      continue;
    }
    rt::Error err = credentials_->Delete(keyringService, it->first);
    if (!err.ok() && !platform::IsSecretNotFound(err)) {
      logger.Warn("Cannot remove " + it->first + " from the keyring: " + err.Message());
      ++it;
      continue;
    }
    it = stored_.erase(it);
  }
}

void Global::ForgetTaskSecretsLocked(const Task& t) {
  for (const char* side : kSides) {
    std::string key = t.Uuid + "::" + side;
    stored_.erase(key);
    if (!credentials_) continue;
    rt::Error err = credentials_->Delete(keyringService, key);
    if (!err.ok() && !platform::IsSecretNotFound(err)) {
      log::Logger(OidcContext()).Warn("Cannot remove " + key + " from the keyring: " + err.Message());
    }
  }
}

// At load: tokens and URI secrets back from the store. Failures leave the
// records as the file has them (a login without tokens, a URI without its
// secret) and are logged.
void Global::RestoreSecrets() {
  if (!credentials_) return;
  auto logger = log::Logger(OidcContext());
  for (auto& a : data_.Authorities) {
    if (HasTokens(a)) continue;  // a file from before the credential store; the next save moves them
    auto got = AuthFromKeyring(*credentials_, a);
    if (!got.err.ok()) {
      logger.Info("No tokens from the keyring for authority " + AuthorityKey(a) + ": " + got.err.Message());
      continue;
    }
    a = got.authority;
    stored_[TokenKeyringKey(a)] = TokenKeyringValue(a);
  }
  for (auto& t : data_.Tasks) {
    for (int i = 0; i < 2; ++i) {
      std::string& uri = Side(t, i);
      // Only URIs with a user part can have lost a secret.
      size_t scheme = uri.find("://");
      size_t at = uri.find('@');
      if (URIPasswordSpan(uri) || scheme == std::string::npos || at == std::string::npos) continue;
      if (uri.find_first_of("/?#", scheme + 3) < at) continue;
      std::string key = t.Uuid + "::" + kSides[i];
      auto value = credentials_->Get(keyringService, key);
      if (!value) {
        if (!platform::IsSecretNotFound(value.error())) {
          logger.Error("Cannot read the secret of task " + t.Uuid + " from the keyring: " + value.error().Message());
        }
        continue;
      }
      auto span = URIPasswordSpan(*value);
      // The stored secret belongs to this very URI (same key id, host, bucket
      // and options), not to an older one of the task.
      if (!span || WithoutPassword(*value, *span) != uri) {
        logger.Error("The keyring's secret of task " + t.Uuid + " is for another URI; the task's URI has no secret");
        continue;
      }
      uri = *value;
      stored_[key] = *value;
    }
  }
}

}  // namespace tulvo::agent::config
