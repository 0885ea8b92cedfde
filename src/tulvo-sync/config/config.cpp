/*
 * Holds the agent's configuration in memory, reads and writes it as JSON, and tells watchers about
 * changes. Load decodes the file, fills in missing sections and applies the options; after that,
 * methods work on the shared data under one lock. A change that is announced goes through the same
 * steps: alter the data, save, then queue a notice, so a failed save sends none. Each watcher has
 * its own queue, emptied by a separate task outside the configuration lock, so a slow listener
 * does not hold up a change. The last part keeps one configuration and one local HTTP address for
 * the whole process.
 */
#include "tulvo-sync/config/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/service/context/context.h"
#include "platform/autostart.h"
#include "platform/datadir.h"
#include "rt/jsonfield.h"
#include "rt/text.h"
#include "rt/select.h"
#include "rt/sync.h"

namespace tulvo::agent::config {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

const std::string DefaultUpdateUrl = "https://updatecenter.dovra.com/";
// RSA 2048 public key (PKCS #1 body) that signs the update packages.
const std::string DefaultUpdatePublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBCgKCAQEAladTi57oVTfGON+F7HTHQqSAyt5E/YrsyvrVWESz9zYSKSsRjRk/\n"
    "MZ+Aaa89M7R3cw9d2IWTJLm9iScqWsPTfdBsD9pLaq1bZ9iUmPmHgJ1xav2EbjNB\n"
    "zVT6O06n9zPQAG+M/ARhO6Odo0TTFtdrIxL2VsMTHzq042qYyorTxF23Z9VKz2zT\n"
    "BN1cxO9llkLS4DpXxpYPaMx4FFPWm7qIyhl5kHEbOu3GC1RxJEmz0xt+sbBVQ2YT\n"
    "OoD+VSibEwg8hP9el9OeMHRsKABoXkyIJ3FBMZv2ASnwLrAozjld1rpLtBd6SjkJ\n"
    "gwsj8ve8hTZ1AQdCoskdQdQG6e1vN5FHswIDAQAB\n"
    "-----END PUBLIC KEY-----";

// The values are given by position, so they depend on the order of the fields in Logs. A dataDir
// of "/d" gives the folder "/d/logs".
Logs NewLogs(const std::string& dataDir) { return Logs{dataDir + "/logs", 8, 50, 30}; }
// Asking for the default folder can end the process, because SyncClientDataDir exits when the
// folder cannot be created.
Logs NewLogs() { return NewLogs(SyncClientDataDir()); }
Updates NewUpdates() { return Updates{"restart", false, "stable", DefaultUpdateUrl, DefaultUpdatePublicKey}; }

// ---- JSON ------------------------------------------------------------------

namespace {

rt::Context LogCtx() {
  // Built on the first call and shared afterwards; the language makes this initialisation safe
  // between threads.
  static const rt::Context ctx = servicecontext::WithServiceColor(servicecontext::WithServiceName(rt::Background(), "config"), 32);
  return ctx;
}

using rt::EqualFold;
using rt::jsonfield::GetBool;
using rt::jsonfield::GetInt;
using rt::jsonfield::GetString;
using rt::jsonfield::GetTime;
using rt::jsonfield::Member;
using rt::jsonfield::TypeError;

rt::Error ExpectObject(const json& v, std::string_view key) {
  if (!v.is_object()) return TypeError(key, "object", v);
  return {};
}

// Decodes an optional part of the file. A missing key is no error and leaves out unset, which lets
// Load tell "not configured" from "configured" and put defaults in. Decoding goes into a local
// value first, so out is not left half filled when a field has the wrong type.
template <class T, class F>
rt::Error GetSection(const json& obj, std::string_view key, std::optional<T>& out, F decode) {
  const json* v = Member(obj, key);
  if (!v) return {};
  TULVO_RETURN_IF_ERROR(ExpectObject(*v, key));
  T section;
  TULVO_RETURN_IF_ERROR(decode(*v, section));
  out = std::move(section);
  return {};
}

}  // namespace

ojson ToJson(const Task& t) {
  // The ordered JSON type keeps keys in the order they are inserted, so the lines below fix the
  // layout of the saved file.
  ojson j = ojson::object();
  j["Uuid"] = t.Uuid;
  j["Label"] = t.Label;
  j["LeftURI"] = t.LeftURI;
  j["RightURI"] = t.RightURI;
  j["Direction"] = t.Direction;
  // Unset and empty stay distinct: no selection is written as null, an empty selection as an empty
  // array.
  j["SelectiveRoots"] = t.SelectiveRoots ? ojson(*t.SelectiveRoots) : ojson(nullptr);
  j["Realtime"] = t.Realtime;
  j["RealtimePaused"] = t.RealtimePaused;
  j["LoopInterval"] = t.LoopInterval;
  j["HardInterval"] = t.HardInterval;
  return j;
}

ojson ToJson(const Authority& a) {
  ojson j = ojson::object();
  j["id"] = a.Id;
  j["uri"] = a.URI;
  j["insecureSkipVerify"] = a.InsecureSkipVerify;
  j["serverLabel"] = a.ServerLabel;
  j["username"] = a.Username;
  j["loginDate"] = rt::FormatRFC3339Nano(a.LoginDate);
  j["refreshDate"] = rt::FormatRFC3339Nano(a.RefreshDate);
  // The token status and the refresh status are left out when there is nothing to report, unlike
  // the other fields, which are written even when blank.
  if (!a.TokenStatus.empty()) j["token_status"] = a.TokenStatus;
  if (a.RefreshStatus) {
    ojson rs = ojson::object();
    rs["valid"] = a.RefreshStatus->Valid;
    if (!a.RefreshStatus->Error.empty()) rs["error"] = a.RefreshStatus->Error;
    j["refreshStatus"] = rs;
  }
  j["tasksCount"] = a.TasksCount;
  // Tokens are written exactly as held. Whoever encodes a login for storage or display must blank
  // them in a copy first, as BeforeSave does.
  j["id_token"] = a.IdToken;
  j["access_token"] = a.AccessToken;
  j["refresh_token"] = a.RefreshToken;
  j["expires_at"] = a.ExpiresAt;
  return j;
}

ojson ToJson(const GlobalData& g) {
  ojson j = ojson::object();
  // An empty task list becomes null, whereas an empty login list further down becomes an empty
  // array.
  if (g.Tasks.empty()) {
    j["Tasks"] = nullptr;
  } else {
    ojson tasks = ojson::array();
    for (const auto& t : g.Tasks) tasks.push_back(ToJson(t));
    j["Tasks"] = std::move(tasks);
  }
  ojson auths = ojson::array();
  for (const auto& a : g.Authorities) auths.push_back(ToJson(a));
  j["Authorities"] = std::move(auths);
  if (g.Logs) {
    // The JSON library turns a braced list of name and value pairs into an object, so each inner
    // pair must start with a string.
    j["Logs"] = ojson{{"Folder", g.Logs->Folder},
                      {"MaxFilesNumber", g.Logs->MaxFilesNumber},
                      {"MaxFilesSize", g.Logs->MaxFilesSize},
                      {"MaxAgeDays", g.Logs->MaxAgeDays}};
  } else {
    j["Logs"] = nullptr;
  }
  if (g.Updates) {
    j["Updates"] = ojson{{"Frequency", g.Updates->Frequency},
                         {"DownloadAuto", g.Updates->DownloadAuto},
                         {"UpdateChannel", g.Updates->UpdateChannel},
                         {"UpdateUrl", g.Updates->UpdateUrl},
                         {"UpdatePublicKey", g.Updates->UpdatePublicKey}};
  } else {
    j["Updates"] = nullptr;
  }
  j["Debugging"] = g.Debugging ? ojson{{"ShowPanels", g.Debugging->ShowPanels}} : ojson(nullptr);
  j["Service"] = g.Service ? ojson{{"AutoStart", g.Service->AutoStart}} : ojson(nullptr);
  return j;
}

// Writes one compact line. Bytes that are not valid UTF-8, which can occur in file names, are
// replaced by the Unicode replacement character; the library's default would throw here and make
// the save fail with an exception.
std::string Encode(const GlobalData& g) { return ToJson(g).dump(-1, ' ', false, ojson::error_handler_t::replace); }

rt::Result<Task> TaskFromJson(const json& j) {
  if (!j.is_object()) return rt::Unexpected(TypeError("Tasks", "Task", j));
  Task t;
  rt::Error err;
  // The chain stops at the first field that fails, so err holds that field's error when the branch
  // is entered.
  if (!(err = GetString(j, "Uuid", t.Uuid)).ok() || !(err = GetString(j, "Label", t.Label)).ok() ||
      !(err = GetString(j, "LeftURI", t.LeftURI)).ok() || !(err = GetString(j, "RightURI", t.RightURI)).ok() ||
      !(err = GetString(j, "Direction", t.Direction)).ok() || !(err = GetBool(j, "Realtime", t.Realtime)).ok() ||
      !(err = GetBool(j, "RealtimePaused", t.RealtimePaused)).ok() || !(err = GetString(j, "LoopInterval", t.LoopInterval)).ok() ||
      !(err = GetString(j, "HardInterval", t.HardInterval)).ok()) {
    return rt::Unexpected(err);
  }
  // One element that is not a string rejects the task, and with it the file, because Decode passes
  // the error on. An empty array yields a set but empty selection.
  if (const json* roots = Member(j, "SelectiveRoots")) {
    if (!roots->is_array()) return rt::Unexpected(TypeError("SelectiveRoots", "[]string", *roots));
    std::vector<std::string> list;
    for (const auto& r : *roots) {
      if (!r.is_string()) return rt::Unexpected(TypeError("SelectiveRoots", "string", r));
      list.push_back(r.get<std::string>());
    }
    t.SelectiveRoots = std::move(list);
  }
  return t;
}

rt::Result<Authority> AuthorityFromJson(const json& j) {
  if (!j.is_object()) return rt::Unexpected(TypeError("Authorities", "Authority", j));
  Authority a;
  rt::Error err;
  if (!(err = GetString(j, "id", a.Id)).ok() || !(err = GetString(j, "uri", a.URI)).ok() ||
      !(err = GetBool(j, "insecureSkipVerify", a.InsecureSkipVerify)).ok() ||
      !(err = GetString(j, "serverLabel", a.ServerLabel)).ok() || !(err = GetString(j, "username", a.Username)).ok() ||
      !(err = GetTime(j, "loginDate", a.LoginDate)).ok() || !(err = GetTime(j, "refreshDate", a.RefreshDate)).ok() ||
      !(err = GetString(j, "token_status", a.TokenStatus)).ok() || !(err = GetInt(j, "tasksCount", a.TasksCount)).ok() ||
      !(err = GetString(j, "id_token", a.IdToken)).ok() || !(err = GetString(j, "access_token", a.AccessToken)).ok() ||
      !(err = GetString(j, "refresh_token", a.RefreshToken)).ok() || !(err = GetInt(j, "expires_at", a.ExpiresAt)).ok()) {
    return rt::Unexpected(err);
  }
  // Without this member the optional stays unset, which ToJson in turn leaves out, so the
  // difference survives a round trip.
  if (const json* rs = Member(j, "refreshStatus")) {
    TULVO_RETURN_IF_ERROR(ExpectObject(*rs, "refreshStatus"));
    config::RefreshStatus status;
    if (!(err = GetBool(*rs, "valid", status.Valid)).ok() || !(err = GetString(*rs, "error", status.Error)).ok()) {
      return rt::Unexpected(err);
    }
    a.RefreshStatus = status;
  }
  return a;
}

// All or nothing: the first value of the wrong type makes the decoding fail, and no partial
// configuration is returned. Load then sets the file aside instead of continuing with half of its
// tasks.
rt::Result<GlobalData> Decode(std::string_view text) {
  json j;
  try {
    // The parser throws on malformed text; the exception is turned into an error here because
    // callers work with results.
    j = json::parse(text);
  } catch (const json::exception& e) {
    return rt::Unexpected(rt::Errorf("invalid JSON: {}", e.what()));
  }
  GlobalData g;
  if (j.is_null()) return g;  // "null" decodes as an empty configuration
  if (!j.is_object()) return rt::Unexpected(TypeError("", "Global", j));
  if (const json* tasks = Member(j, "Tasks")) {
    if (!tasks->is_array()) return rt::Unexpected(TypeError("Tasks", "[]Task", *tasks));
    for (const auto& tj : *tasks) {
      auto t = TaskFromJson(tj);
      if (!t) return rt::Unexpected(t.error());
      g.Tasks.push_back(std::move(*t));
    }
  }
  if (const json* auths = Member(j, "Authorities")) {
    if (!auths->is_array()) return rt::Unexpected(TypeError("Authorities", "[]Authority", *auths));
    for (const auto& aj : *auths) {
      auto a = AuthorityFromJson(aj);
      if (!a) return rt::Unexpected(a.error());
      g.Authorities.push_back(std::move(*a));
    }
  }
  rt::Error err;
  // The four sections stay unset when the file lacks them. Their defaults are not applied here but
  // in Load, which knows the data folder.
  err = GetSection(j, "Logs", g.Logs, [](const json& v, config::Logs& l) {
    rt::Error e;
    if (!(e = GetString(v, "Folder", l.Folder)).ok() || !(e = GetInt(v, "MaxFilesNumber", l.MaxFilesNumber)).ok() ||
        !(e = GetInt(v, "MaxFilesSize", l.MaxFilesSize)).ok() || !(e = GetInt(v, "MaxAgeDays", l.MaxAgeDays)).ok()) {
      return e;
    }
    return rt::Error();
  });
  if (!err.ok()) return rt::Unexpected(err);
  err = GetSection(j, "Updates", g.Updates, [](const json& v, config::Updates& u) {
    rt::Error e;
    if (!(e = GetString(v, "Frequency", u.Frequency)).ok() || !(e = GetBool(v, "DownloadAuto", u.DownloadAuto)).ok() ||
        !(e = GetString(v, "UpdateChannel", u.UpdateChannel)).ok() || !(e = GetString(v, "UpdateUrl", u.UpdateUrl)).ok() ||
        !(e = GetString(v, "UpdatePublicKey", u.UpdatePublicKey)).ok()) {
      return e;
    }
    return rt::Error();
  });
  if (!err.ok()) return rt::Unexpected(err);
  err = GetSection(j, "Debugging", g.Debugging,
                   [](const json& v, config::Debugging& d) { return GetBool(v, "ShowPanels", d.ShowPanels); });
  if (!err.ok()) return rt::Unexpected(err);
  err = GetSection(j, "Service", g.Service,
                   [](const json& v, config::Service& s) { return GetBool(v, "AutoStart", s.AutoStart); });
  if (!err.ok()) return rt::Unexpected(err);
  return g;
}

// Works on a copy, so the login in memory keeps its tokens and stays usable. Expiry, dates and the
// other fields are kept.
Authority BeforeSave(const Authority& a) {
  Authority out = a;
  out.IdToken.clear();
  out.AccessToken.clear();
  out.RefreshToken.clear();
  return out;
}

std::string ItemLine(const Task& t) {
  std::string_view arrow = "<=>";
  if (t.Direction == "Left") arrow = "=>";
  else if (t.Direction == "Right") arrow = "<=";
  return fmt::format("{} {} {}", t.LeftURI, arrow, t.RightURI);
}

// ---- Global ----------------------------------------------------------------

struct Global::Watcher {
  // With no buffer, a send completes when the listener takes the notice; what waits meanwhile
  // stays in pending.
  rt::Chan<Notice> ch{0};
  rt::Chan<rt::Unit> removed{0};  // closed by Unwatch
  std::mutex m;
  std::deque<Notice> pending;
  bool pumping = false;
};

Global::Global(std::string dataDir) : dataDir_(std::move(dataDir)), monitors_(NewMonitors()) {}

Global::~Global() {
  // Monitors are stopped before the lock is taken and before the watchers go away.
  StopMonitors();
  std::vector<std::shared_ptr<Watcher>> ws;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Taking the list out under the lock lets the channels be closed without holding it. A Pump
    // task still running shares ownership of its watcher and does not touch this object, so it may
    // end later.
    ws.swap(watchers_);
  }
  for (auto& w : ws) {
    // removed is closed first so that a Pump waiting for its listener has a way out before its
    // channel closes.
    w->removed.Close();
    w->ch.Close();
  }
}

// Reports no error to the caller: a configuration that cannot be read starts empty and the reason
// is available from LoadProblem. No lock is taken for the data, since nobody else can see the new
// object yet.
std::unique_ptr<Global> Global::Load(std::string dataDir, LoadOptions opts) {
  std::unique_ptr<Global> g(new Global(std::move(dataDir)));
  const std::string path = g->Path();
  rt::Error problem;
  auto text = platform::ReadFile(path);
  if (!text) {
    // A missing file is the normal first start and leaves the data empty without a problem.
    if (!rt::IsNotExist(text.error())) problem = text.error();
  } else {
    auto decoded = Decode(*text);
    if (decoded) g->data_ = std::move(*decoded);
    else problem = decoded.error();
  }
  if (!problem.ok()) {
    // Never let the next save overwrite what could not be read: move it
    // aside first.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::string aside = path + ".corrupt-" + stamp;
    // The stamp is exact to the second, so a second failure within it would hit the same name. The
    // loop then tries "-1", "-2" and so on until a name is free, because rename would replace an
    // existing file.
    for (int i = 1; ::access(aside.c_str(), F_OK) == 0; ++i) aside = fmt::format("{}.corrupt-{}-{}", path, stamp, i);
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      g->loadProblem_ = fmt::format("Cannot read {} ({}); it was kept as {} and the configuration starts empty", path,
                                    problem.Message(), aside);
    } else {
      // errno is read right after the failed rename, before another call can change it.
      rt::Error moveErr = rt::PathError("rename", path, errno);
      g->loadProblem_ = fmt::format("Cannot read {} ({}) nor keep it aside ({}); the configuration starts empty and will not be saved over it",
                                    path, problem.Message(), moveErr.Message());
      // The unreadable file is still at its place, so SaveLocked refuses with this error. Changes
      // are then kept in memory only.
      g->saveBlocked_ = rt::Errorf("not saving over unreadable {}: {}", path, problem.Message());
    }
    log::Logger(LogCtx()).Error(g->loadProblem_);
    std::fprintf(stderr, "%s\n", g->loadProblem_.c_str());
  }
  // From here on the four optional sections are set, whatever the file held.
  if (!g->data_.Logs) g->data_.Logs = NewLogs(g->dataDir_);
  if (!g->data_.Updates) g->data_.Updates = NewUpdates();
  if (!g->data_.Debugging) g->data_.Debugging = config::Debugging{};
  if (!g->data_.Service) g->data_.Service = config::Service{};
  // The caller may supply its own probe; otherwise the platform is asked.
  g->autoStartProbe_ = opts.autoStart ? opts.autoStart : [] { return platform::AutoStartInstalled(); };
  // The probed state wins over the value in the file, since the start-up entry can be changed
  // outside the agent.
  g->data_.Service->AutoStart = g->autoStartProbe_();
  g->credentials_ = std::move(opts.credentials);
  g->serverInfo_ = opts.serverInfo;
  g->tokenTiming_ = opts.tokens;
  // Comes last, when the decoded logins and tasks and the options are all in place.
  g->RestoreSecrets();
  return g;
}

std::string_view ChangeKindName(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Create: return "create";
    case ChangeKind::Update: return "update";
    case ChangeKind::Remove: return "remove";
    case ChangeKind::Token: return "token";
  }
  // Reached for a value outside the enumeration. With no default label, compilers can warn when a
  // new kind is added but not named here.
  return "unknown";
}

std::string Global::LoadProblem() const {
  std::lock_guard<std::mutex> l(mu_);
  return loadProblem_;
}

// Like the getters below, returns a copy made under the lock. It stays consistent while other
// threads make changes, and altering it does not alter the configuration.
GlobalData Global::Data() const {
  std::lock_guard<std::mutex> l(mu_);
  return data_;
}
std::vector<Task> Global::Tasks() const {
  std::lock_guard<std::mutex> l(mu_);
  return data_.Tasks;
}
std::vector<Authority> Global::Authorities() const {
  std::lock_guard<std::mutex> l(mu_);
  return data_.Authorities;
}
Logs Global::Logs() const {
  std::lock_guard<std::mutex> l(mu_);
  // Inside Global the plain name Logs means this method, so the type needs its namespace. The same
  // holds for the three getters below.
  return data_.Logs.value_or(config::Logs{});
}
Updates Global::Updates() const {
  std::lock_guard<std::mutex> l(mu_);
  return data_.Updates.value_or(config::Updates{});
}
Debugging Global::Debugging() const {
  std::lock_guard<std::mutex> l(mu_);
  return data_.Debugging.value_or(config::Debugging{});
}
Service Global::Service() const {
  std::lock_guard<std::mutex> l(mu_);
  return data_.Service.value_or(config::Service{});
}

// The caller must hold mu_. Secrets are handled on a copy, so what is blanked for the file remains
// in data_. The folder and the file are accessible to their owner only, and the file is replaced
// as a whole, so a crash while writing does not leave a cut-off configuration.
rt::Error Global::SaveLocked() {
  if (!saveBlocked_.ok()) return saveBlocked_;
  GlobalData copy = data_;
  StoreSecretsLocked(copy);
  TULVO_RETURN_IF_ERROR(platform::MakeDirAll(dataDir_, 0700));
  return platform::WriteFileAtomic(Path(), Encode(copy), 0600);
}

rt::Error Global::Save() {
  std::lock_guard<std::mutex> l(mu_);
  return SaveLocked();
}

// Appends without looking for an equal Uuid. When the save fails, the error is returned and nobody
// is notified, but the task remains in memory.
rt::Error Global::CreateTask(const Task& t) {
  std::lock_guard<std::mutex> l(mu_);
  data_.Tasks.push_back(t);
  TULVO_RETURN_IF_ERROR(SaveLocked());
  AnnounceLocked(TaskChange{ChangeKind::Create, t});
  return {};
}

rt::Error Global::UpdateTask(const Task& t) {
  std::lock_guard<std::mutex> l(mu_);
  // Tasks are matched by Uuid and replaced whole, so t must carry every field and not just the
  // changed ones.
  for (auto& cur : data_.Tasks) {
    if (cur.Uuid == t.Uuid) cur = t;
  }
  TULVO_RETURN_IF_ERROR(SaveLocked());
  AnnounceLocked(TaskChange{ChangeKind::Update, t});
  return {};
}

rt::Error Global::RemoveTask(const Task& t) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Task> kept;
  for (auto& cur : data_.Tasks) {
    // The remaining tasks keep their order. The notice sent below carries the caller's t, not the
    // stored task.
    if (cur.Uuid != t.Uuid) kept.push_back(std::move(cur));
  }
  ForgetTaskSecretsLocked(t);
  data_.Tasks = std::move(kept);
  TULVO_RETURN_IF_ERROR(SaveLocked());
  AnnounceLocked(TaskChange{ChangeKind::Remove, t});
  return {};
}

rt::Error Global::UpdateTaskPaused(const std::string& uuid, bool paused) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& cur : data_.Tasks) {
    if (cur.Uuid != uuid) continue;
    // Already in the wanted state: returning here avoids rewriting the file. A real change is
    // saved but not announced as a task change.
    if (cur.RealtimePaused == paused) return {};
    cur.RealtimePaused = paused;
  }
  return SaveLocked();
}

// Until an installer is set, UpdateGlobals keeps the old AutoStart value when asked for a
// different one.
void Global::SetAutoStartInstaller(std::function<rt::Error(bool)> setAutoStart) {
  std::lock_guard<std::mutex> l(mu_);
  setAutoStart_ = std::move(setAutoStart);
}

rt::Error Global::UpdateGlobals(const std::optional<config::Logs>& logs, const std::optional<config::Updates>& updates,
                                const std::optional<config::Debugging>& debugging,
                                const std::optional<config::Service>& service) {
  // Sections passed as unset stay as they are. The installer below runs with this lock held, and
  // the mutex is not recursive, so the installer must not call back into this object.
  std::lock_guard<std::mutex> l(mu_);
  if (logs) data_.Logs = logs;
  if (updates) data_.Updates = updates;
  if (debugging) data_.Debugging = debugging;
  if (service) {
    config::Service next = *service;
    // The installer is called only on a real change. If it fails, the old value is kept: with
    // false stored and true requested, false is saved. That failure is logged, not returned; the
    // result of this method tells only about the save.
    if (data_.Service && next.AutoStart != data_.Service->AutoStart) {
      rt::Error err = setAutoStart_ ? setAutoStart_(next.AutoStart)
                                    : rt::Error::New("the start-up shortcut cannot be changed here");
      if (!err.ok()) {
        log::Logger(LogCtx()).Error("Cannot change the start-up shortcut: " + err.Message());
        next.AutoStart = data_.Service->AutoStart;
      }
    }
    data_.Service = next;
  }
  return SaveLocked();
}

void Global::ReadAutoStart() {
  std::lock_guard<std::mutex> l(mu_);
  // Updates the value in memory without saving. The probe runs under the lock, so it must not use
  // this object either.
  if (data_.Service && autoStartProbe_) data_.Service->AutoStart = autoStartProbe_();
}

// Swaps the list in memory only: nothing is saved and no notice goes out.
void Global::ReplaceTasks(std::vector<Task> tasks) {
  std::lock_guard<std::mutex> l(mu_);
  data_.Tasks = std::move(tasks);
}

std::vector<std::string> Global::Items() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& t : data_.Tasks) out.push_back(ItemLine(t));
  return out;
}

// The listener gets notices announced from now on. Its queue has no limit, so it should keep
// reading, or call Unwatch with this same channel once it loses interest.
rt::Chan<Notice> Global::Watch() {
  auto w = std::make_shared<Watcher>();
  std::lock_guard<std::mutex> l(mu_);
  watchers_.push_back(w);
  return w->ch;
}

size_t Global::Watchers() const {
  std::lock_guard<std::mutex> l(mu_);
  return watchers_.size();
}

void Global::Unwatch(const rt::Chan<Notice>& ch) {
  std::shared_ptr<Watcher> w;
  {
    // Notices are queued under this lock, so once the watcher is off the list no new one can reach
    // it. An unknown channel, or a second call for the same one, ends without effect.
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
      if ((*it)->ch == ch) {
        w = *it;
        watchers_.erase(it);
        break;
      }
    }
  }
  if (!w) return;
  // The order matters: closing removed releases a Pump that waits for the listener, the leftover
  // notices are dropped, and closing the channel then tells the listener that nothing more will
  // come.
  w->removed.Close();
  {
    std::lock_guard<std::mutex> l(w->m);
    w->pending.clear();
  }
  w->ch.Close();
}

void Global::Announce(Notice n) {
  // For callers that do not hold the configuration lock; those that do must use AnnounceLocked, or
  // they would deadlock.
  std::lock_guard<std::mutex> l(mu_);
  AnnounceLocked(std::move(n));
}

// Hands the watcher's pending notices to its channel one by one, waiting for
// the listener each time, until the queue is empty or the watcher removed.
void Global::Pump(const std::shared_ptr<Watcher>& w) {
  for (;;) {
    std::optional<Notice> next;
    {
      std::lock_guard<std::mutex> l(w->m);
      // The check and the reset of pumping share one lock with the append in AnnounceLocked. A new
      // notice is therefore either seen here or finds pumping false and starts a new task; it
      // cannot be left lying in the queue.
      if (w->pending.empty()) {
        w->pumping = false;
        return;
      }
      next = std::move(w->pending.front());
      w->pending.pop_front();
    }
    // The wait happens without the lock, so new notices can be queued while the listener is busy.
    rt::Select sel;
    sel.Send(w->ch, std::move(*next)).Recv(w->removed);
    // Index 0 is the send. Another index, or a send that did not go through, means the watcher was
    // removed, and the rest of its queue is dropped.
    if (sel.Wait() != 0 || !sel.Ok()) {
      std::lock_guard<std::mutex> l(w->m);
      w->pending.clear();
      w->pumping = false;
      return;
    }
  }
}

// Called with the configuration lock held, so notices are queued in the
// order of the changes; they are sent by each watcher's own task, outside
// the lock.
void Global::AnnounceLocked(Notice n) {
  for (const auto& w : watchers_) {
    std::lock_guard<std::mutex> l(w->m);
    // Each watcher gets its own copy, as the queues are emptied at different speeds.
    w->pending.push_back(n);
    if (!w->pumping) {
      w->pumping = true;
      rt::Go([w] { Pump(w); });
    }
  }
}

// ---- process-wide ----------------------------------------------------------

std::string SyncClientDataDir() {
  // Either returns a folder that exists or ends the process, so callers need no error handling.
  // The message goes to stderr and not to the log, whose default folder lies inside the one that
  // is missing.
  auto dir = platform::EnsureDataDir();
  if (dir) return *dir;
  auto path = platform::DataDirPath();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s Could not create local data dir - please check that you have the correct permissions for the folder -%s\n",
               stamp, path ? path->c_str() : "");
  std::fflush(stderr);
  std::exit(1);
}

namespace {
std::once_flag defaultOnce;
std::unique_ptr<Global> defaultGlobal;
}  // namespace

Global& Default() {
  // Threads that arrive during the first call wait until the block is finished, so none sees the
  // configuration before its installer is set.
  std::call_once(defaultOnce, [] {
    LoadOptions opts;
    opts.credentials = platform::NewSecretServiceStore();
    opts.serverInfo = true;
    defaultGlobal = Global::Load(SyncClientDataDir(), std::move(opts));
    defaultGlobal->SetAutoStartInstaller(platform::SetAutoStart);
  });
  return *defaultGlobal;
}

rt::Error Save() { return Default().Save(); }

// Tries the ports from first to last, both included, and returns a socket that is already
// listening; the caller owns it and must close it. If no port works, or from is greater than to,
// the result has an error and the descriptor -1.
HttpListener ListenHttpAddress(int from, int to) {
  for (int port = from; port <= to; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Reuse allows binding to a port whose old connections have not fully expired, as after a
    // quick restart. On Linux a port with a live listener is still refused.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Binding to the loopback address keeps the port unreachable from other machines.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      return {{fmt::format("localhost:{}", port), {}}, fd};
    }
    ::close(fd);
  }
  return {{"", rt::Errorf("cannot get any available port between {} and {}, this will be a problem for oidc callback registered in server", from, to)}, -1};
}

// Closes the socket again, so the port was free at that moment but may be taken by another process
// before the caller binds it.
HttpAddress FindHttpAddress(int from, int to) {
  auto found = ListenHttpAddress(from, to);
  if (found.fd >= 0) ::close(found.fd);
  return found.addr;
}

namespace {

// Both ends are included, which gives 3666 - 3636 + 1 = 31 candidates.
constexpr int kFirstHttpPort = 3636, kLastHttpPort = 3666;

// The process's control address and, until the control server takes it, the
// socket that has listened there since the search: two agents starting at
// the same moment cannot both find one port free.
struct HttpPort {
  std::mutex mu;
  bool searched = false;
  HttpListener current;
};

HttpPort& httpPort() {
  static HttpPort p;
  return p;
}

}  // namespace

HttpAddress GetHttpAddress() {
  auto& p = httpPort();
  std::lock_guard l(p.mu);
  if (!p.searched) {
    // Set before the outcome is known, so a failed search is remembered too and later calls return
    // the same error without trying the ports again.
    p.searched = true;
    p.current = ListenHttpAddress(kFirstHttpPort, kLastHttpPort);
  }
  return p.current.addr;
}

int TakeHttpListener() {
  auto& p = httpPort();
  std::lock_guard l(p.mu);
  // Hands the socket over: the caller must close it, and the stored -1 keeps NextHttpAddress from
  // closing it as well. A second call returns -1, as does a call before any search or after a
  // failed one. The address stays available.
  return std::exchange(p.current.fd, -1);
}

// Moves on when the address in lost cannot be used. "localhost:3640" continues at 3641; text
// without a port number counts as 0 and starts at 3636. After "localhost:3666" the range is used
// up, so the error is returned and the current address stays as it was.
HttpAddress NextHttpAddress(const std::string& lost) {
  int port = 0;
  if (auto colon = lost.rfind(':'); colon != std::string::npos) port = std::atoi(lost.c_str() + colon + 1);
  auto next = ListenHttpAddress(std::max(port + 1, kFirstHttpPort), kLastHttpPort);
  if (!next.addr.err.ok()) return next.addr;
  auto& p = httpPort();
  std::lock_guard l(p.mu);
  p.searched = true;
  // A socket nobody has taken yet would leak when it is overwritten. The new one then waits for
  // TakeHttpListener.
  if (p.current.fd >= 0) ::close(p.current.fd);
  p.current = next;
  return next.addr;
}

}  // namespace tulvo::agent::config
