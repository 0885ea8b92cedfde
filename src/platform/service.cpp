/*
 * Installs, removes and controls a per-user systemd service by writing a unit file and calling
 * systemctl --user. The service's state is not cached: each operation looks at the unit file again
 * and, where needed, asks systemctl. The first line of the file is a marker, and install and
 * uninstall leave a file without it alone. Calls to systemctl pass through Run, which hands the
 * arguments to the configured runner and turns a non-zero exit into an error. ControlAppService
 * maps an action word to one of these operations and words the failure.
 */
#include "platform/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <thread>

#include "platform/datadir.h"

namespace tulvo::platform {

namespace {

// One word of ExecStart: quoted, with systemd's specifiers and variable
// references kept literal.
std::string ExecWord(const std::string& w) {
  // For example, 50% $HOME comes out as "50%% $$HOME", quotes included.
  std::string out = "\"";
  for (char c : w) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// In a unit file a line break would end the directive and begin another, so UnitFile refuses such
// text. Bytes of 0x80 and above pass, which lets UTF-8 through.
bool HasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

class SystemdUserService final : public ServiceManager {
 public:
  SystemdUserService(ServiceConfig cfg, SystemdOptions opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {}

  const ServiceConfig& Config() const override { return cfg_; }

  rt::Error Install() override {
    auto path = UnitPath();
    if (!path) return path.error();
    auto owned = Owned(*path);
    // A missing file means a first install and goes on; another read error stops here, and so does
    // a file without the marker.
    if (!owned) {
      if (!rt::IsNotExist(owned.error())) return owned.error();
    } else if (!*owned) {
      return NotOurs(*path);
    }
    // Past this point the file is either absent or ours, so a value means a reinstall. If
    // systemctl fails below, a first install deletes its file and a reinstall keeps it.
    const bool existed = owned.has_value();
    std::string exe = cfg_.Executable;
    if (exe.empty()) {
      auto self = ExecutablePath();
      if (!self) return self.error();
      exe = *self;
    }
    // Built before the disk is touched, so settings that cannot be put in a unit file leave no
    // folder or file behind.
    auto text = UnitFile(cfg_, exe);
    if (!text) return text.error();
    if (auto err = MakeDirAll(UnitDir(*path), 0755); !err.ok()) return err;
    if (auto err = WriteFileAtomic(*path, *text, 0644); !err.ok()) return err;
    // systemd has to reload before it knows the new file, so this precedes enable.
    rt::Error err = Systemctl({"daemon-reload"});
    if (err.ok() && cfg_.RunAtLoad) err = Systemctl({"enable", UnitName()});
    if (!err.ok() && !existed) {
      // A definition systemd never took is not left to look installed.
      ::unlink(path->c_str());
      (void)Systemctl({"daemon-reload"});  // best effort: the install already failed and says so
    }
    return err;
  }

  rt::Error Uninstall() override {
    auto path = UnitPath();
    if (!path) return path.error();
    auto owned = Owned(*path);
    if (!owned) return rt::IsNotExist(owned.error()) ? rt::Error::New(kNotInstalled) : owned.error();
    if (!*owned) return NotOurs(*path);
    // Disabling comes while the unit file still exists, and a failure here keeps the file, so the
    // removal can be tried again.
    if (auto err = Systemctl({"disable", UnitName()}); !err.ok()) return err;
    // A file that vanished in the meantime counts as removed.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return rt::PathError("remove", *path, errno);
    return Systemctl({"daemon-reload"});
  }

  rt::Error Start() override {
    if (auto err = RequireInstalled(); !err.ok()) return err;
    return Systemctl({"start", UnitName()});
  }

  rt::Error Stop() override {
    if (auto err = RequireInstalled(); !err.ok()) return err;
    return Systemctl({"stop", UnitName()});
  }

  rt::Error Restart() override {
    if (auto err = Stop(); !err.ok()) return err;
    // The steady clock keeps the limit right when the system time is changed. The state is read
    // before the limit is tested, so even a zero wait gets one look.
    auto end = std::chrono::steady_clock::now() + opts_.stopWait;
    for (;;) {
      // Stopped for good, not only on its way there.
      auto st = ActiveState();
      if (!st) return st.error();
      if (*st == "inactive" || *st == "failed") break;
      if (std::chrono::steady_clock::now() >= end) return rt::Error::New("the service did not stop in time");
      std::this_thread::sleep_for(opts_.stopPoll);
    }
    return Start();
  }

  // Groups systemd's states into two. A deactivating unit counts as stopped here, although Restart
  // goes on waiting for it; a state outside both groups is an error.
  rt::Result<ServiceStatus> Status() override {
    auto st = ActiveState();
    if (!st) return rt::Unexpected(st.error());
    const std::string& active = *st;
    if (active == "active" || active == "activating" || active == "reloading") return ServiceStatus::Running;
    if (active == "inactive" || active == "deactivating" || active == "failed") return ServiceStatus::Stopped;
    return rt::Unexpected(rt::Errorf("unknown status {}", active));
  }

 private:
  // The unit's ActiveState as systemd names it.
  rt::Result<std::string> ActiveState() {
    if (auto err = RequireInstalled(); !err.ok()) return rt::Unexpected(err);
    auto out = Run({"show", "--property=LoadState", "--property=ActiveState", UnitName()});
    if (!out) return rt::Unexpected(out.error());
    std::string load, active;
    size_t start = 0;
    const std::string& text = *out;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // The properties come as lines such as ActiveState=active, in either order; 10 and 12 are
      // the lengths of the prefixes cut off below.
      std::string line = Trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (line.starts_with("LoadState=")) load = line.substr(10);
      if (line.starts_with("ActiveState=")) active = line.substr(12);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // The file can exist while systemd has not loaded it, and show can report that without
    // failing, so LoadState is checked as well.
    if (load == "not-found") return rt::Unexpected(rt::Error::New(kNotInstalled));
    return active;
  }

  std::string UnitName() const { return cfg_.Name + ".service"; }

  rt::Result<std::string> UnitPath() const {
    if (!opts_.unitDir.empty()) return opts_.unitDir + "/" + UnitName();
    auto base = ConfigHome();
    if (!base) return base;
    return *base + "/systemd/user/" + UnitName();
  }

  static std::string UnitDir(const std::string& path) { return path.substr(0, path.rfind('/')); }

  // Whether the unit file is ours; a not-exist error when there is none.
  static rt::Result<bool> Owned(const std::string& path) {
    auto text = ReadFile(path);
    if (!text) return rt::Unexpected(text.error());
    // The newline makes the marker match as a whole first line, not as the start of a longer one.
    return text->starts_with(std::string(kUnitMarker) + "\n");
  }

  static rt::Error NotOurs(const std::string& path) {
    return rt::Errorf("the unit file {} was not written by Tulvo Sync; it is left as it is", path);
  }

  // Checks that the file is there and does not look at the marker, unlike Install and Uninstall.
  rt::Error RequireInstalled() const {
    auto path = UnitPath();
    if (!path) return path.error();
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      return errno == ENOENT ? rt::Error::New(kNotInstalled) : rt::PathError("stat", *path, errno);
    }
    return {};
  }

  // systemctl --user <args>: its output, or an error naming the call and
  // what systemctl said.
  rt::Result<std::string> Run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"systemctl", "--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string call;
    for (const auto& a : argv) call += (call.empty() ? "" : " ") + a;
    auto out = opts_.runner(argv);
    if (!out) return rt::Unexpected(rt::Wrapf(out.error(), "{}", call));
    if (out->ExitCode != 0) {
      std::string said = Trim(out->Output);
      return rt::Unexpected(rt::Errorf("{}: exit status {}{}{}", call, out->ExitCode, said.empty() ? "" : ": ", said));
    }
    return std::move(out->Output);
  }

  rt::Error Systemctl(const std::vector<std::string>& args) const {
    auto out = Run(args);
    return out ? rt::Error() : out.error();
  }

  ServiceConfig cfg_;
  SystemdOptions opts_;
};

}  // namespace

rt::Result<std::string> UnitFile(const ServiceConfig& cfg, const std::string& executable) {
  std::string exec = ExecWord(executable);
  if (HasControl(executable)) return rt::Unexpected(rt::Errorf("cannot run {:?} from a unit file", executable));
  for (const auto& a : cfg.Arguments) {
    if (HasControl(a)) return rt::Unexpected(rt::Errorf("cannot pass {:?} in a unit file", a));
    exec += " " + ExecWord(a);
  }
  if (HasControl(cfg.DisplayName) || HasControl(cfg.Description)) {
    return rt::Unexpected(rt::Error::New("the service's names cannot hold control characters"));
  }
  std::string text = std::string(kUnitMarker) + "\n";
  text += "[Unit]\n";
  text += "Description=" + cfg.DisplayName + " - " + cfg.Description + "\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + exec + "\n";
  // Goes with the enable call in Install, under the same RunAtLoad flag: enable needs WantedBy to
  // know where to link the unit.
  if (cfg.RunAtLoad) text += "\n[Install]\nWantedBy=default.target\n";
  return text;
}

std::unique_ptr<ServiceManager> NewSystemdUserService(ServiceConfig cfg, SystemdOptions opts) {
  return std::make_unique<SystemdUserService>(std::move(cfg), std::move(opts));
}

std::unique_ptr<ServiceManager> GetAppService() { return NewSystemdUserService(ServiceConfig{}); }

rt::Error ControlAppService(ServiceManager& svc, const std::string& action) {
  rt::Error err;
  if (action == "start") {
    err = svc.Start();
  } else if (action == "stop") {
    err = svc.Stop();
  } else if (action == "restart") {
    err = svc.Restart();
  } else if (action == "install") {
    err = svc.Install();
  } else if (action == "uninstall") {
    err = svc.Uninstall();
  } else {
    // Returned without the failure prefix used below, because no operation was attempted.
    return rt::Errorf("Unknown action {}", action);
  }
  if (!err.ok()) return rt::Errorf("Failed to {} {}: {}", action, svc.Config().DisplayName, err.Message());
  return {};
}

}  // namespace tulvo::platform
