/*
 * Keeps the menu model and the icon files, and passes the resulting changes to a Backend. An
 * item's setter changes its fields under the item's lock, releases it, then hands a snapshot to
 * Layer::addOrUpdate, which chooses between Insert and Refresh under the layer's lock. Clicks
 * travel the other way: Layer::Click finds the item by identifier and offers an event on its
 * channel. Icons are cached by the digest of their ICO bytes, and the cache gains an entry once
 * the file is in place. Run has to start before Quit has an effect.
 */
#include "systray/systray.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/log/log.h"
#include "common/service/context/context.h"

namespace tulvo::systray {

namespace {

log::ZapLogger Log() {
  static const rt::Context ctx = servicecontext::WithServiceName(rt::Background(), "systray");
  return log::Logger(ctx);
}

// Reads four bytes, lowest first; the caller makes sure that at + 3 is inside b. The cast to
// unsigned char matters where char is signed: a byte 0x80 would otherwise widen to 0xFFFFFF80 and
// overwrite the higher bytes in the OR.
uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) | static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// A folder that is ours alone: a real folder (no link), owned by us, closed
// to group and others.
rt::Error CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  // lstat describes a link itself and not its target, so a link to a folder fails the S_ISDIR test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) return rt::Error::New(fmt::format("{}: {}", dir, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return rt::Error::New(dir + ": not a folder");
  if (st.st_uid != ::geteuid()) return rt::Error::New(dir + ": not owned by this user");
  // Any permission bit of group or others is enough to refuse: 0755 & 077 is 055, while 0700
  // leaves 0.
  if ((st.st_mode & 077) != 0) return rt::Error::New(dir + ": open to other users");
  return {};
}

}  // namespace

std::string Md5Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  // MD5 sets n to 16, and the zero padding keeps two digits per byte (0x0a gives "0a"), which
  // makes the length a constant 32.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string IcoPayload(const std::string& ico) {
  // ICONDIR (6 bytes: 0, type 1, count) then 16-byte entries whose last two
  // words are the image's size and offset.
  if (ico.size() < 22 || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0 || ico[4] != 1 || ico[5] != 0) return ico;
  // The first entry starts at byte 6, so its size is at 14 and its offset at 18. The offset ends
  // at byte 22, the minimum length tested above.
  uint32_t size = Le32(ico, 6 + 8), offset = Le32(ico, 6 + 12);
  // Compares size with the room left instead of adding the two, since a 32-bit sum can wrap:
  // offset 22 plus size 0xFFFFFFF0 gives 6 and would pass. The offset is tested first so that the
  // subtraction cannot go below zero.
  if (offset > ico.size() || size > ico.size() - offset) return ico;
  return ico.substr(offset, size);
}

rt::Error WriteIconFile(const std::string& path, const std::string& bytes) {
  // O_EXCL makes the call fail with EEXIST when the name is taken, even by a dangling link, so
  // nothing that already exists is opened or truncated here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno != EEXIST) return rt::Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return rt::Error::New(fmt::format("stat {}: {}", path, std::strerror(errno)));
    // A link is not S_ISREG under lstat and is refused. An accepted file keeps its contents, and
    // bytes is not compared with them.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return rt::Error::New(path + ": exists and is not our own file");
    return {};
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write has stored nothing, so it is repeated from the same position.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Saved first because close and unlink can overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());  // a partial picture would be taken as complete next time
      return rt::Error::New(fmt::format("write {}: {}", path, std::strerror(e)));
    }
    // write may take fewer bytes than asked, so the next round continues after those stored.
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return rt::Error::New(fmt::format("close {}: {}", path, std::strerror(errno)));
  }
  return {};
}

rt::Result<std::string> IconFolder() {
  // An unset or empty variable, or a folder that fails the check, is not an error: the temporary
  // folder is tried next.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    if (CheckPrivateDir(run).ok()) return std::string(run);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = fmt::format("{}/tulvo-sync-{}", tmp && *tmp ? tmp : "/tmp", ::geteuid());
  // EEXIST is accepted because the folder normally remains from an earlier run; mkdir says nothing
  // about its owner or mode then, so the check below decides.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(rt::Error::New(fmt::format("mkdir {}: {}", dir, std::strerror(errno))));
  if (rt::Error err = CheckPrivateDir(dir); !err.ok()) return std::unexpected(err);
  return dir;
}

// ---- MenuItem

MenuItem::MenuItem(Layer& layer, int32_t id, std::string title, std::string tooltip)
    : layer_(layer), id_(id), title_(std::move(title)), tooltip_(std::move(tooltip)) {}

// Returns copies made under the lock, so the layer and the backend work on a consistent state
// without touching the item's fields.
ItemView MenuItem::view() const {
  std::lock_guard<std::mutex> l(mu_);
  return ItemView{id_, false, title_, tooltip_, disabled_, checked_};
}

// The null pointer leaves the layer's record of the item as it is. A hidden item is inserted
// again, since addOrUpdate knows no hidden state.
void MenuItem::update() { layer_.addOrUpdate(view(), nullptr); }

// The inner block releases mu_ before update, because view locks the same non-recursive mutex and
// would deadlock.
void MenuItem::change(const std::function<void()>& f) {
  {
    std::lock_guard<std::mutex> l(mu_);
    f();
  }
  update();
}

void MenuItem::SetTitle(std::string title) {
  change([&] { title_ = std::move(title); });
}
void MenuItem::SetTooltip(std::string tooltip) {
  change([&] { tooltip_ = std::move(tooltip); });
}
void MenuItem::Enable() {
  change([&] { disabled_ = false; });
}
void MenuItem::Disable() {
  change([&] { disabled_ = true; });
}
void MenuItem::Check() {
  change([&] { checked_ = true; });
}
void MenuItem::Uncheck() {
  change([&] { checked_ = false; });
}
bool MenuItem::Disabled() const {
  std::lock_guard<std::mutex> l(mu_);
  return disabled_;
}
bool MenuItem::Checked() const {
  std::lock_guard<std::mutex> l(mu_);
  return checked_;
}
// The item keeps its title, tooltip and flags while hidden, so Show brings it back with its latest
// state.
void MenuItem::Hide() { layer_.hide(id_); }
void MenuItem::Show() { update(); }

// ---- Layer

Layer::Layer(std::shared_ptr<Backend> backend, std::string iconDir) : backend_(std::move(backend)), iconDir_(std::move(iconDir)) {}

rt::Error Layer::Run(std::function<void()> onReady, std::function<void()> onExit) {
  // Set before Loop, which blocks until Quit; the exit action is stored first too, so that a Quit
  // from the ready action finds both.
  hasStarted_ = true;
  {
    std::lock_guard<std::mutex> l(mu_);
    onExit_ = std::move(onExit);
  }
  rt::Error err = backend_->Loop([this, onReady = std::move(onReady)] {
    // Assigning the jthread starts onReady at once on its own thread, so a slow action does not
    // hold up the loop.
    if (onReady) ready_ = std::jthread(onReady);
  });
  if (!err.ok()) Log().Error(fmt::format("Unable to init instance: {}", err.Message()));
  return err;
}

void Layer::Quit() {
  if (!hasStarted_) return;
  bool expected = false;
  // Of several concurrent callers exactly one changes false to true, and the rest return.
  if (!hasQuit_.compare_exchange_strong(expected, true)) return;
  std::function<void()> onExit;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied so that the backend is called without mu_ held: an exit action run inside that call
    // can still use the layer without deadlock.
    onExit = onExit_;
  }
  backend_->Quit(std::move(onExit));
}

std::shared_ptr<MenuItem> Layer::AddMenuItem(std::string title, std::string tooltip) {
  // The constructor is private and open to Layer as a friend, which std::make_shared is not, hence
  // the plain new.
  auto item = std::shared_ptr<MenuItem>(new MenuItem(*this, NextID(), std::move(title), std::move(tooltip)));
  addOrUpdate(item->view(), item);
  return item;
}

// visible_ stays sorted by identifier without duplicates, so one lower_bound tells both whether
// the entry is shown and where it belongs. With {1, 4} shown, identifier 3 stops at the 4, gets
// position 1 and leaves {1, 3, 4}.
void Layer::addOrUpdate(const ItemView& v, const std::shared_ptr<MenuItem>& item) {
  std::lock_guard<std::mutex> l(mu_);
  // Held weakly: the caller of AddMenuItem owns the item, and the map does not keep it alive.
  if (item) menuItems_[v.id] = item;
  auto it = std::lower_bound(visible_.begin(), visible_.end(), v.id);
  if (it != visible_.end() && *it == v.id) {
    backend_->Refresh(v);
    return;
  }
  // Taken before the insert, which invalidates the iterator.
  size_t pos = static_cast<size_t>(it - visible_.begin());
  visible_.insert(it, v.id);
  backend_->Insert(pos, v);
}

// The identifier also sets the position, so one from NextID places the separator after the entries
// added so far. It has no MenuItem, so Click on it returns false.
void Layer::AddSeparator(int32_t id) {
  ItemView v;
  v.id = id;
  v.separator = true;
  addOrUpdate(v, nullptr);
}

void Layer::hide(int32_t id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = std::lower_bound(visible_.begin(), visible_.end(), id);
  // An entry that is not shown causes no backend call, so hiding twice is harmless.
  if (it == visible_.end() || *it != id) return;
  visible_.erase(it);
  backend_->Remove(id);
}

bool Layer::Click(int32_t id) {
  std::shared_ptr<MenuItem> item;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = menuItems_.find(id);
    // lock gives null when the item is gone; otherwise it keeps the item alive for the send, which
    // runs after mu_ is released.
    if (it != menuItems_.end()) item = it->second.lock();
  }
  return item && item->ClickedCh.TrySend(rt::Unit{});
}

std::vector<int32_t> Layer::VisibleItems() const {
  std::lock_guard<std::mutex> l(mu_);
  return visible_;
}

std::string Layer::IconPath(const std::string& ico) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = icons_.find(Md5Hex(ico));
  return it == icons_.end() ? std::string() : it->second;
}

void Layer::SetIcon(const std::string& ico) {
  // Taken over the whole ICO, not the PNG inside it, and before the lock so that hashing does not
  // hold up other callers.
  std::string digest = Md5Hex(ico);
  std::lock_guard<std::mutex> l(mu_);
  auto it = icons_.find(digest);
  if (it == icons_.end()) {
    std::string dir = iconDir_;
    if (dir.empty()) {
      auto d = IconFolder();
      if (!d) {
        Log().Error(fmt::format("Unable to write icon data to temp file: {}", d.error().Message()));
        return;
      }
      dir = *d;
    }
    std::string path = dir + "/systray_temp_icon_" + digest + ".png";
    if (rt::Error err = WriteIconFile(path, IcoPayload(ico)); !err.ok()) {
      Log().Error(fmt::format("Unable to write icon data to temp file: {}", err.Message()));
      // Nothing is cached and the backend is not called on failure, so the next SetIcon with these
      // bytes tries again.
      return;
    }
    it = icons_.emplace(digest, path).first;
  }
  backend_->SetIconFile(it->second);
}

void Layer::SetTooltip(const std::string& text) {
  // The tip holds 127 UTF-16 units; cut on a character boundary.
  size_t units = 0, i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the UTF-8 length; a stray continuation byte (0x80 to 0xBF) counts as one
    // character of one byte.
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A four-byte character becomes a surrogate pair in UTF-16. At 126 units it would reach 128,
    // so it is left out whole.
    size_t u = len == 4 ? 2 : 1;
    if (units + u > 127) break;
    units += u;
    i += len;
  }
  std::lock_guard<std::mutex> l(mu_);
  // A character cut short at the end of text can push i past the size, hence the min.
  backend_->SetTooltip(text.substr(0, std::min(i, text.size())));
}

}  // namespace tulvo::systray
