/*
 * Keeps tree nodes in a plain vector that is searched linearly, and turns each create, delete or
 * move into a notice for the registered channels. A writer takes writeMu_, edits the list under
 * mu_, releases mu_ and then sends while still holding writeMu_, so notices leave in change order
 * and receivers can read the list meanwhile. Stored nodes are replaced rather than edited, which
 * lets Walk work from a vector of shared pointers with no lock held. Watch joins a notice channel
 * to two background tasks, one that translates notices into events and one that ends the watch.
 */
#include "common/sync/endpoints/memory/memdb.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <utf8proc.h>

#include "common/proto/plainjson/plainjson.h"
#include "common/proto/tree/node.h"
#include "rt/sync.h"
#include "rt/text.h"
#include "rt/time.h"

namespace tulvo::memory {
namespace {

struct NotFound {};

rt::Error ErrNodeNotFound() { return rt::Error::WithPayload("Node not found", NotFound{}, rt::ErrNotExist()); }

// Pure ASCII is already in NFC, so the common case returns without calling the library. Other text
// goes through utf8proc_map, which allocates the result with malloc; hence the free after the
// bytes are copied.
std::string NFC(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(s);
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()), &out,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(s);  // not UTF-8: compared as it is
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return r;
}

// True only for strict descendants: "/a/b" is under "/a", but "/a" itself and "/ab" are not. The
// size test comes first so that the index base.size() is valid.
bool IsUnder(const std::string& p, const std::string& base) {
  return p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/';
}

model::NodePtr Copy(const ::tree::Node& n) { return std::make_shared<::tree::Node>(n); }

// The path without "/" at either end: the form in which walk roots are
// compared, so that "/a/", "a" and "a/" name the same branch.
std::string Trimmed(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// Local time as 2006-01-02 15:04:05.123456789 +0200 CEST (fraction trimmed).
std::string LocalTimeText(rt::Time t) {
  const int64_t ns = rt::UnixNano(t);
  time_t sec = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 give a negative remainder. For ns = -1,
  // sec is 0 and frac is -1; the adjustment makes them -1 and 999999999, the same instant with a
  // positive fraction.
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  struct tm tm {};
  std::string zone;
  {
    // The C library's zone state is shared and its own lock is invisible to
    // the race detector: callers take turns, and the name is copied out.
    static std::mutex zoneMu;
    std::lock_guard<std::mutex> l(zoneMu);
    localtime_r(&sec, &tm);
    zone = tm.tm_zone ? tm.tm_zone : "";
  }
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (frac != 0) {
    // Padding to nine digits before trimming keeps the leading zeros: 5000 ns becomes "000005000"
    // and then ".000005".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  const long off = tm.tm_gmtoff;
  // The sign is printed separately, so hours and minutes come from the absolute offset: -12600
  // seconds gives 3 and 30, printed as "-0330".
  const long aoff = off < 0 ? -off : off;
  out += fmt::format(" {}{:02d}{:02d} {}", off < 0 ? '-' : '+', aoff / 3600, (aoff / 60) % 60, zone);
  return out;
}

}  // namespace

MemDB::MemDB() {
  auto root = std::make_shared<::tree::Node>();
  root->set_path("/");
  root->set_type(::tree::COLLECTION);
  root->set_uuid("root");
  nodes_.push_back(std::move(root));
  // The root's "Create" notice would reach nobody: no channel is registered yet.
}

// Only channels made by Watch are closed; those passed to RegisterEventChannel stay open for their
// owner. Closing a notice channel ends the converter's receive loop, which then closes its watch
// object.
MemDB::~MemDB() {
  std::lock_guard<std::mutex> l(chMu_);
  for (auto& r : eventChannels_) {
    if (r.owned) r.ch.Close();
  }
}

std::shared_ptr<MemDB> NewMemDB() { return std::make_shared<MemDB>(); }

model::EndpointInfo MemDB::GetEndpointInfo() {
  std::shared_lock<std::shared_mutex> l(mu_);
  model::EndpointInfo info;
  info.URI = "memdb://" + testPathURI_;
  info.RequiresNormalization = false;
  info.RequiresFoldersRescan = true;
  info.IsAsynchronous = false;
  info.EchoTime = rt::Duration{0};
  info.Ignores = ignores_;
  return info;
}

void MemDB::AddIgnore(std::string pattern) {
  std::unique_lock<std::shared_mutex> l(mu_);
  ignores_.push_back(std::move(pattern));
}

void MemDB::SetTestPathURI(std::string text) {
  std::unique_lock<std::shared_mutex> l(mu_);
  testPathURI_ = std::move(text);
}

void MemDB::RegisterEventChannel(rt::Chan<DBEvent> ch) { Register(std::move(ch), false); }

void MemDB::Register(rt::Chan<DBEvent> ch, bool owned) {
  if (!ch) return;  // an absent channel could never take a notice
  std::lock_guard<std::mutex> l(chMu_);
  eventChannels_.push_back({std::move(ch), owned});
}

// Removes every registration of the channel, so one that was registered twice goes completely.
void MemDB::Unregister(const rt::Chan<DBEvent>& ch) {
  std::lock_guard<std::mutex> l(chMu_);
  std::erase_if(eventChannels_, [&](const Registration& r) { return r.ch == ch; });
}

void MemDB::SendEvent(const DBEvent& ev) {
  // The channels are copied so that chMu_ is free during the sends. A send can block for long, and
  // both Unregister below and a watch's stop task need that mutex.
  std::vector<rt::Chan<DBEvent>> chans;
  {
    std::lock_guard<std::mutex> l(chMu_);
    chans.reserve(eventChannels_.size());
    for (const auto& r : eventChannels_) chans.push_back(r.ch);
  }
  for (const auto& ch : chans) {
    // A closed channel refuses at once (also while this send waits on it):
    // its watch is over, so it is taken off the list.
    if (!ch.Send(ev)) Unregister(ch);
  }
}

rt::Result<model::NodePtr> MemDB::LoadNode(const rt::Context&, const std::string& path, bool) {
  const std::string want = NFC(path.empty() ? std::string("/") : path);
  std::shared_lock<std::shared_mutex> l(mu_);
  for (const auto& n : nodes_) {
    // The plain comparison comes first and spares the normalisation when the bytes already match.
    // The second finds a stored path in decomposed form, such as "e" plus a combining accent, when
    // the composed letter is asked for.
    if (n->path() == want || NFC(n->path()) == want) return Copy(*n);
  }
  return rt::Unexpected(ErrNodeNotFound());
}

rt::Error MemDB::CreateNode(const rt::Context&, const model::NodePtr& node, bool) {
  if (!node) return rt::Error::New("cannot create an absent node");
  auto stored = std::make_shared<const ::tree::Node>(*node);
  std::lock_guard<std::mutex> w(writeMu_);
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    nodes_.push_back(stored);
  }
  // mu_ is already released here: a receiver may call LoadNode before it takes the next notice,
  // and would deadlock with this send if the lock were still held.
  SendEvent(DBEvent{"Create", "", stored->path(), Copy(*stored), nullptr});
  return {};
}

rt::Error MemDB::DeleteNode(const rt::Context&, const std::string& path) {
  // An empty path names no node; as a prefix it would match every rooted path.
  if (path.empty()) return {};
  std::lock_guard<std::mutex> w(writeMu_);
  bool removed = false;
  model::NodePtr self;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    // Survivors are moved into a new vector in their old order. Nodes on the removal branch are
    // not moved from, so they can still be copied for the notice.
    std::vector<Stored> kept;
    kept.reserve(nodes_.size());
    for (auto& n : nodes_) {
      if (n->path() == path || IsUnder(n->path(), path)) {
        removed = true;
        // With duplicate paths the first match is the one reported. If only descendants were
        // listed, self stays null and the notice carries no node.
        if (!self && n->path() == path) self = Copy(*n);
      } else {
        kept.push_back(std::move(n));
      }
    }
    nodes_ = std::move(kept);
  }
  // The notice names the deleted path itself, not the last of the nodes below
  // it: a watcher must learn that the whole branch went.
  if (removed) SendEvent(DBEvent{"Delete", path, "", std::move(self), nullptr});
  return {};
}

rt::Error MemDB::MoveNode(const rt::Context&, const std::string& oldPath, const std::string& newPath) {
  if (oldPath.empty()) return {};
  std::lock_guard<std::mutex> w(writeMu_);
  bool moved = false;
  model::NodePtr before, after;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    for (auto& n : nodes_) {
      const bool self = n->path() == oldPath;
      if (!self && !IsUnder(n->path(), oldPath)) continue;
      auto m = std::make_shared<::tree::Node>(*n);
      // Keeps the part below the moved path: moving "/a/x" to "/b" turns "/a/x/y" into "/b" +
      // "/y". For the node itself the remainder is empty.
      m->set_path(newPath + n->path().substr(oldPath.size()));
      if (self && !before) {
        before = Copy(*n);
        after = Copy(*m);
      }
      n = std::move(m);  // stored nodes stay unchanged: copies may be out
      moved = true;
    }
  }
  if (!moved) return {};
  if (!before) {
    // Only content below oldPath was listed: the moved branch is a folder.
    before = std::make_shared<::tree::Node>();
    before->set_path(oldPath);
    before->set_type(::tree::COLLECTION);
    after = std::make_shared<::tree::Node>(*before);
    after->set_path(newPath);
  }
  SendEvent(DBEvent{"Moved", oldPath, newPath, std::move(after), std::move(before)});
  return {};
}

rt::Error MemDB::Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) {
  if (!walknFc) return {};
  std::vector<Stored> list;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    // Copies pointers only, under a short lock. The callback later runs without any MemDB lock, so
    // it may call back into this object, and changes made meanwhile do not affect this walk.
    list = nodes_;
  }
  const std::string rootKey = Trimmed(root);
  std::vector<std::string> keys;
  keys.reserve(list.size());
  std::unordered_set<std::string> present;
  for (const auto& n : list) {
    keys.push_back(Trimmed(n->path()));
    present.insert(keys.back());
  }

  // Hands out one node if it lies in the requested branch. rel is its path relative to the root:
  // for root "/a", node "/a/b/c" gives "b/c", whose slash marks it as too deep for a non-recursive
  // walk.
  auto deliver = [&](size_t i) {
    const std::string& k = keys[i];
    std::string_view rel;
    if (rootKey.empty()) {
      rel = k;
    } else if (k == rootKey) {
      rel = {};
    } else if (IsUnder(k, rootKey)) {
      rel = std::string_view(k).substr(rootKey.size() + 1);
    } else {
      return;
    }
    if (!recursive && rel.find('/') != std::string_view::npos) return;
    walknFc(list[i]->path(), Copy(*list[i]), rt::Error{});
  };

  // List order, except that a node whose folder is listed later waits for it:
  // the engine files every node under a parent it has already seen.
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, std::vector<size_t>> waiting;
  // Visits a node, then everything that was waiting for it, depth first. A node outside the walk
  // root is still marked as seen although deliver skips it, since its children are ordered by the
  // same rule.
  auto visit = [&](size_t first) {
    std::vector<size_t> stack{first};
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      deliver(i);
      seen.insert(keys[i]);
      auto it = waiting.find(keys[i]);
      if (it == waiting.end()) continue;
      std::vector<size_t> kids = std::move(it->second);
      waiting.erase(it);
      // Pushed in reverse because the stack pops from the back; siblings therefore come out in
      // list order.
      stack.insert(stack.end(), kids.rbegin(), kids.rend());
    }
  };
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& k = keys[i];
    // The root's key is empty and so is its computed parent; without this test it would wait for
    // itself and never be visited.
    const bool isRoot = k.empty();
    const size_t slash = k.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : k.substr(0, slash);
    // A node whose parent is not listed at all is visited at once, as nothing would ever release
    // it. For the list "/a/b/c", "/a/b", "/a", the first two wait, and visiting "/a" releases
    // "/a/b" and then "/a/b/c".
    if (isRoot || !present.contains(parent) || seen.contains(parent)) {
      visit(i);
    } else {
      waiting[parent].push_back(i);
    }
  }
  return {};
}

rt::Result<std::shared_ptr<model::WatchObject>> MemDB::Watch(const std::string&) {
  rt::Chan<DBEvent> notices(0);
  auto wo = std::make_shared<model::WatchObject>();
  wo->EventInfoChan = rt::Chan<model::EventInfo>(0);
  wo->ErrorChan = rt::Chan<rt::Error>(0);
  wo->DoneChan = rt::Chan<bool>(0);
  Register(notices, true);
  // The tasks hold only a weak pointer, so a running watch does not keep the MemDB alive and its
  // destructor can end the watch. It can be locked only when a shared_ptr owns the MemDB, as with
  // NewMemDB.
  std::weak_ptr<MemDB> weak = weak_from_this();

  // Stop waiter: a value on, or the closing of, the done channel ends the
  // watch and takes it off the notice list.
  rt::Go([wo, notices, weak] {
    wo->DoneChan.Recv();
    // Closing the event channel releases a converter blocked in its send, and closing notices
    // releases a writer blocked in SendEvent. Unregister needs only chMu_, so it works even while
    // that writer still holds writeMu_.
    wo->EventInfoChan.Close();
    wo->ErrorChan.Close();
    notices.Close();
    if (auto self = weak.lock()) self->Unregister(notices);
  });

  // Converter: notices to events, until the notices end or nobody takes the
  // events any more.
  rt::Go([wo, notices, weak] {
    while (auto n = notices.Recv()) {
      model::EventInfo ev;
      // This is the time of the conversion, which can be later than the change if the consumer was
      // slow to take the previous event.
      ev.Time = LocalTimeText(rt::Now());
      ev.Source = weak.lock();
      if (n->Type == "Create") {
        ev.Type = model::EventCreate;
        ev.Path = n->Target;
      } else if (n->Type == "Moved") {
        ev.Type = model::EventSureMove;
        ev.Path = n->Target;
        ev.MoveSource = n->SourceNode;
        ev.MoveTarget = n->Node;
      } else if (n->Type == "Delete") {
        ev.Type = model::EventRemove;
        ev.Path = n->Source;
      } else {
        continue;
      }
      // A delete notice has no node when the path existed only through its descendants; Folder and
      // Size then keep their initial values.
      if (n->Node) {
        ev.Folder = !tree::IsLeaf(*n->Node);
        ev.Size = n->Node->size();
      }
      if (!wo->EventInfoChan.Send(std::move(ev))) break;
    }
    wo->Close();
  });
  return wo;
}

model::NodePtr MemDB::FindByHash(const std::string& etag) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  for (const auto& n : nodes_) {
    if (n->etag() == etag) return Copy(*n);
  }
  return nullptr;
}

model::NodePtr MemDB::FindByUuid(const std::string& uuid) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  for (const auto& n : nodes_) {
    if (n->uuid() == uuid) return Copy(*n);
  }
  return nullptr;
}

// Uuid and etag are joined without a separator. A new MemDB yields one line, "Folder", a tab and
// "'/' (root)".
std::string MemDB::String() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::string out;
  for (const auto& n : nodes_) {
    out += n->type() == ::tree::LEAF ? "Leaf" : "Folder";
    out += "\t'" + n->path() + "' (" + n->uuid() + n->etag() + ")\n";
  }
  return out;
}

// Anything that is not a LEAF counts as a folder, the root node included: a new MemDB reports 0
// files and 1 folders.
std::string MemDB::Stats() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  size_t files = 0, folders = 0;
  for (const auto& n : nodes_) (n->type() == ::tree::LEAF ? files : folders)++;
  return fmt::format("Snapshot contains {} files and {} folders", files, folders);
}

rt::Error MemDB::ToJSON(const std::string& fileName) const {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  {
    // The array is built under the lock, but dumping and writing happen after it is released, so
    // slow storage does not hold up writers.
    std::shared_lock<std::shared_mutex> l(mu_);
    for (const auto& n : nodes_) arr.push_back(plainjson::ToPlainJSON(*n));
  }
  const std::string text = plainjson::Dump(arr);
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return rt::PathError("open", fileName, errno);
  size_t off = 0;
  // write may accept fewer bytes than asked, so the loop continues from off; an interrupted call
  // is simply repeated.
  while (off < text.size()) {
    const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return rt::PathError("write", fileName, e);
    }
    off += static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return rt::PathError("close", fileName, errno);
  return {};
}

rt::Error MemDB::FromJSON(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  // Streams need not set errno, so a general code stands in when it is zero.
  if (!in) return rt::PathError("open", fileName, errno ? errno : ENOENT);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return rt::PathError("read", fileName, errno ? errno : EIO);
  auto parsed = plainjson::Parse(ss.str());
  if (!parsed) return parsed.error();
  if (!parsed->is_array()) return rt::Errorf("{}: not a JSON array of nodes", fileName);
  // Entries are collected in a local list, and nodes_ is touched only after the last one has been
  // converted. That is what keeps the old list intact on an early return.
  std::vector<Stored> list;
  list.reserve(parsed->size());
  size_t index = 0;
  for (const auto& item : *parsed) {
    if (!item.is_object()) return rt::Errorf("{}: entry {} is not a node object", fileName, index);
    auto n = std::make_shared<::tree::Node>();
    if (auto err = plainjson::FromPlainJSON(item, n.get()); !err.ok()) return rt::Wrapf(err, "{}: entry {}", fileName, index);
    list.push_back(std::move(n));
    ++index;
  }
  // Same order as in the other writers, writeMu_ before mu_, so the replacement cannot fall
  // between a change and its notices. The root node is replaced too and exists afterwards only if
  // the file lists it. No notice is sent.
  std::lock_guard<std::mutex> w(writeMu_);
  std::unique_lock<std::shared_mutex> l(mu_);
  nodes_ = std::move(list);
  return {};
}

std::vector<model::NodePtr> MemDB::Nodes() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<model::NodePtr> out;
  out.reserve(nodes_.size());
  for (const auto& n : nodes_) out.push_back(Copy(*n));
  return out;
}

size_t MemDB::Len() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return nodes_.size();
}

}  // namespace tulvo::memory
