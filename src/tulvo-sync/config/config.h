// The agent's configuration: sync tasks, server logins (authorities), and the
// log, updater, debugging and service sections. One process-wide record,
// loaded once from "config.json" in the data folder and written back whole
// after every change; every task or authority change is announced to the
// channels registered with Watch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/keyring/credentials.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::agent::config {

struct Task {
  std::string Uuid;
  std::string Label;
  std::string LeftURI;
  std::string RightURI;
  std::string Direction;  // "Bi", "Left" or "Right"
  std::optional<std::vector<std::string>> SelectiveRoots;  // null when unset
  bool Realtime = false;
  bool RealtimePaused = false;
  std::string LoopInterval;  // ISO-8601 repeating interval, empty for none
  std::string HardInterval;
  friend bool operator==(const Task&, const Task&) = default;
};

struct Logs {
  std::string Folder;
  int64_t MaxFilesNumber = 0;
  int64_t MaxFilesSize = 0;  // megabytes
  int64_t MaxAgeDays = 0;
  friend bool operator==(const Logs&, const Logs&) = default;
};

struct Updates {
  std::string Frequency;
  bool DownloadAuto = false;
  std::string UpdateChannel;
  std::string UpdateUrl;
  std::string UpdatePublicKey;
  friend bool operator==(const Updates&, const Updates&) = default;
};

struct Debugging {
  bool ShowPanels = false;
  friend bool operator==(const Debugging&, const Debugging&) = default;
};

struct Service {
  bool AutoStart = false;
  friend bool operator==(const Service&, const Service&) = default;
};

struct RefreshStatus {
  bool Valid = false;
  std::string Error;  // left out when empty
  friend bool operator==(const RefreshStatus&, const RefreshStatus&) = default;
};

// A login of the user on one server. Its JSON keys are lower camel case.
struct Authority {
  std::string Id;
  std::string URI;
  bool InsecureSkipVerify = false;
  std::string ServerLabel;
  std::string Username;
  rt::Time LoginDate = rt::ZeroTime();
  rt::Time RefreshDate = rt::ZeroTime();
  std::string TokenStatus;  // left out when empty
  std::optional<::tulvo::agent::config::RefreshStatus> RefreshStatus;  // left out when absent
  int64_t TasksCount = 0;
  std::string IdToken;
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;
  friend bool operator==(const Authority&, const Authority&) = default;
};

// The stored part of the configuration, in file order.
struct GlobalData {
  std::vector<Task> Tasks;  // written as null when empty
  std::vector<Authority> Authorities;  // written as [] when empty
  std::optional<::tulvo::agent::config::Logs> Logs;
  std::optional<::tulvo::agent::config::Updates> Updates;
  std::optional<::tulvo::agent::config::Debugging> Debugging;
  std::optional<::tulvo::agent::config::Service> Service;
  friend bool operator==(const GlobalData&, const GlobalData&) = default;
};

// Change notices sent to every Watch channel. Tasks are created, updated or
// removed; authorities also announce each token refresh attempt.
enum class ChangeKind { Create, Update, Remove, Token };
// "create", "update", "remove", "token".
std::string_view ChangeKindName(ChangeKind kind);

struct TaskChange {
  ChangeKind Type;
  config::Task Task;
};
struct AuthChange {
  ChangeKind Type;
  config::Authority Authority;
};
using Notice = std::variant<TaskChange, AuthChange>;

// The login's identity: its server URL with the user name as the user part
// ("https://name@host:8080"). LoadIdentity sets ServerLabel to the URI,
// Username from the ID token's "name" claim (signature not checked) and Id;
// it never goes to the network. LoadInfo does the same and then asks the
// server for its display name (GET <URI>/a/frontend/bootconf, its
// "customWording"."title"), within `timeout`; any failure keeps the URI as
// label. AuthorityKey gives Id, computing it (offline) when empty.
void LoadIdentity(Authority& a);
void LoadInfo(Authority& a, rt::Duration timeout = std::chrono::seconds(10));
std::string AuthorityKey(const Authority& a);

// Credential-store entries: service `keyringService`; per authority the key
// "<Id>::AccessToken" holding "<access>__//__<id token>__//__<refresh>"; per
// task side holding a URI secret the key "<Uuid>::LeftURI" or
// "<Uuid>::RightURI" holding the whole URI, whose copy in the file keeps the
// user (the S3 key id) without the password.
// The logging context of the token work: service "oidc", colour 32.
rt::Context OidcContext();

extern const std::string keyringService;
extern const std::string tokenSeparator;
std::string TokenKeyringKey(const Authority& a);
std::string TokenKeyringValue(const Authority& a);

// Whether the record holds tokens worth keeping: an access or a refresh
// token. The one test of what goes to the credential store, of what loading
// takes from it, and of what saving leaves out of the file.
bool HasTokens(const Authority& a);

struct KeyringResult {
  Authority authority;
  rt::Error err;
};
// Writes the tokens (when HasTokens) and returns the copy with the three
// token fields emptied; on a store error the record comes back unchanged.
KeyringResult AuthToKeyring(platform::CredentialStore& store, const Authority& a);
// Fills the tokens from the store unless the record already HasTokens. A
// value that does not split into three parts gives "wrong format stored in
// keyring".
KeyringResult AuthFromKeyring(platform::CredentialStore& store, const Authority& a);
rt::Error ClearKeyring(platform::CredentialStore& store, const Authority& a);

// The span [begin, end) of the password in "scheme://user:password@host...".
std::optional<std::pair<size_t, size_t>> URIPasswordSpan(const std::string& uri);

// The pace of the token monitors. After a successful refresh the next one
// comes `lead` before expiry, but never sooner than `retry` (a token living
// `lead` or less would be refreshed in a loop otherwise); failed attempts are
// retried after `retry`, doubling up to `maxRetry`.
struct TokenTiming {
  rt::Duration lead = std::chrono::seconds(10);
  rt::Duration check = std::chrono::seconds(120);
  rt::Duration retry = std::chrono::seconds(10);
  rt::Duration maxRetry = std::chrono::minutes(10);
  rt::Duration request = std::chrono::seconds(30);  // time-out of one token request
};

// The time left until `lead` before ExpiresAt, and whether that moment has
// passed (the duration is then 0).
struct RefreshDue {
  rt::Duration wait{0};
  bool due = false;
};
RefreshDue RefreshRequired(const Authority& a, rt::Duration lead = std::chrono::seconds(10), rt::Time now = rt::Now());

// The default sections. NewLogs puts the log folder in `dataDir`/logs.
config::Logs NewLogs(const std::string& dataDir);
config::Logs NewLogs();  // in the process's data folder
config::Updates NewUpdates();
extern const std::string DefaultUpdateUrl;
extern const std::string DefaultUpdatePublicKey;

// JSON forms (compact dump with keys in declaration order).
nlohmann::ordered_json ToJson(const Task& t);
nlohmann::ordered_json ToJson(const Authority& a);
nlohmann::ordered_json ToJson(const GlobalData& g);
std::string Encode(const GlobalData& g);
rt::Result<Task> TaskFromJson(const nlohmann::json& j);
rt::Result<Authority> AuthorityFromJson(const nlohmann::json& j);
rt::Result<GlobalData> Decode(std::string_view text);

// The authority as it goes to the file: the token fields always empty.
// Tokens live in the credential store; until they are stored there they stay
// in memory only.
Authority BeforeSave(const Authority& a);

// "<left> <arrow> <right>" with "=>" for Left, "<=" for Right, else "<=>".
std::string ItemLine(const Task& t);

struct LoadOptions {
  // Whether the start-up shortcut exists; the stored AutoStart is replaced by it.
  std::function<bool()> autoStart;
  // Where the tokens and URI secrets live. Without a store they are kept in
  // memory only (the file never holds them).
  std::shared_ptr<platform::CredentialStore> credentials;
  // CreateAuthority asks the server for its display name (LoadInfo).
  bool serverInfo = false;
  TokenTiming tokens;
};

class Global {
 public:
  // Loads `dataDir`/config.json. A missing file gives an empty configuration.
  // A file that cannot be read or decoded is moved aside as
  // "config.json.corrupt-<UTC time>" (reported by LoadProblem) so that the
  // next save cannot destroy it; when it cannot be moved, saving is refused.
  // Missing sections get their defaults; AutoStart comes from the shortcut.
  static std::unique_ptr<Global> Load(std::string dataDir, LoadOptions opts = {});
  ~Global();
  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;

  const std::string& DataDir() const { return dataDir_; }
  std::string Path() const { return dataDir_ + "/config.json"; }
  // What went wrong with the file at load, empty when nothing did.
  std::string LoadProblem() const;

  // Copies taken under the configuration lock.
  GlobalData Data() const;
  std::vector<Task> Tasks() const;
  std::vector<Authority> Authorities() const;
  config::Logs Logs() const;
  config::Updates Updates() const;
  config::Debugging Debugging() const;
  config::Service Service() const;

  // Task operations compare tasks by Uuid. Each saves, and on success
  // announces a TaskChange with the record passed in; on a failed save the
  // in-memory change stays and nothing is announced.
  rt::Error CreateTask(const Task& t);
  rt::Error UpdateTask(const Task& t);
  rt::Error RemoveTask(const Task& t);
  // Server logins. Records are the same login when their keys (AuthorityKey)
  // are equal. Each saves (the file gets the token fields blank; in memory
  // they hold the tokens) and on success announces an AuthChange.
  // CreateAuthority of a login already stored updates it instead.
  rt::Error CreateAuthority(Authority a);
  // `refresh`: the tokens come from a token refresh (RefreshDate is stamped)
  // rather than a login (LoginDate). Copies the tokens and ExpiresAt into
  // every stored record of the same login.
  rt::Error UpdateAuthority(Authority a, bool refresh);
  // Removes every stored record of the login; nothing stored is no error.
  rt::Error RemoveAuthority(const Authority& a);
  // Copies without tokens for the local clients, each with the number of
  // tasks that use it (TasksCount).
  std::vector<Authority> PublicAuthorities() const;

  // Starts one token monitor per authority, now and for every authority
  // created later; each refreshes its tokens before they expire, saves them
  // and announces a "token" AuthChange after every attempt. Only the agent
  // runs them: a second process refreshing the same login would make the
  // agent's refresh token void.
  void StartTokenMonitors();
  // One refresh of the login's tokens (POST <URI>/oidc/oauth2/token with the
  // refresh grant), stored by UpdateAuthority. The request runs outside the
  // configuration lock and ends with `ctx`.
  rt::Error RefreshAuthority(const std::string& key, const rt::Context& ctx = rt::Background());

  // Records whether a task is paused; no notice. Nothing is written when the
  // first matching task already has the value.
  rt::Error UpdateTaskPaused(const std::string& uuid, bool paused);
  // Replaces the sections given; a changed AutoStart installs or removes the
  // start-up shortcut through `setAutoStart` (kept unchanged when that fails).
  rt::Error UpdateGlobals(const std::optional<config::Logs>& logs, const std::optional<config::Updates>& updates,
                          const std::optional<config::Debugging>& debugging,
                          const std::optional<config::Service>& service);
  void SetAutoStartInstaller(std::function<rt::Error(bool)> setAutoStart);
  // Takes AutoStart from the start-up shortcut again (it may have been added
  // or removed outside the agent).
  void ReadAutoStart();
  // For the task editing commands: replaces the list (no notice); Save after.
  void ReplaceTasks(std::vector<Task> tasks);
  std::vector<std::string> Items() const;
  rt::Error Save();

  // A new unbuffered channel that receives every notice, in the order of
  // the changes. Each channel is fed by its own task, so one listener that
  // stops reading delays only itself.
  rt::Chan<Notice> Watch();
  // Stops feeding the channel, drops what it had not taken and closes it.
  void Unwatch(const rt::Chan<Notice>& ch);
  // Channels being fed now.
  size_t Watchers() const;
  // Sends a notice to every channel (used by the authority operations and
  // token monitors).
  void Announce(Notice n);

 private:
  struct Watcher;
  struct Monitors;
  class TokenMonitor;
  static void Pump(const std::shared_ptr<Watcher>& w);
  explicit Global(std::string dataDir);
  rt::Error SaveLocked();
  rt::Error UpdateAuthorityLocked(Authority a, bool refresh);
  // Moves the tokens and URI secrets of the file's copy to the store.
  void StoreSecretsLocked(GlobalData& copy);
  void ForgetTaskSecretsLocked(const Task& t);
  void RestoreSecrets();
  static std::shared_ptr<Monitors> NewMonitors();
  void StartMonitorLocked(const Authority& a);
  void StopMonitors();
  std::optional<Authority> FindAuthority(const std::string& key) const;
  void SetRefreshStatus(const std::string& key, const config::RefreshStatus& status, bool announce);
  void AnnounceLocked(Notice n);

  std::string dataDir_;
  mutable std::mutex mu_;
  GlobalData data_;
  std::string loadProblem_;
  rt::Error saveBlocked_;
  std::function<rt::Error(bool)> setAutoStart_;
  std::function<bool()> autoStartProbe_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  bool serverInfo_ = false;
  TokenTiming tokenTiming_;
  // What the credential store holds, by key, as this process last wrote or
  // read it: saves write only what changed.
  std::map<std::string, std::string> stored_;
  std::shared_ptr<Monitors> monitors_;
};

// The data folder (created if needed, mode 0700). When it cannot be created
// the process ends with exit code 1 after the standard log line "Could not
// create local data dir - please check that you have the correct permissions
// for the folder -<path>".
std::string SyncClientDataDir();

// The process-wide configuration, loaded from the data folder on first use;
// its AutoStart switch installs and removes the start-up shortcut.
Global& Default();
rt::Error Save();

// The local control address "localhost:<port>" for the first port of 3636 to
// 3666 on which listening works; searched once per process. The socket of
// the search keeps listening until the control server takes it
// (TakeHttpListener), so that an agent starting at the same moment moves on
// to another port instead of finding this one free too.
struct HttpAddress {
  std::string address;
  rt::Error err;
};
HttpAddress GetHttpAddress();
// The listening socket of the address GetHttpAddress gives, handed over
// once (the caller owns it); -1 once taken, or when no port was found.
int TakeHttpListener();
// For a control server whose address was lost to another program (a new
// Serve found the port taken): the next port after it, up to 3666, on which
// listening works now. It becomes the process's address, with its socket
// for TakeHttpListener.
HttpAddress NextHttpAddress(const std::string& lost);
// The search itself: the first port of [from, to] that 127.0.0.1 can listen on.
HttpAddress FindHttpAddress(int from, int to);
// The same, keeping the socket that listens there (the caller closes it).
struct HttpListener {
  HttpAddress addr;
  int fd = -1;
};
HttpListener ListenHttpAddress(int from, int to);

}  // namespace tulvo::agent::config
