#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/endpoints/filesystem/basefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/log/log.h"
#include "common/proto/tree/node.h"
#include "common/sync/merger/patch.h"
#include "common/sync/proc/snapshot_replay.h"
#include "common/utils/filesystem/filesystem.h"
#include "rt/group.h"
#include "rt/path.h"
#include "rt/sync.h"
#include "rt/text.h"
#include "rt/uuid.h"

namespace tulvo::filesystem {

namespace {

log::ZapLogger Log(const rt::Context& ctx) { return log::Logger(ctx); }

std::string TrimLeftSlashes(std::string_view p) {
  size_t i = 0;
  while (i < p.size() && p[i] == '/') ++i;
  return std::string(p.substr(i));
}

std::string TrimSlashes(std::string_view p) {
  std::string s = TrimLeftSlashes(p);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

rt::Error InvalidNameError(const std::string& path) {
  return rt::Errorf("the name {} is not valid UTF-8", nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void LogInvalidName(const std::string& path) {
  Log(rt::Background()).Error("Skipping a file whose name is not valid UTF-8", log::String("path", rt::ToValidUTF8(path)));
}

// Counts what is below a folder, straight on the operating system and in
// no particular order.
struct TreeCount {
  int64_t folders = 0;
  int64_t files = 0;
  int64_t size = 0;
  rt::Error err;
};

// A count shared by a few counters: folders opened and waiting for one
// (kept few: past kCountWaiting a counter goes down the folder itself).
constexpr size_t kCounters = 4;
constexpr size_t kCountWaiting = 64;
struct CountShare {
  rt::Group counters{{.workers = kCounters - 1, .queue = kCountWaiting}};  // and the caller
  std::mutex mu;
  TreeCount total;  // each counter adds its own count when done

  void Add(const TreeCount& c) {
    std::lock_guard l(mu);
    total.folders += c.folders;
    total.files += c.files;
    total.size += c.size;
    if (total.err.ok() && !c.err.ok()) total.err = c.err;
  }
};

void CountOpened(int fd, const std::string& shown, TreeCount& c, CountShare& q);

void CountBelow(int parentFd, const char* name, const std::string& shown, TreeCount& c, CountShare& q, bool top = true) {
  // The walked folder may be reached through a link (a linked root); what
  // is below is never followed.
  int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (c.err.ok()) c.err = rt::PathError("open", shown, errno);
    return;
  }
  CountOpened(fd, shown, c, q);
}

// Counts an opened folder (and closes it) as one of the counters.
void CountAsCounter(int fd, const std::string& shown, CountShare& q) {
  TreeCount mine;
  CountOpened(fd, shown, mine, q);
  q.Add(mine);
}

void CountOpened(int fd, const std::string& shown, TreeCount& c, CountShare& q) {
  rt::Error err = ForEachDirEntry(fd, shown, [&](const char* name, unsigned char type) {
    std::string_view n = name;
    struct stat st {};
    bool haveStat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      haveStat = true;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    if (type == DT_REG) {
      if (!haveStat && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      c.size += static_cast<int64_t>(st.st_size);
      if (n != FolderIdFile) ++c.files;
      return;
    }
    ++c.folders;
    if (type != DT_DIR) return;
    std::string sub = shown + "/" + std::string(n);
    int subFd = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (subFd < 0) {
      if (c.err.ok()) c.err = rt::PathError("open", sub, errno);
      return;
    }
    // Refused when every counter is busy and enough folders wait: the
    // descriptor is still ours, and this counter goes down it itself.
    if (q.counters.TrySubmit([subFd, sub, &q] { CountAsCounter(subFd, sub, q); })) return;
    CountOpened(subFd, sub, c, q);
  });
  if (!err.ok() && c.err.ok()) c.err = err;
  ::close(fd);
}

}  // namespace

// ---- shared helpers -------------------------------------------------------

namespace {

// A file found where a change lands is one the change may replace or remove.
bool acceptsAsExpected(const model::ExpectedTarget& expected, File& found, const FileInfo& info) {
  if (!info.IsRegular() || !expected.AllowsSize(info.size)) return false;
  auto sum = ContentMD5(found);
  return sum && expected.Allows(info.size, *sum);
}

// Removes the folder at dir and everything below it, except the entries
// changed after `after` (content or status change time: an edit, or a file
// moved in) and the folders that lead to them. True when something stayed.
rt::Result<bool> removeKeepingChanges(const FileSystem& fs, const std::string& dir, rt::Time after) {
  auto changed = [&](const FileInfo& i) { return i.modTime > after || i.changeTime > after; };
  auto entries = fs.ReadDir(dir);
  if (!entries) return rt::IsNotExist(entries.error()) ? rt::Result<bool>(false) : rt::Unexpected(entries.error());
  bool kept = false;
  for (const auto& e : *entries) {
    const std::string p = rt::path::Join(dir, e.name);
    if (changed(e)) {
      kept = true;
      continue;
    }
    if (e.IsDir()) {
      auto below = removeKeepingChanges(fs, p, after);
      if (!below) return below;
      kept = kept || *below;
      continue;
    }
    if (!e.IsRegular()) {
      if (rt::Error err = fs.Remove(p); !err.ok() && !rt::IsNotExist(err)) return rt::Unexpected(err);
      continue;
    }
    // Checked again once moved aside, so an edit landing meanwhile stays.
    auto removed = fs.RemoveIfUnchanged(p, rt::path::Join(dir, NewSyncTmpName()),
                                        [&](File&, const FileInfo& info) { return info.modTime <= after; });
    if (!removed) return rt::Unexpected(removed.error());
    kept = kept || !*removed;
  }
  if (kept) return true;
  if (rt::Error err = fs.Remove(dir); !err.ok()) {
    if (rt::IsNotExist(err)) return false;
    // Something came in meanwhile: it stays with its folder.
    if (const auto* sys = err.As<rt::SysError>(); sys && (sys->err == ENOTEMPTY || sys->err == EEXIST)) return true;
    return rt::Unexpected(err);
  }
  return false;
}

}  // namespace

rt::Error NotFoundError(std::string_view path) { return rt::NotFoundError("node not found: " + std::string(path)); }

std::string denormalize(std::string_view p) { return std::string(p); }

std::string normalize(std::string_view p) { return TrimLeftSlashes(p); }

namespace {

// The method is fetched once and each thread keeps a context: looking the
// method up for every file took the library's global locks, which the
// loaders of a walk and the writers of a transfer fought over.
const EVP_MD* MD5Method() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return fetched ? fetched : EVP_md5();
}

using MDContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// A context of this thread's, or a new one when it is lent out already.
MDContext& ThreadMDContext() {
  thread_local MDContext kept(nullptr, EVP_MD_CTX_free);
  return kept;
}

MDContext TakeMDContext() {
  MDContext& kept = ThreadMDContext();
  if (kept) return std::move(kept);
  return MDContext(EVP_MD_CTX_new(), EVP_MD_CTX_free);
}

void GiveBackMDContext(MDContext ctx) {
  MDContext& kept = ThreadMDContext();
  if (!kept) kept = std::move(ctx);
}

std::string HexOf(const unsigned char* p, size_t n) { return rt::LowerHex({reinterpret_cast<const char*>(p), n}); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

rt::Result<std::string> ContentMD5(rt::Reader& r) {
  MDContext md = TakeMDContext();
  struct Back {
    MDContext& md;
    ~Back() { GiveBackMDContext(std::move(md)); }
  } back{md};
  EVP_MD_CTX* ctx = md.get();
  if (!ctx || EVP_DigestInit_ex(ctx, MD5Method(), nullptr) != 1) return rt::Unexpected(rt::Error::New("cannot start an MD5 digest"));
  // One buffer per thread: a fresh zeroed 256 KiB per file cost more than
  // hashing the small files of a large tree.
  constexpr size_t kBufSize = 256 * 1024;
  thread_local std::unique_ptr<char[]> storage(new char[kBufSize]);
  const std::span<char> buf(storage.get(), kBufSize);
  for (;;) {
    auto res = r.Read(buf);
    if (res.n > 0) EVP_DigestUpdate(ctx, buf.data(), res.n);
    if (!res.err.ok()) {
      if (res.err == rt::ErrEOF()) break;
      return rt::Unexpected(res.err);
    }
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, sum, &len) != 1) return rt::Unexpected(rt::Error::New("cannot finish an MD5 digest"));
  return HexOf(sum, len);
}

std::string NewSyncTmpName() {
  // Unique within the process by a counter, apart from other processes' by
  // a random seed: one random draw per process, not a few system calls per
  // written file. The mix is a bijection, so no two counts give one name.
  static const uint64_t seed = [] {
    uint64_t s = 0;
    if (::getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
      uuid_t u;
      uuid_generate_random(u);
      std::memcpy(&s, u, sizeof s);
    }
    return s;
  }();
  static std::atomic<uint64_t> counter{0};
  uint64_t x = seed + counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  x ^= x >> 31;
  static const char* hex = "0123456789abcdef";
  std::string out(SyncTmpPrefix);
  static_assert(SyncTmpRandomLength == 16, "one 64-bit draw per name");
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex[(x >> shift) & 15]);
  return out;
}

bool IsSyncTmpName(std::string_view base) {
  if (base.size() != SyncTmpPrefix.size() + SyncTmpRandomLength || !base.starts_with(SyncTmpPrefix)) return false;
  for (char ch : base.substr(SyncTmpPrefix.size())) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// ---- construction ---------------------------------------------------------

FSClient::FSClient(std::string rootPath, model::EndpointOptions opts, std::string uri, std::shared_ptr<FileSystem> fs)
    : RootPath(std::move(rootPath)), FS(std::move(fs)), options(std::move(opts)), uriPath(std::move(uri)) {}

rt::Result<std::shared_ptr<FSClient>> NewFSClient(const std::string& rootPath, const model::EndpointOptions& options,
                                                  const FileSystemFactory& makeFS) {
  auto canon = CanonicalPath(denormalize(rootPath));
  if (!canon.err.ok()) return rt::Unexpected(canon.err);
  std::string root = canon.path;
  if (options.BrowseOnly && root.empty()) root = "/";
  // An empty root would silently mean the working folder.
  if (root.empty()) return rt::Unexpected(rt::Error::New("Cannot stat root folder !"));
  root = rt::path::Clean(root);
  std::shared_ptr<FileSystem> fs = makeFS ? makeFS(root) : std::make_shared<BaseFS>(root);
  if (!fs) return rt::Unexpected(rt::Error::New("no file-system layer for " + root));
  auto c = std::make_shared<FSClient>(root, options, rootPath, std::move(fs));
  auto st = c->FS->Stat("/");
  if (!st || !st->IsDir()) return rt::Unexpected(rt::Error::New("Cannot stat root folder " + root + "!"));
  return c;
}

model::EndpointInfo FSClient::GetEndpointInfo() {
  model::EndpointInfo info;
  info.URI = "fs://" + uriPath;
  info.RequiresNormalization = false;
  info.RequiresFoldersRescan = true;
  info.IsAsynchronous = false;
  info.EchoTime = rt::Duration(0);
  return info;
}

FSClient::Hooks FSClient::hooks() const {
  std::lock_guard<std::mutex> l(mu_);
  return Hooks{updateSnapshot, refHashStore};
}

void FSClient::SetUpdateSnapshot(const std::shared_ptr<model::PathSyncTarget>& target) {
  std::lock_guard<std::mutex> l(mu_);
  updateSnapshot = target;
}

void FSClient::SetRefHashStore(const std::shared_ptr<model::PathSyncSource>& source) {
  std::lock_guard<std::mutex> l(mu_);
  refHashStore = source;
}

void FSClient::SetWatchTimings(WatchTimings t) {
  std::lock_guard<std::mutex> l(mu_);
  timings_ = t;
}

WatchTimings FSClient::GetWatchTimings() const {
  std::lock_guard<std::mutex> l(mu_);
  return timings_;
}

// ---- loading --------------------------------------------------------------

rt::Result<model::NodePtr> FSClient::LoadNode(const rt::Context& ctx, const std::string& path, bool extendedStats) {
  std::string p = denormalize(path);
  if (!rt::ValidUTF8(p)) return rt::Unexpected(InvalidNameError(p));
  auto st = FS->Stat(p);
  if (!st) {
    if (rt::IsNotExist(st.error())) return rt::Unexpected(NotFoundError(path));
    return rt::Unexpected(st.error());
  }
  // A single path is loaded when it changed, or to check it right before a
  // change lands: a rewrite of the same size within the same second must
  // not pass for the stored version, so its content is read, unless this
  // endpoint wrote that very file and nothing changed it since. Walks
  // (loops and resyncs) keep the stored checksums of unchanged files.
  auto node = loadNode(ctx, path, *st, false);
  if (!node) return node;
  if (extendedStats) {
    if (rt::Error e = this->extendedStats(**node); !e.ok()) Log(ctx).Error("Cannot load node extended stats", log::Err(e));
  }
  return node;
}

void FSClient::LoadNodes(const rt::Context& ctx, const std::vector<std::string>& paths, const LoadedFunc& fn) {
  // Plain relative paths are grouped by folder; anything else is loaded
  // one by one.
  struct Item {
    size_t index;
    std::string_view dir, name;
  };
  std::vector<Item> items;
  items.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string_view p = paths[i];
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (p.empty() || rt::path::Clean(std::string(p)) != p || p.starts_with("../") || p == ".." || !rt::ValidUTF8(p)) {
      fn(i, LoadNode(ctx, paths[i]));
      continue;
    }
    const size_t slash = p.rfind('/');
    items.push_back(Item{i, slash == std::string_view::npos ? std::string_view() : p.substr(0, slash),
                         slash == std::string_view::npos ? p : p.substr(slash + 1)});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.dir < b.dir; });
  std::vector<std::pair<size_t, size_t>> groups;  // [begin, end) of one folder's items
  for (size_t b = 0; b < items.size();) {
    size_t e = b + 1;
    while (e < items.size() && items[e].dir == items[b].dir) ++e;
    groups.emplace_back(b, e);
    b = e;
  }
  auto loadGroup = [&](size_t b, size_t e) {
    auto folder = FS->OpenFolder(items[b].dir.empty() ? std::string("/") : std::string(items[b].dir));
    for (size_t k = b; k < e; ++k) {
      const std::string& path = paths[items[k].index];
      if (!folder) {
        fn(items[k].index, LoadNode(ctx, path));  // with the error a lone load gives
        continue;
      }
      auto st = (*folder)->Stat(items[k].name);
      if (!st) {
        fn(items[k].index, rt::IsNotExist(st.error()) ? rt::Result<model::NodePtr>(rt::Unexpected(NotFoundError(path)))
                                                      : rt::Result<model::NodePtr>(rt::Unexpected(st.error())));
        continue;
      }
      // A folder's identity is read through the folder itself.
      std::shared_ptr<const Folder> self;
      if (st->IsDir()) {
        if (auto sub = (*folder)->Sub(items[k].name)) self = std::move(*sub);
      }
      fn(items[k].index, loadNode(ctx, path, *st, false, st->IsDir() ? self.get() : folder->get()));
    }
  };
  // A few folders at a time: a read may still hash a file.
  constexpr size_t kBatchReaders = 8;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t g; (g = next.fetch_add(1)) < groups.size();) loadGroup(groups[g].first, groups[g].second);
  };
  const size_t helpers = std::min(kBatchReaders - 1, groups.size() / 2);
  rt::Group readers{{.workers = std::max<size_t>(helpers, 1), .queue = helpers}};
  for (size_t h = 0; h < helpers; ++h) {
    // Never refused: the group holds every helper, and nothing stops it.
    (void)readers.Submit([&](const rt::Context&) {
      work();
      return rt::Error{};
    });
  }
  work();
  (void)readers.Wait();  // the helpers never fail
}

rt::Result<model::NodePtr> FSClient::loadNode(const rt::Context& ctx, const std::string& path, const FileInfo& given, bool reuseKnownChecksum,
                                              const Folder* in) {
  std::string p = denormalize(path);
  FileInfo info = given;
  if (info.mode & ModeSymlink) {
    // A link is synced as what it points to when that is a file. A link to a
    // folder is not followed by walks, so reporting it as a folder would
    // show an empty folder where content exists.
    auto target = in ? in->Stat(rt::path::Base(p)) : FS->Stat(p);
    if (!target) return rt::Unexpected(target.error());
    if (target->IsDir()) return rt::Unexpected(rt::Errorf("{} is a symbolic link to a folder; it is not synchronised", p));
    info = *target;
  }
  auto node = std::make_shared<::tree::Node>();
  node->set_path(path);
  if (info.IsDir()) {
    auto id = readOrCreateFolderId(p, in);
    if (!id) return rt::Unexpected(id.error());
    node->set_type(::tree::NodeType::COLLECTION);
    node->set_uuid(*id);
  } else {
    // Pipes, sockets and devices have no content to synchronise (and
    // reading some of them never ends).
    if (!info.IsRegular()) return rt::Unexpected(rt::Errorf("{} is not a regular file; it is not synchronised", p));
    node->set_type(::tree::NodeType::LEAF);
    std::string etag;
    if (auto ref = reuseKnownChecksum ? hooks().refHashStore : nullptr) {
      auto known = ref->LoadNode(ctx, path);
      if (known && *known && (*known)->size() == info.size && (*known)->mtime() == rt::Unix(info.modTime) && !(*known)->etag().empty()) {
        etag = (*known)->etag();
      }
    }
    if (etag.empty()) etag = writtenMD5(info);
    if (etag.empty()) {
      auto f = in ? in->Open(rt::path::Base(p)) : FS->Open(p);
      if (!f) return rt::Unexpected(f.error());
      auto sum = ContentMD5(**f);
      (void)(*f)->Close();  // read-only: closing cannot lose data, the hash's error is the one that counts
      if (!sum) return rt::Unexpected(sum.error());
      etag = *sum;
    }
    node->set_etag(etag);
  }
  node->set_mtime(rt::Unix(info.modTime));
  node->set_size(info.size);
  node->set_mode(static_cast<int32_t>(info.mode));
  return node;
}

rt::Result<std::string> FSClient::readOrCreateFolderId(const std::string& folder, const Folder* self) {
  if (options.BrowseOnly) return rt::NewUUID();
  std::string idFile = rt::path::Join(folder, FolderIdFile);
  auto st = self ? self->Stat(FolderIdFile) : FS->Stat(idFile);
  if (!st && rt::IsNotExist(st.error())) {
    // Made by path: nothing is written through a held folder.
    std::string id = rt::NewUUID();
    if (rt::Error e = writeIdentity(idFile, id, 0666); !e.ok()) return rt::Unexpected(e);
    if (rt::Error e = SetHidden(idFile, true); !e.ok()) Log(rt::Background()).Error("Cannot set file as hidden", log::Err(e));
    return id;
  }
  auto content = self ? self->ReadFile(FolderIdFile) : FS->ReadFile(idFile);
  if (!content) return rt::Unexpected(content.error());
  // The identifier goes into protocol strings, which must be UTF-8.
  if (!rt::ValidUTF8(*content)) return rt::Unexpected(rt::Errorf("the folder identifier in {} is not valid UTF-8", rt::path::Join(RootPath, idFile)));
  return std::move(*content);
}

model::NodePtr FSClient::lastKnownFile(const rt::Context& ctx, const std::string& path, const FileInfo& info, const rt::Error& err) {
  // Only a file that is there but could not be read; one that went is gone.
  const int e = rt::ErrnoOf(err);
  if (!info.IsRegular() || e == 0 || e == ENOENT || e == ENOTDIR) return nullptr;
  auto ref = hooks().refHashStore;
  if (!ref) return nullptr;
  auto known = ref->LoadNode(ctx, path);
  if (!known || !*known || (*known)->type() != ::tree::NodeType::LEAF || (*known)->etag().empty()) return nullptr;
  return std::make_shared<::tree::Node>(**known);
}

void FSClient::rememberWritten(const FileInfo& landed, std::string_view md5Hex) {
  if (landed.ino == 0 || !landed.IsRegular() || md5Hex.size() != 32) return;
  WrittenFile w{.size = landed.size, .modTime = landed.modTime, .changeTime = landed.changeTime};
  for (size_t i = 0; i < w.md5.size(); ++i) {
    int hi = HexDigit(md5Hex[2 * i]), lo = HexDigit(md5Hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return;
    w.md5[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  WrittenKey key{landed.dev, landed.ino};
  WrittenStripe& s = stripeOf(key);
  std::lock_guard l(s.mu);
  if (auto it = s.files.find(key); it != s.files.end()) {
    it->second = w;
  } else if (writtenCount_.load(std::memory_order_relaxed) < kWrittenKept) {
    s.files.emplace(key, w);
    writtenCount_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::string FSClient::writtenMD5(const FileInfo& info) const {
  if (info.ino == 0) return {};
  const WrittenKey key{info.dev, info.ino};
  WrittenStripe& s = stripeOf(key);
  std::lock_guard l(s.mu);
  auto it = s.files.find(key);
  if (it == s.files.end()) return {};
  const WrittenFile& w = it->second;
  if (w.size != info.size || w.modTime != info.modTime || w.changeTime != info.changeTime) return {};
  return HexOf(w.md5.data(), w.md5.size());
}

rt::Error FSClient::writeIdentity(const std::string& idFile, const std::string& id, mode_t perm) {
  rt::Error err = FS->WriteFile(idFile, id, perm);
  if (err.ok()) return {};
  // A part of an identifier (an empty file on a full disk) would be read
  // back as the folder's identity from then on; none is created anew.
  if (rt::Error e = FS->Remove(idFile); !e.ok() && !rt::IsNotExist(e)) {
    Log(rt::Background()).Error("Cannot remove a folder identity file left incomplete", log::String("path", idFile), log::Err(e));
  }
  return err;
}

rt::Error FSClient::extendedStats(::tree::Node& node) {
  if (node.type() == ::tree::NodeType::LEAF) return {};
  std::string dir = rt::path::Join(RootPath, normalize(node.path()));
  // A few counters share the folders met: the count is the system calls'
  // time, one status per file.
  CountShare q;
  TreeCount top;
  CountBelow(AT_FDCWD, dir.c_str(), dir, top, q);
  (void)q.counters.Wait();  // the counters keep their failures in their counts
  q.Add(top);
  const TreeCount& c = q.total;
  if (c.size > 0) {
    node.set_size(c.size);
    (void)tree::SetMeta(node, "RecursiveChildrenSize", c.size);  // integers always encode
  }
  (void)tree::SetMeta(node, "RecursiveChildrenFiles", c.files);  // integers always encode
  (void)tree::SetMeta(node, "RecursiveChildrenFolders", c.folders);  // integers always encode
  return c.err;
}

// ---- walking --------------------------------------------------------------

rt::Error FSClient::Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) {
  rt::Error err = walk(walknFc, root, recursive, false);
  // Between syncs the disk is not held busy (a drive can be unmounted).
  FS->ReleaseHandles();
  return err;
}

rt::Result<size_t> FSClient::RemoveLeftoverWrites(const rt::Context& ctx) {
  size_t removed = 0;
  std::vector<std::string> folders{"/"};
  while (!folders.empty()) {
    if (!ctx.Err().ok()) return rt::Unexpected(ctx.Err());
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    auto entries = FS->ReadDir(folder);
    if (!entries) {
      // A folder that went or cannot be read holds nothing to remove here;
      // the walk that follows reports it.
      if (folder == "/") return rt::Unexpected(entries.error());
      continue;
    }
    for (const FileInfo& e : *entries) {
      const std::string child = rt::path::Join(folder, e.name);
      // Links are the user's, also when named like ours, and never followed.
      if (e.IsDir()) {
        folders.push_back(child);
        continue;
      }
      if (!e.IsRegular() || !IsSyncTmpName(e.name)) continue;
      if (rt::Error err = FS->Remove(child); !err.ok()) {
        if (rt::ErrnoOf(err) == ENOENT) continue;
        Log(ctx).Error("Cannot remove a temporary file left by an interrupted write", log::String("path", RootPath + child),
                       log::Err(err));
        continue;
      }
      ++removed;
      Log(ctx).Info("Removed a temporary file left by an interrupted write", log::String("path", RootPath + child));
    }
  }
  FS->ReleaseHandles();
  return removed;
}

namespace {

// Files loaded at once by a recursive walk, the most entries in hand, and
// the files handed to a loader at a time.
constexpr size_t kWalkLoaders = FileSystem::kWalkLoaders;
constexpr size_t kWalkBatch = FileSystem::kWalkInHand;
constexpr size_t kWalkRun = 16;

// Depth-first order of walked paths: what a folder holds comes before the
// next entry of the folder's own folder ("a/x" before "a-b").
struct WalkOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x == y) continue;
      if (x == '/') return true;
      if (y == '/') return false;
      return x < y;
    }
    return a.size() < b.size();
  }
};

// The folders of a recursive walk, each entered (its own node loaded, which
// may create its identity file, so the listing shows it) and listed by a few
// listers while the walk hands on what comes before: a walk of unchanged
// files is all status queries and lookups, which one thread does one at a
// time. At most kAhead folders are listed ahead of the walk; the walk does
// the one it comes to itself when no lister took it yet, nearest first.
class FoldersAhead {
 public:
  static constexpr size_t kListers = FileSystem::kWalkListers;
  static constexpr size_t kAhead = FileSystem::kWalkListedAhead;

  struct Listed {
    std::string path;  // walked
    FileInfo info;
    size_t depth = 0;
    bool enter = true;                      // its own node is loaded
    std::shared_ptr<const Folder> parent;   // until it is opened
    std::shared_ptr<const Folder> self;     // held, unless too deep or it could not be
    rt::Result<model::NodePtr> node{nullptr};
    rt::Result<std::vector<FileInfo>> entries{std::vector<FileInfo>{}};
    std::vector<model::NodePtr> known;       // by entry: its node, where nothing is left to read
    std::vector<std::shared_ptr<Listed>> subs;  // its folders to walk, in order
    enum class State { Waiting, Taken, Ready } state = State::Waiting;
  };
  using EnterFunc = std::function<void(Listed&)>;
  // Given the files of a listed folder to look up (entries, walked paths).
  using KnownFunc = std::function<void(Listed&, const std::vector<size_t>& files, const std::vector<std::string>& walkPaths)>;

  FoldersAhead(const FileSystem& fs, bool foldersOnly, EnterFunc enter, KnownFunc known)
      : fs_(fs), foldersOnly_(foldersOnly), enter_(std::move(enter)), known_(std::move(known)) {}
  ~FoldersAhead() { Stop(); }

  // The walk root, listed (null when it is no folder), or why it has no status.
  rt::Result<Listed*> Root(const std::string& path) {
    auto info = fs_.Lstat(path);
    if (!info) return rt::Unexpected(info.error());
    if (!info->IsDir()) return nullptr;
    root_.path = path;
    root_.info = *info;
    root_.enter = false;
    if (auto f = fs_.OpenFolder(path)) root_.self = std::move(*f);
    prepare(root_);
    std::lock_guard l(mu_);
    queue(root_);
    return &root_;
  }

  // The k-th folder of parent to walk, listed.
  std::shared_ptr<Listed> Take(Listed& parent, size_t k) {
    std::shared_ptr<Listed> f = std::move(parent.subs.at(k));
    std::unique_lock l(mu_);
    if (f->state == Listed::State::Waiting) {
      waiting_.erase(f->path);
      f->state = Listed::State::Taken;
      l.unlock();
      prepare(*f);
      l.lock();
      f->state = Listed::State::Ready;
      queue(*f);
      return f;
    }
    ready_.wait(l, [&] { return f->state == Listed::State::Ready; });
    --ahead_;
    // Room ahead again: a lister may take the next (refused when the
    // listers are busy: they come to it).
    if (!stop_ && !waiting_.empty()) (void)listers_.TrySubmit([this] { lister(); });
    return f;
  }

  void Stop() {
    {
      std::lock_guard l(mu_);
      if (stop_) return;
      stop_ = true;
      waiting_.clear();
    }
    listers_.Stop();
    (void)listers_.Wait();  // the listings keep their failures in what they list
  }

 private:
  // Opens, enters and lists a folder; with mu_ free.
  void prepare(Listed& f) {
    if (f.parent && f.depth < FileSystem::kWalkHeldFolders) {
      if (auto s = f.parent->Sub(f.info.name)) f.self = std::move(*s);
    }
    f.parent.reset();
    enter_(f);
    // Where the folder could not be held, its listing by path tells why.
    f.entries = f.self ? (foldersOnly_ ? f.self->ListFolders() : f.self->List())
                       : (foldersOnly_ ? fs_.ReadDirFolders(f.path) : fs_.ReadDir(f.path));
    if (!f.entries) return;
    f.known.resize(f.entries->size());
    std::vector<size_t> files;
    std::vector<std::string> filePaths;
    for (size_t i = 0; i < f.entries->size(); ++i) {
      const FileInfo& e = (*f.entries)[i];
      const bool tmp = IsSyncTmpName(e.name);
      std::string child = rt::path::Join(f.path, e.name);
      if (!tmp && !rt::ValidUTF8(child)) continue;
      if (!e.IsDir()) {
        if (!tmp && !foldersOnly_) {
          files.push_back(i);
          filePaths.push_back(std::move(child));
        }
        continue;
      }
      auto sub = std::make_shared<Listed>();
      sub->path = std::move(child);
      sub->info = e;
      sub->depth = f.depth + 1;
      sub->enter = !tmp;
      sub->parent = f.self;
      f.subs.push_back(std::move(sub));
    }
    if (!files.empty()) known_(f, files, filePaths);
  }

  // Offers the folders of a listed one to the listers; with mu_ held.
  void queue(Listed& f) {
    if (stop_) return;
    for (const auto& sub : f.subs) waiting_.emplace(sub->path, sub);
    // The walk does the one it comes to itself; a lister is worth it for
    // more (refused when the listers are busy: they come to these).
    if (waiting_.size() > 1) (void)listers_.TrySubmit([this] { lister(); });
  }

  // Lists the nearest waiting folders while there is room ahead, then ends.
  void lister() {
    std::unique_lock l(mu_);
    while (!stop_ && !waiting_.empty() && ahead_ < kAhead) {
      auto f = waiting_.begin()->second;
      waiting_.erase(waiting_.begin());
      f->state = Listed::State::Taken;
      ++ahead_;
      l.unlock();
      prepare(*f);
      l.lock();
      f->state = Listed::State::Ready;
      queue(*f);
      ready_.notify_one();
    }
  }

  const FileSystem& fs_;
  const bool foldersOnly_;
  const EnterFunc enter_;
  const KnownFunc known_;
  Listed root_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::map<std::string, std::shared_ptr<Listed>, WalkOrder> waiting_;
  size_t ahead_ = 0;  // taken by listers, not yet by the walk
  bool stop_ = false;
  // Last: stopped and joined before what the listers use goes. One more
  // may wait, so that a lister asked for while the others are ending runs.
  rt::Group listers_{{.workers = kListers, .queue = 1}};
};

}  // namespace

rt::Error FSClient::walk(const model::WalkNodesFunc& fn, const std::string& root, bool recursive, bool foldersOnly) {
  rt::Context ctx = rt::Background();
  // An entry left out of the sync: the user gets to know which and why. One
  // that is there but could not be read is reported with its path, so that
  // what the other side holds there is left alone; one that went is gone.
  auto skip = [&](const std::string& visited, const rt::Error& err) {
    Log(ctx).Error("Skipping a file that cannot be synchronised", log::String("path", visited), log::Err(err));
    const int e = rt::ErrnoOf(err);
    fn(e == 0 || e == ENOENT || e == ENOTDIR ? std::string() : normalize(visited), nullptr, err);
  };
  // Loads one visited entry and hands it on; false when it is to be left
  // out together with what is below it.
  auto visit = [&](const std::string& visited, const std::string& reported, const FileInfo& info, const Folder* in) {
    if (IsSyncTmpName(rt::path::Base(visited))) return true;
    if (!rt::ValidUTF8(visited)) {
      LogInvalidName(visited);
      return false;
    }
    if (foldersOnly && !info.IsDir()) return true;
    auto node = loadNode(ctx, normalize(visited), info, true, in);
    if (!node) {
      skip(visited, node.error());
      if (auto known = lastKnownFile(ctx, normalize(visited), info, node.error())) fn(reported, known, {});
      return true;
    }
    fn(reported, *node, {});
    return true;
  };
  if (recursive) {
    std::string rootKey = TrimLeftSlashes(root);
    // Files are loaded (and hashed) by a few workers, kept for the whole
    // walk, while the walk goes on; everything is handed on from this thread
    // in walk order, at most about kWalkBatch entries behind. Files go to the
    // workers a run of them at a time (one lock per run, not per file). A
    // folder is loaded where it is met, so its identity file exists before
    // the walk lists it.
    struct Item {
      std::string visited;
      FileInfo info;
      std::shared_ptr<const Folder> in;  // held until the file is loaded
      rt::Result<model::NodePtr> node{nullptr};
      rt::Error listErr;
      bool loaded = false;  // its checksum came from the reference store
    };
    struct Unit {
      std::vector<Item> items;
      bool load = false;  // files still to be loaded
      bool claimed = false;
      bool ready = false;
    };
    std::mutex mu;
    std::condition_variable frontReady;
    std::deque<Unit> units;  // in hand, in walk order
    size_t inHand = 0;       // their entries
    // Loaders run while files wait for them, as tasks of their own group:
    // at most kWalkLoaders - 1 beside this thread, each ending once nothing
    // is left to claim. started counts the loaders a walk called for, active
    // those still at work, so a unit finds a loader as soon as one of them
    // would have been idle.
    size_t started = 0, active = 0, unclaimed = 0;
    rt::Group loaders{{.workers = kWalkLoaders - 1, .queue = kWalkLoaders - 1}};
    Unit filling;  // the run of files being gathered, not yet in hand
    // The first unit nobody loads yet; with mu held.
    auto claim = [&]() -> Unit* {
      if (unclaimed == 0) return nullptr;
      for (auto& u : units) {
        if (u.load && !u.claimed) {
          u.claimed = true;
          --unclaimed;
          return &u;
        }
      }
      return nullptr;
    };
    auto load = [&](std::unique_lock<std::mutex>& l, Unit& u) {
      l.unlock();
      for (auto& it : u.items) {
        if (!it.loaded) it.node = loadNode(ctx, normalize(it.visited), it.info, true, it.in.get());
        it.in.reset();
      }
      l.lock();
      u.ready = true;
      if (&u == &units.front()) frontReady.notify_one();
    };
    auto loader = [&](const rt::Context&) {
      std::unique_lock l(mu);
      while (Unit* u = claim()) load(l, *u);
      --active;
      return rt::Error{};
    };
    // With mu held. Never refused: the group has room for every loader
    // still at work and every one that just ended, and nothing stops it.
    auto startLoader = [&] {
      ++active;
      (void)loaders.Submit(loader);
    };
    auto emit = [&](Item& it) {
      if (!it.listErr.ok()) {
        fn("", nullptr, it.listErr);
      } else if (!it.node) {
        skip(it.visited, it.node.error());
        if (auto known = lastKnownFile(ctx, normalize(it.visited), it.info, it.node.error())) fn(normalize(it.visited), known, {});
      } else {
        fn(normalize(it.visited), *it.node, {});
      }
    };
    // Hands on what is ready at the front; while more than keep entries are
    // in hand, loads files itself or waits for the front.
    auto drain = [&](std::unique_lock<std::mutex>& l, size_t keep) {
      for (;;) {
        while (!units.empty() && units.front().ready) {
          Unit u = std::move(units.front());
          units.pop_front();
          inHand -= u.items.size();
          l.unlock();
          for (auto& it : u.items) emit(it);
          l.lock();
        }
        if (inHand <= keep) return;
        if (Unit* u = claim()) {
          load(l, *u);
          continue;
        }
        frontReady.wait(l);
      }
    };
    // Puts the files gathered, then the unit given (if any), in hand.
    auto publish = [&](Unit* then) {
      std::unique_lock l(mu);
      const bool allLoaded = std::ranges::all_of(filling.items, &Item::loaded);
      if (!filling.items.empty() && allLoaded) {
        filling.ready = true;
        inHand += filling.items.size();
        units.push_back(std::move(filling));
        filling = Unit{};
      } else if (!filling.items.empty()) {
        filling.load = true;
        inHand += filling.items.size();
        units.push_back(std::move(filling));
        filling = Unit{};
        ++unclaimed;
        // Helpers only as the files waiting call for them.
        if (active < started) {
          startLoader();
        } else if (started < kWalkLoaders - 1 && unclaimed > 1) {
          ++started;
          startLoader();
        }
      }
      if (then) {
        inHand += then->items.size();
        units.push_back(std::move(*then));
      }
      drain(l, kWalkBatch);
    };
    // Nothing in hand: an entry with nothing left to load goes on at once,
    // without a turn through the queue. Only this thread changes what is in
    // hand.
    auto direct = [&] { return filling.items.empty() && units.empty(); };
    auto ready = [&](Item it) {
      if (direct()) {
        emit(it);
        return;
      }
      Unit u;
      u.items.push_back(std::move(it));
      u.ready = true;
      publish(&u);
    };
    // A file whose size and time match the reference store has nothing to
    // read: the folder's lister looks its checksum up, which costs less than
    // a hand-off to a loader (and the lock and wake-up that go with it).
    const auto ref = hooks().refHashStore;
    const auto refBatch = model::As<model::BatchLoader>(ref);
    auto known = [&](FoldersAhead::Listed& f, const std::vector<size_t>& files, const std::vector<std::string>& walkPaths) {
      if (!ref) return;
      std::vector<size_t> asked;
      std::vector<std::string> paths;
      for (size_t k = 0; k < files.size(); ++k) {
        const FileInfo& info = (*f.entries)[files[k]];
        if (!info.IsRegular() || (info.mode & ModeSymlink)) continue;
        asked.push_back(files[k]);
        paths.push_back(normalize(walkPaths[k]));
      }
      auto take = [&](size_t k, const rt::Result<model::NodePtr>& stored) {
        const FileInfo& info = (*f.entries)[asked[k]];
        if (!stored || !*stored || (*stored)->size() != info.size || (*stored)->mtime() != rt::Unix(info.modTime) || (*stored)->etag().empty()) {
          return;
        }
        const ::tree::Node& s = **stored;
        // The stored record is the store's answer to this walk alone: where
        // it holds nothing but what a file's node does, it becomes the node.
        model::NodePtr node;
        if (refBatch && s.uuid().empty() && s.commits_size() == 0 && s.metastore().empty() && s.appearsin_size() == 0) {
          node = *stored;
          if (node->path() != paths[k]) node->set_path(paths[k]);
        } else {
          node = std::make_shared<::tree::Node>();
          node->set_path(paths[k]);
          node->set_etag(s.etag());
        }
        node->set_type(::tree::NodeType::LEAF);
        node->set_mtime(rt::Unix(info.modTime));
        node->set_size(info.size);
        node->set_mode(static_cast<int32_t>(info.mode));
        f.known[asked[k]] = std::move(node);
      };
      if (refBatch) {
        refBatch->LoadNodes(ctx, paths, take);
      } else {
        for (size_t k = 0; k < paths.size(); ++k) take(k, ref->LoadNode(ctx, paths[k]));
      }
    };
    // A folder that could not be listed would read as emptied, and its
    // content as deleted: the walk fails once it went through the rest. (A
    // missing walk root, reported without status, is no listing error.)
    rt::Error listErr;
    auto onListErr = [&](const rt::Error& err, bool hasStatus) {
      ready(Item{.listErr = err});
      if (hasStatus && listErr.ok()) listErr = err;
    };
    auto onFile = [&](const std::string& walkPath, const FileInfo& info, const std::shared_ptr<const Folder>& in, model::NodePtr node) {
      if (node) {
        Item it{.visited = walkPath, .info = info, .node = std::move(node), .loaded = true};
        if (direct()) {
          emit(it);
          return;
        }
        filling.items.push_back(std::move(it));
      } else {
        if (filling.items.empty()) filling.items.reserve(kWalkRun);
        filling.items.push_back(Item{.visited = walkPath, .info = info, .in = in});
      }
      if (filling.items.size() >= kWalkRun) publish(nullptr);
    };
    FoldersAhead ahead(*FS, foldersOnly, [&](FoldersAhead::Listed& f) {
      if (f.enter) f.node = loadNode(ctx, normalize(f.path), f.info, true, f.self.get());
    }, known);
    // Depth-first, the entries of each folder in byte order of their names;
    // links are reported, never followed.
    std::function<void(FoldersAhead::Listed&)> below = [&](FoldersAhead::Listed& f) {
      if (!f.entries) {
        onListErr(f.entries.error(), true);
        return;
      }
      size_t sub = 0;
      for (size_t i = 0; i < f.entries->size(); ++i) {
        const FileInfo& e = (*f.entries)[i];
        // Its lister found the file unchanged (a valid name, no temporary
        // one): it goes on as it is, under the node's own path.
        if (f.known[i] && direct()) {
          fn(f.known[i]->path(), f.known[i], {});
          continue;
        }
        const std::string child = rt::path::Join(f.path, e.name);
        const bool tmp = IsSyncTmpName(e.name);
        if (!tmp && !rt::ValidUTF8(child)) {
          LogInvalidName(child);
          continue;
        }
        if (!e.IsDir()) {
          if (!tmp && !foldersOnly) onFile(child, e, f.self, std::move(f.known[i]));
          continue;
        }
        auto next = ahead.Take(f, sub++);
        // A temporary name is not visited, but what it holds is.
        if (next->enter) ready(Item{.visited = child, .info = e, .node = std::move(next->node)});
        below(*next);
      }
    };
    if (auto top = ahead.Root(denormalize(root)); !top) {
      onListErr(top.error(), false);
    } else if (*top) {
      below(**top);
    }
    ahead.Stop();
    publish(nullptr);
    {
      std::unique_lock l(mu);
      drain(l, 0);
    }
    (void)loaders.Wait();  // a loader never fails
    return listErr;
  }
  auto entries = FS->ReadDir(denormalize(root));
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    std::string p = rt::path::Join(root, e.name);
    visit(p, p, e, nullptr);
  }
  return {};
}

model::ExistingFoldersResult FSClient::ExistingFolders(const rt::Context&) {
  std::map<std::string, std::vector<model::NodePtr>> byUuid;
  std::vector<std::string> order;
  rt::Error err = walk(
      [&](const std::string&, const model::NodePtr& node, const rt::Error& e) {
        if (!e.ok() || !node || node->type() == ::tree::NodeType::LEAF) return;
        auto& list = byUuid[node->uuid()];
        list.push_back(node);
      },
      "/", true, true);
  FS->ReleaseHandles();
  model::ExistingFoldersResult res;
  for (auto& [uuid, list] : byUuid) {
    if (list.size() > 1) res.folders.emplace(uuid, std::move(list));
  }
  res.err = err;
  return res;
}

model::NodeResult FSClient::UpdateFolderUuid(const rt::Context& ctx, const model::NodePtr& node) {
  std::string idFile = rt::path::Join(denormalize(node->path()), FolderIdFile);
  if (rt::Error e = FS->Remove(idFile); !e.ok()) return {node, e};
  Log(ctx).Info("Refreshing folder Uuid for", tree::ZapPath(*node));
  rt::Error e = writeIdentity(idFile, node->uuid(), 0666);
  if (e.ok()) logHiddenError(ctx, idFile, SetHidden(idFile, true));
  return {node, e};
}

// The change itself is done; a snapshot left behind is caught up at the next capture.
void FSClient::logSnapshotError(const rt::Context& ctx, const std::string& path, const rt::Error& err) {
  if (!err.ok()) Log(ctx).Error("[FS] Cannot update the snapshot", log::String("path", path), log::Err(err));
}

void FSClient::logHiddenError(const rt::Context& ctx, const std::string& path, const rt::Error& err) {
  if (!err.ok()) Log(ctx).Error("Cannot set file as hidden", log::String("path", path), log::Err(err));
}

rt::Error FSClient::SetHidden(const std::string& relativePath, bool hidden) {
  return filesystem::SetHidden(rt::path::Join(RootPath, relativePath), hidden);
}

// ---- changes --------------------------------------------------------------

model::NodePtr FSClient::identityNode(const ::tree::Node& folder) {
  auto n = std::make_shared<::tree::Node>();
  n->set_uuid(rt::NewUUID());
  n->set_path(rt::path::Join(folder.path(), FolderIdFile));
  n->set_etag(model::StringContentToETag(folder.uuid()));
  n->set_size(static_cast<int64_t>(folder.uuid().size()));
  n->set_mtime(folder.mtime());
  return n;
}

rt::Error FSClient::CreateNode(const rt::Context& ctx, const model::NodePtr& node, bool updateIfExists) {
  if (node->type() == ::tree::NodeType::LEAF) return rt::Error::New("this is a DataSyncTarget, use PutNode for leafs instead of CreateNode");
  std::string p = denormalize(node->path());
  auto st = FS->Lstat(p);
  if (st) {
    // An existing folder is left as it is; anything else in its place is
    // not the folder that was asked for.
    if (st->IsDir()) return {};
    if (st->mode & ModeSymlink) return rt::Errorf("cannot create folder {}: a symbolic link of that name exists; links are not followed", node->path());
    return rt::Errorf("cannot create folder {}: a file of that name exists", node->path());
  }
  if (!rt::IsNotExist(st.error())) return st.error();
  rt::Error err = FS->MkdirAll(p, 0777);
  if (err.ok() && !node->uuid().empty() && !options.BrowseOnly) {
    std::string idFile = rt::path::Join(p, FolderIdFile);
    err = writeIdentity(idFile, node->uuid(), 0777);
    if (err.ok()) logHiddenError(ctx, idFile, SetHidden(idFile, true));
  }
  if (auto snap = snapshot(); snap && err.ok()) {
    Log(ctx).Debug("[FS] Update Snapshot - Create", tree::ZapPath(*node));
    rt::Error se = snap->CreateNode(ctx, node, updateIfExists);
    if (se.ok()) se = snap->CreateNode(ctx, identityNode(*node), true);
    logSnapshotError(ctx, node->path(), se);
  }
  return err;
}

rt::Error FSClient::DeleteNode(const rt::Context& ctx, const std::string& path) {
  std::string p = denormalize(path);
  // Deleting the root would remove the whole synced folder and the folder
  // itself; no change of the other side means that.
  if (auto real = FS->RealPath(p); real && *real == FS->Base()) return rt::Errorf("cannot delete the root folder {}", RootPath);
  rt::Error err;
  auto st = FS->Lstat(p);
  const model::ExpectedTarget* expected = model::ExpectedTargetOf(ctx);
  if (st && expected && st->IsRegular()) {
    // A file edited since the delete was decided is kept.
    auto removed = FS->RemoveIfUnchanged(p, rt::path::Join(rt::path::Dir(p), NewSyncTmpName()), [&](File& found, const FileInfo& info) {
      return acceptsAsExpected(*expected, found, info);
    });
    if (!removed) return removed.error();
    if (!*removed) {
      Log(ctx).Info("[FS] Target changed since the delete was decided, keeping it", log::String("path", path));
      return model::TargetChangedError(path);
    }
  } else if (st && expected && st->IsDir() && expected->keepChangedAfter != rt::Time{}) {
    // A change below the folder since the delete was decided is kept, with
    // the folders leading to it.
    auto kept = removeKeepingChanges(*FS, p, expected->keepChangedAfter);
    if (!kept) return kept.error();
    if (*kept) {
      Log(ctx).Info("[FS] Changes below the folder since its delete was decided, keeping them", log::String("path", path));
      return model::TargetChangedError(path);
    }
  } else if (st || !rt::IsNotExist(st.error())) {
    err = FS->RemoveAll(p);
  }
  if (err.ok()) {
    if (auto snap = snapshot()) {
      Log(ctx).Debug("[FS] Update Snapshot - Delete " + path);
      logSnapshotError(ctx, path, snap->DeleteNode(ctx, path));
    }
  }
  return err;
}

rt::Error FSClient::MoveNode(const rt::Context& ctx, const std::string& oldPath, const std::string& newPath) {
  std::string o = denormalize(oldPath);
  std::string n = denormalize(newPath);
  auto ro = FS->RealPath(o);
  auto rn = FS->RealPath(n);
  if ((ro && *ro == FS->Base()) || (rn && *rn == FS->Base())) return rt::Errorf("cannot move the root folder {}", RootPath);
  rt::Error err;
  auto st = FS->Lstat(o);
  if (!st) {
    // Without a status nothing is known about the source: do not go on.
    if (!rt::IsNotExist(st.error())) return st.error();
  } else {
    // One rename moves a folder with everything in it, atomically.
    err = FS->Rename(o, n);
  }
  if (err.ok()) {
    if (auto snap = snapshot()) {
      Log(ctx).Debug("[FS] Update Snapshot - Move from " + o + " to " + n);
      logSnapshotError(ctx, newPath, snap->MoveNode(ctx, oldPath, newPath));
    }
  }
  return err;
}

// ---- contents -------------------------------------------------------------

rt::Result<model::WriterOn> FSClient::GetWriterOn(const rt::Context& cancel, const std::string& path, int64_t targetSize) {
  std::string base = rt::path::Base(path);
  if (base == FolderIdFile && TrimSlashes(path) != FolderIdFile) {
    model::WriterOn w;
    w.out = std::make_shared<Discarder>();
    return w;
  }
  std::string p = denormalize(path);
  if (normalize(rt::path::Clean("/" + p)).empty()) return rt::Unexpected(rt::Errorf("cannot write file contents onto the root folder {}", RootPath));
  // A name the folder cannot hold is refused before anything is created.
  if (auto real = FS->RealPath(p); !real) return rt::Unexpected(real.error());
  // Always a new file of a fresh name: nothing of a user's, of an
  // interrupted write or of an earlier attempt still open is touched.
  rt::Result<std::shared_ptr<File>> f;
  rt::Result<FileInfo> st;
  std::string tmp;
  for (int i = 0; i < 5; ++i) {
    tmp = rt::path::Join(rt::path::Dir(p), NewSyncTmpName());
    f = FS->CreateBeside(p, tmp, 0666, &st);
    if (f || !rt::IsExist(f.error())) break;
  }
  rt::Error refused;
  if (st) {
    // Replacing a link by a file would silently drop what the user linked.
    if (st->mode & ModeSymlink) refused = rt::Errorf("cannot write {}: it is a symbolic link; links are not followed", path);
  } else if (rt::ErrnoOf(st.error()) == ENAMETOOLONG) {
    // Known before a byte is sent, and no retry will make the name fit.
    refused = rt::Errorf("cannot write {}: the name is too long for the file system of {}", path, RootPath);
  }
  if (!refused.ok()) {
    if (f) {
      (void)(*f)->Close();  // never written: the refusal is what counts
      if (rt::Error e = FS->Remove(tmp); !e.ok() && !rt::IsNotExist(e)) {
        Log(cancel).Error("[FS] Cannot remove temporary file", log::String("path", tmp), log::Err(e));
      }
    }
    return rt::Unexpected(refused);
  }
  if (!f) return rt::Unexpected(f.error());
  model::WriterOn w;
  const model::ExpectedTarget* expected = model::ExpectedTargetOf(cancel);
  auto out = std::make_shared<WrapperWriter>(*f, tmp, p, shared_from_this(), path, cancel,
                                             expected ? std::optional<model::ExpectedTarget>(*expected) : std::nullopt);
  out->SetSizeLimit(targetSize);
  w.out = std::move(out);
  return w;
}

rt::Result<std::shared_ptr<rt::ReadCloser>> FSClient::GetReaderOn(const std::string& path) {
  auto f = FS->Open(denormalize(path));
  if (!f) return rt::Unexpected(f.error());
  return std::shared_ptr<rt::ReadCloser>(*f);
}

bool StampsChangesAfterQuery(uint64_t dev, const std::string& anyPath) {
  static std::mutex mu;
  static std::vector<std::pair<uint64_t, bool>> known;
  std::lock_guard l(mu);
  for (const auto& [d, fine] : known) {
    if (d == dev) return fine;
  }
  bool fine = false;
  struct utsname u {};
  int major = 0, minor = 0;
  struct statfs fs {};
  if (::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 && (major > 6 || (major == 6 && minor >= 13)) &&
      ::statfs(anyPath.c_str(), &fs) == 0) {
    constexpr long kExt4 = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E, kTmpfs = 0x01021994;
    const long type = static_cast<long>(fs.f_type);
    fine = type == kExt4 || type == kXfs || type == kBtrfs || type == kTmpfs;
  }
  struct stat st {};
  // Only remembered for the device the path is on.
  if (::stat(anyPath.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev && known.size() < 64) known.emplace_back(dev, fine);
  else fine = false;
  return fine;
}

// The MD5 of what is written, in the form of ContentMD5.
struct WrapperWriter::Digest {
  MDContext md = TakeMDContext();
  bool ok = md && EVP_DigestInit_ex(md.get(), MD5Method(), nullptr) == 1;
  int64_t size = 0;

  ~Digest() {
    if (md) GiveBackMDContext(std::move(md));
  }
  void Add(std::span<const char> p) {
    if (ok && !p.empty()) ok = EVP_DigestUpdate(md.get(), p.data(), p.size()) == 1;
    size += static_cast<int64_t>(p.size());
  }
  // Empty when the digest failed.
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(md.get(), out, &len) != 1) return {};
    ok = false;
    return HexOf(out, len);
  }
};

WrapperWriter::WrapperWriter(std::shared_ptr<File> file, std::string tmp, std::string target, std::shared_ptr<FSClient> c,
                             std::string snap, rt::Context ctx, std::optional<model::ExpectedTarget> expected)
    : digest_(std::make_unique<Digest>()),
      file_(std::move(file)),
      tmpPath(std::move(tmp)),
      targetPath(std::move(target)),
      client(std::move(c)),
      snapshotPath(std::move(snap)),
      cancellable(std::move(ctx)),
      expected_(std::move(expected)) {}

WrapperWriter::~WrapperWriter() {
  // Abandoned without Close: nothing of it may stay behind.
  if (!closed_) discard();
}

void WrapperWriter::discard() {
  // A later write of the same file may have replaced the temporary file
  // meanwhile; that one is not ours to remove.
  auto real = client->FS->RealPath(tmpPath);
  bool ours = real && file_->SameFileAs(*real);
  // Both are clean-ups of a write already failed or abandoned; that failure is what gets reported.
  (void)file_->Close();  // the write's own failure is reported
  if (ours) (void)client->FS->Remove(tmpPath);  // the write's own failure is reported
}

void WrapperWriter::removeTmp() {
  if (rt::Error e = client->FS->Remove(tmpPath); !e.ok() && !rt::IsNotExist(e)) {
    log::Logger(rt::Background()).Error("[FS] Cannot remove temporary file", log::String("path", tmpPath), log::Err(e));
  }
}

void WrapperWriter::SetSizeLimit(int64_t size) { sizeLimit_ = size; }

rt::IOResult WrapperWriter::Write(std::span<const char> p) {
  if (!overLimit_.ok()) return {0, overLimit_};
  if (sizeLimit_ > 0 && digest_->size + static_cast<int64_t>(p.size()) > sizeLimit_) {
    overLimit_ = model::SourceChangedError(fmt::format("cannot write {}: the source sent more than the {} bytes it listed", snapshotPath, sizeLimit_));
    return {0, overLimit_};
  }
  auto r = file_->Write(p);
  if (r.n > 0) digest_->Add(p.first(static_cast<size_t>(r.n)));
  // Taken after each write, so another's write after the last of ours gets
  // a time of its own where the file system stamps finely once queried.
  if (auto st = file_->Stat()) afterWrite_ = *st;
  else afterWrite_.reset();
  return r;
}

rt::Error WrapperWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  if (rt::Error e = cancellable.Err(); !e.ok()) {
    discard();
    return e;
  }
  if (!overLimit_.ok()) {
    discard();
    return overLimit_;
  }
  // The written file's own status: after the rename, the target's name
  // holds what was written while it names this file, of this size and
  // modification time.
  std::optional<FileInfo> written = afterWrite_;
  if (digest_->size == 0) {
    if (auto st = file_->Stat()) written = *st;
  }
  if (rt::Error e = file_->Close(); !e.ok()) {
    (void)client->FS->Remove(tmpPath);  // the close error is the one to report
    return e;
  }
  if (expected_) {
    // The target may have changed since the write was decided (a user's
    // edit on this side): that is never replaced.
    auto put = client->FS->RenameIfUnchanged(tmpPath, targetPath, expected_->absent,
                                             [&](File& found, const FileInfo& info) { return acceptsAsExpected(*expected_, found, info); });
    if (!put) {
      // Unless another's file was left under the temporary name, nothing
      // moved: ours goes, or every failed attempt would leave a copy.
      if (!put.error().As<EntryKeptAside>()) removeTmp();
      return put.error();
    }
    if (!*put) {
      log::Logger(rt::Background()).Info("[FS] Target changed since the write was decided, keeping it", log::String("path", snapshotPath),
                                         log::String("root", client->RootPath), log::Bool("absentExpected", expected_->absent),
                                         log::Int("contentsExpected", static_cast<int64_t>(expected_->contents.size())));
      removeTmp();
      return model::TargetChangedError(snapshotPath);
    }
  } else if (rt::Error e = client->FS->Rename(tmpPath, targetPath); !e.ok()) {
    removeTmp();
    return e;
  }
  const std::string etag = digest_->Hex();
  auto snap = client->snapshot();
  auto landed = client->FS->Lstat(targetPath);
  const bool holdsWritten = written && landed && !etag.empty() && landed->IsRegular() && written->ino != 0 && landed->ino == written->ino &&
                            landed->dev == written->dev && landed->size == written->size && landed->size == digest_->size &&
                            landed->modTime == written->modTime && StampsChangesAfterQuery(landed->dev, client->RootPath);
  if (holdsWritten) client->rememberWritten(*landed, etag);
  if (!snap) return {};
  rt::Context bg = rt::Background();
  if (holdsWritten) {
    auto node = std::make_shared<::tree::Node>();
    node->set_path(snapshotPath);
    node->set_type(::tree::NodeType::LEAF);
    node->set_etag(etag);
    node->set_mtime(rt::Unix(landed->modTime));
    node->set_size(landed->size);
    node->set_mode(static_cast<int32_t>(landed->mode));
    log::Logger(bg).Debug("[FS] Update Snapshot", tree::Zap(*node));
    client->logSnapshotError(bg, snapshotPath, snap->CreateNode(bg, node, true));
    return {};
  }
  // Something else holds the name by now (or the write's own status is
  // unknown): what is there is read as any changed file.
  auto node = client->LoadNode(bg, snapshotPath);
  if (!node || !*node) {
    // The file is in place; the snapshot catches up at the next capture.
    log::Logger(bg).Debug("[FS] Cannot load written file for the snapshot", log::String("path", snapshotPath),
                          log::Err(node ? rt::Error::New("no node") : node.error()));
    return {};
  }
  if (etag.empty() || (*node)->etag() == etag) {
    log::Logger(bg).Debug("[FS] Update Snapshot", tree::Zap(**node));
    client->logSnapshotError(bg, snapshotPath, snap->CreateNode(bg, *node, true));
    return {};
  }
  // A user's edit right after the rename: the snapshot must keep what was
  // written, or that edit would pass for the synced version (its watch
  // event may well be taken for the echo of this write).
  auto mine = std::make_shared<::tree::Node>(**node);
  mine->set_etag(etag);
  mine->set_size(digest_->size);
  if (written) mine->set_mtime(rt::Unix(written->modTime));
  log::Logger(bg).Info("[FS] Target changed right after the write, the snapshot keeps the written content",
                       log::String("path", snapshotPath), log::String("root", client->RootPath));
  client->logSnapshotError(bg, snapshotPath, snap->CreateNode(bg, mine, true));
  return model::ChangedAfterWriteError(snapshotPath);
}

// ---- sessions and snapshot replays ----------------------------------------

rt::Result<std::shared_ptr<::tree::IndexationSession>> FSClient::StartSession(const rt::Context& ctx, const model::NodePtr& rootNode,
                                                                             bool silent) {
  if (auto sp = std::dynamic_pointer_cast<model::SessionProvider>(snapshot())) return sp->StartSession(ctx, rootNode, silent);
  auto s = std::make_shared<::tree::IndexationSession>();
  s->set_uuid(rt::NewUUID());
  return s;
}

rt::Error FSClient::FlushSession(const rt::Context& ctx, const std::string& sessionUuid) {
  if (auto sp = std::dynamic_pointer_cast<model::SessionProvider>(snapshot())) return sp->FlushSession(ctx, sessionUuid);
  return {};
}

rt::Error FSClient::FinishSession(const rt::Context& ctx, const std::string& sessionUuid) {
  FS->ReleaseHandles();  // the patch is applied: nothing stays open until the next
  for (auto& s : written_) {
    std::unordered_map<WrittenKey, WrittenFile, WrittenKeyHash> done;
    std::lock_guard l(s.mu);
    done.swap(s.files);
    writtenCount_.fetch_sub(done.size(), std::memory_order_relaxed);
  }
  if (auto sp = std::dynamic_pointer_cast<model::SessionProvider>(snapshot())) return sp->FinishSession(ctx, sessionUuid);
  return {};
}

void FSClient::PatchUpdateSnapshot(const rt::Context& ctx, const std::shared_ptr<merger::Patch>& patch) {
  auto snap = snapshot();
  auto clone = proc::ReplayIntoSnapshot(ctx, shared_from_this(), snap, patch);
  if (!clone) return;
  // The processor creates the folders; their identity files, which the
  // patch does not carry, are added here.
  auto session = clone->StartSession(std::make_shared<::tree::Node>());
  clone->WalkOperations({merger::OpCreateFolder}, [&](const merger::OperationPtr& op) {
    model::NodePtr folder = op->GetNode();
    if (!folder) {
      auto loaded = op->NodeFromSource(ctx);
      if (!loaded) return;
      folder = *loaded;
    }
    logSnapshotError(ctx, folder->path(), snap->CreateNode(ctx, identityNode(*folder), true));
  });
  if (session && *session) logSnapshotError(ctx, "", clone->FinishSession((*session)->uuid()));
}

}  // namespace tulvo::filesystem
