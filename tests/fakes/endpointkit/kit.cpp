/*
 * Keeps a file tree in memory and offers it as a sync endpoint whose faults, delays and change
 * events a test can script. New turns the options into a bit mask and builds the class that has
 * just those capability interfaces; their mixins forward to the Do methods of KitEndpoint.
 * Operations such as LoadNode or Walk begin with a Call, which counts them and applies matching
 * fault rules before the tree is touched, while helpers such as PutFile go straight to the tree.
 * The tree, counters, rules, sessions and watches share mu_, and methods ending in Locked expect
 * it to be held. Written files gather in a KitWriter and reach the tree when it is closed; pushed
 * events go to the watches registered by Watch.
 */
#include "tests/fakes/endpointkit/kit.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/proto/tree/node.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "rt/sync.h"
#include "rt/text.h"
#include "rt/uuid.h"

namespace tulvo::kit {
namespace {

// The path without "/" at either end and without empty segments.
std::string Trimmed(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    // Drops a slash at the start or after another slash, so at most one can be left at the end for
    // the check below. "//a//b/" becomes "a/b/" here and then "a/b"; "/" becomes the empty string.
    if (c == '/' && (out.empty() || out.back() == '/')) continue;
    out += c;
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Expects a path from Trimmed: with a slash at the end the result would be empty.
std::string BaseName(const std::string& trimmed) {
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// True for entries strictly below base, not for base itself. The test for the slash keeps siblings
// apart: "ab/c" starts with "a" but is not under it, as its second character is "b". An empty base
// is the root, which has everything but itself below it.
bool IsUnder(const std::string& k, const std::string& base) {
  if (base.empty()) return !k.empty();
  return k.size() > base.size() && k.compare(0, base.size(), base) == 0 && k[base.size()] == '/';
}

int64_t NowSeconds() { return rt::Unix(rt::Now()); }

// Atomic because tests may build endpoints on several threads; New takes the numbers for default
// URIs from it.
std::atomic<int> endpointCounter{0};

}  // namespace

std::string ETag(std::string_view content) { return model::StringContentToETag(content); }

// ---- listings ---------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  os << (e.type == ::tree::LEAF ? "file" : "folder");
  if (e.type == ::tree::LEAF) os << " size=" << e.size << " etag=" << e.etag;
  if (!e.uuid.empty()) os << " uuid=" << e.uuid;
  return os;
}

std::string Format(const Listing& l) {
  std::ostringstream os;
  for (const auto& [p, e] : l) os << p << ": " << e << "\n";
  return os.str();
}

// Returns an empty string when the listings agree. Otherwise "-" marks a path found only in a, "~"
// one whose entries differ, and "+" one found only in b; the additions come after the other two
// kinds.
std::string Diff(const Listing& a, const Listing& b, bool compareUuids) {
  std::ostringstream os;
  auto same = [&](const Entry& x, const Entry& y) {
    if (x.type != y.type) return false;
    // Size and etag count for files only, so two folders are equal by type alone unless uuids are
    // compared.
    if (x.type == ::tree::LEAF && (x.size != y.size || x.etag != y.etag)) return false;
    return !compareUuids || x.uuid == y.uuid;
  };
  for (const auto& [p, e] : a) {
    auto it = b.find(p);
    if (it == b.end()) {
      os << "- " << p << ": " << e << "\n";
    } else if (!same(e, it->second)) {
      os << "~ " << p << ": " << e << " | " << it->second << "\n";
    }
  }
  for (const auto& [p, e] : b) {
    if (!a.contains(p)) os << "+ " << p << ": " << e << "\n";
  }
  return os.str();
}

// ---- gates ------------------------------------------------------------------

void Gate::WaitReached() {
  // A release also ends the wait, so a test does not hang on a gate that was opened before a call
  // got to it. Reached tells the two outcomes apart.
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return reached_ || released_; });
}

bool Gate::Reached() const {
  std::lock_guard<std::mutex> l(mu_);
  return reached_;
}

void Gate::Release() {
  std::lock_guard<std::mutex> l(mu_);
  // Stays set, so the gate is open for good: later calls to Enter pass without stopping.
  released_ = true;
  cv_.notify_all();
}

void Gate::Enter() {
  std::unique_lock<std::mutex> l(mu_);
  // Set before blocking, so that WaitReached returns while this thread is still held. Both sides
  // wait on the same condition variable, which is why Release and Enter notify all waiters and
  // each waiter checks its own condition again.
  reached_ = true;
  cv_.notify_all();
  cv_.wait(l, [&] { return released_; });
}

// ---- capability mixins ----------------------------------------------------------

template <class D>
struct DataCap : public virtual model::DataSyncSource, public virtual model::DataSyncTarget {
  rt::Result<std::shared_ptr<rt::ReadCloser>> GetReaderOn(const std::string& path) override {
    // The mixin and KitEndpoint are separate bases of D, so the cast goes down to D first and then
    // up to KitEndpoint. The other mixins use the same route. It is valid only because D is the
    // complete class that inherits from both.
    return static_cast<KitEndpoint*>(static_cast<D*>(this))->DoGetReaderOn(path);
  }
  rt::Result<model::WriterOn> GetWriterOn(const rt::Context& cancel, const std::string& path, int64_t targetSize) override {
    return static_cast<KitEndpoint*>(static_cast<D*>(this))->DoGetWriterOn(cancel, path, targetSize);
  }
};

template <class D>
struct ChecksumCap : public virtual model::ChecksumProvider {
  rt::Error ComputeChecksum(const model::NodePtr& node) override {
    return static_cast<KitEndpoint*>(static_cast<D*>(this))->DoComputeChecksum(node);
  }
};

template <class D>
struct CachedCap : public virtual model::CachedBranchProvider {
  std::shared_ptr<model::PathSyncSource> GetCachedBranches(const rt::Context& ctx, const std::vector<std::string>& roots) override {
    return static_cast<KitEndpoint*>(static_cast<D*>(this))->DoGetCachedBranches(ctx, roots);
  }
};

template <class D>
struct SessionCap : public model::SessionProvider {
  rt::Error FinishSession(const rt::Context& ctx, const std::string& uuid) override {
    return static_cast<KitEndpoint*>(static_cast<D*>(this))->DoFinishSession(ctx, uuid);
  }
  rt::Error FlushSession(const rt::Context& ctx, const std::string& uuid) override {
    return static_cast<KitEndpoint*>(static_cast<D*>(this))->DoFlushSession(ctx, uuid);
  }
  rt::Result<std::shared_ptr<::tree::IndexationSession>> StartSession(const rt::Context& ctx, const model::NodePtr& root,
                                                                     bool silent) override {
    return static_cast<KitEndpoint*>(static_cast<D*>(this))->DoStartSession(ctx, root, silent);
  }
};

template <class D>
struct UuidFoldersCap : public model::UuidFoldersRefresher {
  model::ExistingFoldersResult ExistingFolders(const rt::Context& ctx) override {
    return static_cast<KitEndpoint*>(static_cast<D*>(this))->DoExistingFolders(ctx);
  }
  model::NodeResult UpdateFolderUuid(const rt::Context& ctx, const model::NodePtr& node) override {
    return static_cast<KitEndpoint*>(static_cast<D*>(this))->DoUpdateFolderUuid(ctx, node);
  }
};

template <class D>
struct UuidsCap : public model::UuidReceiver, public model::UuidProvider {
  rt::Result<model::NodePtr> UpdateNodeUuid(const rt::Context& ctx, const model::NodePtr& node) override {
    return static_cast<KitEndpoint*>(static_cast<D*>(this))->DoUpdateNodeUuid(ctx, node);
  }
  rt::Result<model::NodePtr> LoadNodeByUuid(const rt::Context& ctx, const std::string& uuid) override {
    return static_cast<KitEndpoint*>(static_cast<D*>(this))->DoLoadNodeByUuid(ctx, uuid);
  }
};

namespace {

// The six flags are separate bits, so their combinations run from 0 to 63. kAllCaps is the number
// of combinations, used as the table size, and not a flag.
enum Cap : unsigned { kData = 1, kChecksums = 2, kCached = 4, kSessions = 8, kUuidFolders = 16, kUuids = 32, kAllCaps = 64 };

template <int Slot>
struct Off {};
template <bool On, class T, int Slot>
using Pick = std::conditional_t<On, T, Off<Slot>>;

}  // namespace

// One class per combination of capabilities, so that type tests see exactly
// the interfaces that were asked for.
template <unsigned M>
class Variant final : public KitEndpoint,
                      public Pick<(M & kData) != 0, DataCap<Variant<M>>, 0>,
                      public Pick<(M & kChecksums) != 0, ChecksumCap<Variant<M>>, 1>,
                      public Pick<(M & kCached) != 0, CachedCap<Variant<M>>, 2>,
                      public Pick<(M & kSessions) != 0, SessionCap<Variant<M>>, 3>,
                      public Pick<(M & kUuidFolders) != 0, UuidFoldersCap<Variant<M>>, 4>,
                      public Pick<(M & kUuids) != 0, UuidsCap<Variant<M>>, 5> {
 public:
  explicit Variant(Options o) : KitEndpoint(std::move(o)) {}
};

namespace {

using Maker = std::shared_ptr<KitEndpoint> (*)(Options&&);

// Gives each variant a creation function of one common signature, so that their addresses fit into
// one array.
template <unsigned M>
std::shared_ptr<KitEndpoint> MakeOne(Options&& o) {
  return std::make_shared<Variant<M>>(std::move(o));
}

// Entry i creates Variant<i>, because the sequence passed in counts up from 0. New relies on this
// when it uses the mask as an index.
template <unsigned... Ms>
constexpr std::array<Maker, sizeof...(Ms)> MakerTable(std::integer_sequence<unsigned, Ms...>) {
  return {&MakeOne<Ms>...};
}

}  // namespace

// Turns the run-time options into a compile-time class. With only data and sessions set the mask
// is 1 | 8 = 9, and table[9] makes Variant<9>, which has DataCap and SessionCap and empty bases in
// the other four slots.
std::shared_ptr<KitEndpoint> New(Options o) {
  static constexpr auto table = MakerTable(std::make_integer_sequence<unsigned, kAllCaps>{});
  unsigned m = 0;
  if (o.data) m |= kData;
  if (o.checksums) m |= kChecksums;
  if (o.cachedBranches) m |= kCached;
  if (o.sessions) m |= kSessions;
  if (o.uuidFolders) m |= kUuidFolders;
  if (o.uuids) m |= kUuids;
  if (o.uri.empty()) o.uri = fmt::format("kit://{}", ++endpointCounter);
  return table[m](std::move(o));
}

// ---- construction -------------------------------------------------------------

KitEndpoint::KitEndpoint(Options o) : opts_(std::move(o)) {
  ::tree::Node n;
  // The root is stored under the empty key, which is what Key returns for "/" and for an empty
  // path, while its node shows "/". Lookups therefore need no special case for it; the methods
  // that delete or move refuse the empty key to keep it in place.
  n.set_path("/");
  n.set_type(::tree::COLLECTION);
  n.set_uuid(rt::NewUUID());
  n.set_mtime(NowSeconds());
  Item root;
  root.Set(std::move(n));
  items_.emplace("", std::move(root));
}

KitEndpoint::~KitEndpoint() {
  // Both lists are taken out under the lock and worked through afterwards, so neither Close nor
  // Release runs with mu_ held.
  std::vector<WatchReg> watches;
  std::vector<Rule> rules;
  {
    std::lock_guard<std::mutex> l(mu_);
    watches.swap(watches_);
    rules.swap(rules_);
  }
  for (auto& w : watches) w.wo->Close();
  for (auto& r : rules) {
    if (r.gate) r.gate->Release();
  }
}

// Orders keys with "/" below every other character, so a folder is followed at once by all that is
// under it. In plain byte order "a-b" would come between "a" and "a/b", as "-" is less than "/";
// here the order is "a", "a/b", "a-b". When one key is the start of the other the shorter comes
// first, which puts parents before children.
bool KitEndpoint::PathLess::operator()(const std::string& a, const std::string& b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The unsigned cast keeps bytes above 127, as in UTF-8 names, from becoming negative and
    // sorting below the slash.
    const unsigned char x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
    const unsigned char y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Gives the lookup key, not the name to show. In case-insensitive mode "/Docs//A.txt" has the key
// "docs/a.txt", while the stored node keeps its own spelling; otherwise the key is just the
// trimmed path.
std::string KitEndpoint::Key(std::string_view path) const {
  std::string k = Trimmed(path);
  return opts_.caseInsensitive ? rt::ToLowerUnicode(k) : k;
}

// A key without a slash has the root as its parent, whose key is the empty string.
std::string KitEndpoint::ParentKey(const std::string& key) {
  const size_t slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

rt::Error KitEndpoint::NotFound(std::string_view path) const { return rt::Wrapf(rt::ErrNotExist(), "{}: {}", opts_.uri, path); }

KitEndpoint::Item* KitEndpoint::FindLocked(const std::string& key) {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : &it->second;
}

const KitEndpoint::Item* KitEndpoint::FindLocked(const std::string& key) const {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : &it->second;
}

// Replaces whatever is stored at the key, so callers look for an existing entry first. They also
// make the parents first. An empty uuid asks for a new one. The returned reference lets CreateNode
// add the caller's metadata to the new folder.
KitEndpoint::Item& KitEndpoint::MakeFolderLocked(const std::string& key, const std::string& path, const std::string& uuid) {
  ::tree::Node n;
  n.set_path(path);
  n.set_type(::tree::COLLECTION);
  n.set_uuid(uuid.empty() ? rt::NewUUID() : uuid);
  n.set_mtime(NowSeconds());
  Item it;
  it.Set(std::move(n));
  return items_.insert_or_assign(key, std::move(it)).first->second;
}

// Makes (or, when !create, checks) the folders above a trimmed path.
rt::Error KitEndpoint::EnsureParentsLocked(const std::string& trimmed, bool create) {
  // Looks at each prefix that ends before a slash: for "a/b/c.txt" these are "a" and "a/b". The
  // last segment is never looked at, as it is the entry the caller is about to handle.
  for (size_t pos = trimmed.find('/'); pos != std::string::npos; pos = trimmed.find('/', pos + 1)) {
    const std::string prefix = trimmed.substr(0, pos);
    const std::string key = Key(prefix);
    if (const Item* it = FindLocked(key)) {
      // A file cannot have children, so one in the middle of the path is an error even when
      // folders may be created.
      if (it->node().type() == ::tree::LEAF) return rt::Errorf("{}: {} is a file", opts_.uri, it->node().path());
      continue;
    }
    if (!create) return NotFound(prefix);
    MakeFolderLocked(key, DisplayLocked(prefix), {});
  }
  return {};
}

// The name an entry gets: its folder's name as stored, then its own base
// name (in case-insensitive mode the folder may have been named otherwise).
std::string KitEndpoint::DisplayLocked(const std::string& trimmed) const {
  // Meant to run after the parents exist. If the folder is stored as "Docs" and the path is
  // "docs/New.txt" in case-insensitive mode, the parent is found under "docs" and the result is
  // "Docs/New.txt". With no stored parent the folder part stays as given.
  const std::string parent = ParentKey(Key(trimmed));
  if (parent.empty()) return BaseName(trimmed);
  const Item* it = FindLocked(parent);
  return (it ? it->node().path() : trimmed.substr(0, trimmed.rfind('/'))) + "/" + BaseName(trimmed);
}

// Removes the entry and all that is below it. An empty key would match the root and every other
// entry, so callers must turn it away first.
void KitEndpoint::EraseLocked(const std::string& key) {
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->first == key || IsUnder(it->first, key)) {
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
}

// The one place where file content enters the tree, used by PutFile and by a closing KitWriter. It
// creates missing parents whatever strictParents says; the strict check is made when the writer is
// opened.
rt::Error KitEndpoint::CommitFileLocked(const std::string& path, std::string content, const FileOpts& o) {
  const std::string key = Key(path);
  if (key.empty()) return rt::Errorf("{}: the root is a folder", opts_.uri);
  Item* existing = FindLocked(key);
  if (existing && existing->node().type() != ::tree::LEAF) return rt::Errorf("{}: {} is a folder", opts_.uri, existing->node().path());
  const std::string trimmed = Trimmed(path);
  TULVO_RETURN_IF_ERROR(EnsureParentsLocked(trimmed, true));
  ::tree::Node n;
  // Overwriting a file keeps its stored spelling, even when the path given differs in case.
  n.set_path(existing ? existing->node().path() : DisplayLocked(trimmed));
  n.set_type(::tree::LEAF);
  // A uuid given in the options wins, then the one of the file being replaced, so that an
  // overwrite keeps the file's identity; only a new file gets a fresh one.
  n.set_uuid(o.uuid ? *o.uuid : existing ? existing->node().uuid() : rt::NewUUID());
  n.set_size(static_cast<int64_t>(content.size()));
  // The etag can be set apart from the content, which lets a test store a file whose etag does not
  // match its bytes. DoComputeChecksum works from the content and would show the difference.
  n.set_etag(o.etag ? *o.etag : ETag(content));
  n.set_mtime(o.mtime ? *o.mtime : NowSeconds());
  n.set_mode(0644);
  Item it;
  it.Set(std::move(n));
  it.content = std::move(content);
  items_.insert_or_assign(key, std::move(it));
  return {};
}

// ---- counted calls ----------------------------------------------------------

KitEndpoint::Call::Call(KitEndpoint* ep, std::string_view op) : ep_(ep), op_(op) {
  rt::Duration delay{0};
  std::shared_ptr<Gate> gate;
  {
    // Counting and choosing rules are one step under the lock, so two parallel calls get different
    // numbers and a rule for the nth call hits just one of them.
    std::lock_guard<std::mutex> l(ep_->mu_);
    auto it = ep_->ops_.find(op_);
    if (it == ep_->ops_.end()) it = ep_->ops_.emplace(op_, OpStats{}).first;
    OpStats& s = it->second;
    const int64_t n = ++s.count;
    s.peak = std::max(s.peak, ++s.inflight);
    for (auto r = ep_->rules_.begin(); r != ep_->rules_.end();) {
      // Skips rules for other operations and one-time rules whose number is not this call's.
      if (r->op != op_ || !(r->always || r->at == n)) {
        ++r;
        continue;
      }
      // Several rules can hit the same call: the first error is kept, the delays add up and the
      // last gate is the one waited on. One-time rules are erased as they are used.
      if (!r->err.ok() && err_.ok()) err_ = r->err;
      delay += r->delay;
      if (r->gate) gate = r->gate;
      r = r->always ? r + 1 : ep_->rules_.erase(r);
    }
  }
  // Waiting happens without mu_, so other operations go on while this one is held. The call is
  // already counted as in flight, so Peak shows calls that overlap at a gate.
  if (gate) gate->Enter();
  if (delay > rt::Duration{0}) std::this_thread::sleep_for(delay);
}

// Takes mu_, so a Call must be declared before any lock on the endpoint's mutex in the same
// method. Locals are destroyed in reverse order: the lock is let go first, then this runs. The
// other way round would deadlock.
KitEndpoint::Call::~Call() {
  std::lock_guard<std::mutex> l(ep_->mu_);
  --ep_->ops_[op_].inflight;
}

int64_t KitEndpoint::Count(std::string_view op) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = ops_.find(op);
  return it == ops_.end() ? 0 : it->second.count;
}

int64_t KitEndpoint::Peak(std::string_view op) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = ops_.find(op);
  return it == ops_.end() ? 0 : it->second.peak;
}

int64_t KitEndpoint::PeakWriters() const {
  std::lock_guard<std::mutex> l(mu_);
  return peakWriters_;
}

int64_t KitEndpoint::OpenWriters() const {
  std::lock_guard<std::mutex> l(mu_);
  return openWriters_;
}

void KitEndpoint::ResetCounters() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [op, s] : ops_) {
    // Rules count from the call numbers they were set at: keep them aligned.
    for (auto& r : rules_) {
      // With 3 calls made, failing the 2nd call from there sets at to 5. If one more call follows
      // and the counters are then reset, at becomes 5 - 4 = 1, so the rule still hits the next
      // call.
      if (r.op == op && !r.always) r.at -= s.count;
    }
    s.count = 0;
    // Calls still running are not forgotten: the new peak starts from them, and their destructors
    // will lower inflight later.
    s.peak = s.inflight;
  }
  peakWriters_ = openWriters_;
}

void KitEndpoint::FailNth(const std::string& op, int n, rt::Error err) {
  std::lock_guard<std::mutex> l(mu_);
  // n counts from the calls already made, so 1 means the next one. An operation not called yet has
  // no entry and starts from 0. DelayNth and HoldNth compute their number in the same way.
  const int64_t base = ops_.contains(op) ? ops_[op].count : 0;
  rules_.push_back(Rule{op, base + n, false, std::move(err), rt::Duration{0}, nullptr});
}

void KitEndpoint::FailAlways(const std::string& op, rt::Error err) {
  std::lock_guard<std::mutex> l(mu_);
  // The call number is not used for a lasting rule, which stays until ClearFaults or the end of
  // the endpoint.
  rules_.push_back(Rule{op, 0, true, std::move(err), rt::Duration{0}, nullptr});
}

void KitEndpoint::DelayNth(const std::string& op, int n, rt::Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  const int64_t base = ops_.contains(op) ? ops_[op].count : 0;
  rules_.push_back(Rule{op, base + n, false, {}, d, nullptr});
}

// The nth call stops at the returned gate. Its rule is erased as the call takes the gate, so from
// then on ClearFaults no longer knows the gate: the caller has to keep it and call Release.
std::shared_ptr<Gate> KitEndpoint::HoldNth(const std::string& op, int n) {
  auto gate = std::make_shared<Gate>();
  std::lock_guard<std::mutex> l(mu_);
  const int64_t base = ops_.contains(op) ? ops_[op].count : 0;
  rules_.push_back(Rule{op, base + n, false, {}, rt::Duration{0}, gate});
  return gate;
}

void KitEndpoint::ClearFaults() {
  std::vector<Rule> rules;
  {
    std::lock_guard<std::mutex> l(mu_);
    rules.swap(rules_);
  }
  // These are the gates that no call has taken yet. Releasing them wakes threads in WaitReached,
  // which would otherwise wait for a call that no rule will stop any more.
  for (auto& r : rules) {
    if (r.gate) r.gate->Release();
  }
}

void KitEndpoint::WriterOpened() {
  std::lock_guard<std::mutex> l(mu_);
  // Counts writers from construction until they are closed or dropped, apart from the
  // per-operation counters, which cover only the time spent inside a call.
  peakWriters_ = std::max(peakWriters_, ++openWriters_);
}

void KitEndpoint::WriterEnded() {
  std::lock_guard<std::mutex> l(mu_);
  --openWriters_;
}

// ---- Endpoint, PathSyncSource, PathSyncTarget -----------------------------------

model::EndpointInfo KitEndpoint::GetEndpointInfo() {
  model::EndpointInfo info;
  info.URI = opts_.uri;
  info.RequiresNormalization = opts_.requiresNormalization;
  info.RequiresFoldersRescan = opts_.requiresFoldersRescan;
  info.IsAsynchronous = opts_.asynchronous;
  info.EchoTime = opts_.echoTime;
  info.Ignores = opts_.ignores;
  return info;
}

rt::Result<model::NodePtr> KitEndpoint::LoadNode(const rt::Context&, const std::string& path, bool extendedStats) {
  Call call(this, "LoadNode");
  if (!call.err().ok()) return rt::Unexpected(call.err());
  std::lock_guard<std::mutex> l(mu_);
  const std::string key = Key(path);
  const Item* it = FindLocked(key);
  if (!it) return rt::Unexpected(NotFound(path));
  // Hands out a copy, so the caller can change its node without touching the tree.
  auto n = std::make_shared<::tree::Node>(it->node());
  // Sums over everything below the folder, not just its direct children. A folder holding one
  // subfolder and, at any depth, two files of 3 and 5 bytes gets size 8, folders 1 and files 2.
  // Files get no such metadata.
  if (extendedStats && n->type() != ::tree::LEAF) {
    int64_t size = 0, folders = 0, files = 0;
    for (const auto& [k, item] : items_) {
      if (!IsUnder(k, key)) continue;
      if (item.node().type() == ::tree::LEAF) {
        ++files;
        size += item.node().size();
      } else {
        ++folders;
      }
    }
    // Integers always encode.
    (void)tree::SetMeta(*n, "RecursiveChildrenSize", size);  // integers always encode
    (void)tree::SetMeta(*n, "RecursiveChildrenFolders", folders);  // integers always encode
    (void)tree::SetMeta(*n, "RecursiveChildrenFiles", files);  // integers always encode
  }
  return n;
}

rt::Error KitEndpoint::Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) {
  Call call(this, "Walk");
  if (!call.err().ok()) return call.err();
  // The walk sees the tree as it was when it began, whatever the callback
  // changes: it holds the records themselves (a change replaces a record),
  // and copies each one only when handing it out, so that a large walk does
  // not hold a copy of every node.
  std::vector<std::shared_ptr<const ::tree::Node>> records;
  {
    std::lock_guard<std::mutex> l(mu_);
    const std::string key = Key(root);
    const Item* r = FindLocked(key);
    // Checked before the callback is looked at, so a walk without a callback still reports an
    // absent root.
    if (!r) return NotFound(root);
    records.reserve(items_.size());
    if (opts_.walkReportsRoot) records.push_back(r->rec);
    for (const auto& [k, item] : items_) {
      if (!IsUnder(k, key)) continue;
      // A flat walk keeps only entries whose parent is the start folder. For the root the key is
      // empty, which is also the parent key of top-level names.
      if (!recursive && ParentKey(k) != key) continue;
      records.push_back(item.rec);
    }
  }
  if (!walknFc) return {};
  // The lock is gone by now, so the callback may call the endpoint. Each record is let go before
  // its callback runs, so one that was replaced in the meantime is not held until the end.
  for (auto& r : records) {
    auto n = std::make_shared<::tree::Node>(*r);
    r.reset();
    walknFc(n->path(), n, rt::Error{});
  }
  return {};
}

rt::Error KitEndpoint::CreateNode(const rt::Context&, const model::NodePtr& node, bool) {
  Call call(this, "CreateNode");
  if (!call.err().ok()) return call.err();
  if (!node) return rt::Errorf("{}: cannot create an absent node", opts_.uri);
  std::lock_guard<std::mutex> l(mu_);
  const std::string key = Key(node->path());
  Item* existing = FindLocked(key);
  if (node->type() == ::tree::LEAF) {
    // With data support on, files have to come through a writer, which derives size and etag from
    // the bytes. Without it a file is a node only, taken with the size and etag the caller gives.
    if (opts_.data) return rt::Error::New("this is a DataSyncTarget, use PutNode for leafs instead of CreateNode");
    if (key.empty() || (existing && existing->node().type() != ::tree::LEAF))
      return rt::Errorf("{}: {} is a folder", opts_.uri, node->path());
    const std::string trimmed = Trimmed(node->path());
    TULVO_RETURN_IF_ERROR(EnsureParentsLocked(trimmed, !opts_.strictParents));
    Item it;
    ::tree::Node n = *node;
    n.set_path(existing ? existing->node().path() : DisplayLocked(trimmed));
    it.Set(std::move(n));
    // Replacing the node of a file keeps the bytes stored for it.
    if (existing) it.content = std::move(existing->content);
    items_.insert_or_assign(key, std::move(it));
    return {};
  }
  // Creating a folder that exists succeeds and leaves it as it is, including its uuid and
  // metadata.
  if (existing) {
    if (existing->node().type() == ::tree::LEAF) return rt::Errorf("{}: {} is a file", opts_.uri, existing->node().path());
    return {};
  }
  const std::string trimmed = Trimmed(node->path());
  TULVO_RETURN_IF_ERROR(EnsureParentsLocked(trimmed, !opts_.strictParents));
  Item& made = MakeFolderLocked(key, DisplayLocked(trimmed), node->uuid());
  made.Edit([&](::tree::Node& n) {
    // An mtime of 0 counts as not given and leaves the current time set by MakeFolderLocked.
    if (node->mtime() != 0) n.set_mtime(node->mtime());
    *n.mutable_metastore() = node->metastore();
  });
  return {};
}

rt::Error KitEndpoint::DeleteNode(const rt::Context&, const std::string& path) {
  Call call(this, "DeleteNode");
  if (!call.err().ok()) return call.err();
  const std::string key = Key(path);
  if (key.empty()) return rt::Errorf("{}: the root cannot be deleted", opts_.uri);
  std::lock_guard<std::mutex> l(mu_);
  // Deleting an absent path is not an error here; the helper Remove is the one that reports
  // whether something was there.
  EraseLocked(key);
  return {};
}

rt::Error KitEndpoint::MoveNode(const rt::Context&, const std::string& oldPath, const std::string& newPath) {
  Call call(this, "MoveNode");
  if (!call.err().ok()) return call.err();
  const std::string from = Key(oldPath), to = Key(newPath);
  if (from.empty() || to.empty()) return rt::Errorf("{}: the root cannot be moved", opts_.uri);
  // Moving "a" to "a/b" would put the folder below itself. "a" to "ab" passes, as IsUnder asks for
  // a slash after the prefix.
  if (IsUnder(to, from)) return rt::Errorf("{}: cannot move {} into itself", opts_.uri, oldPath);
  std::lock_guard<std::mutex> l(mu_);
  Item* src = FindLocked(from);
  if (!src) return NotFound(oldPath);
  // In case-insensitive mode "Docs" and "docs" have the same key. The entry found at the target
  // would then be the source itself, so the check for a conflict is skipped and only the names
  // change.
  const bool sameEntry = from == to;  // a case-only rename
  if (!sameEntry) {
    if (Item* dst = FindLocked(to)) {
      // A file may replace a file. As soon as a folder is on either side the move is refused, so
      // two trees are never merged.
      if (dst->node().type() != ::tree::LEAF || src->node().type() != ::tree::LEAF)
        return rt::Errorf("{}: {} already exists", opts_.uri, dst->node().path());
    }
    TULVO_RETURN_IF_ERROR(EnsureParentsLocked(Trimmed(newPath), !opts_.strictParents));
  }
  // The folder part as stored, the new base name as given (also for a
  // case-only rename).
  const std::string newName = DisplayLocked(Trimmed(newPath));
  // Copied now because the loop below moves the items out, the source among them, and still needs
  // the old name for its descendants.
  const std::string oldName = src->node().path();
  // Entries are collected first and inserted after the loop, so that the scan does not meet those
  // it has already moved.
  std::vector<std::pair<std::string, Item>> moved;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->first == from || IsUnder(it->first, from)) {
      Item item = std::move(it->second);
      // Key and shown path are changed separately, as their spelling can differ. Moving "docs" to
      // "old/papers" turns the key "docs/a.txt" into "old/papers" plus "/a.txt", the part after
      // the first 4 characters; the shown path swaps the old folder name for the new one in the
      // same way.
      const std::string rest = it->first.substr(from.size());
      item.Edit([&](::tree::Node& n) { n.set_path(newName + n.path().substr(oldName.size())); });
      moved.emplace_back(to + rest, std::move(item));
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [k, item] : moved) items_.insert_or_assign(k, std::move(item));
  return {};
}

// ---- readers and writers ------------------------------------------------------

class KitReader final : public rt::ReadCloser {
 public:
  // Owns the content as it was when the reader was opened, so later writes or deletes do not
  // change what is read. The shared pointer keeps the endpoint alive for the Call made by each
  // Read.
  KitReader(std::shared_ptr<KitEndpoint> ep, std::string content) : ep_(std::move(ep)), r_(std::move(content)) {}
  rt::IOResult Read(std::span<char> p) override {
    // Comes before the lock, so a read held at a gate does not block Close. If the reader is
    // closed meanwhile, the read returns ErrClosedPipe once it goes on.
    KitEndpoint::Call call(ep_.get(), "Read");
    if (!call.err().ok()) return {0, call.err()};
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {0, rt::ErrClosedPipe()};
    return r_.Read(p);
  }
  rt::Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    return {};
  }

 private:
  std::shared_ptr<KitEndpoint> ep_;
  std::mutex mu_;
  rt::StringReader r_;
  bool closed_ = false;
};

// Collects the content; Close makes it the file's content unless the
// writer's context ended first. Abandoned writers are discarded.
class KitWriter final : public rt::WriteCloser {
 public:
  KitWriter(std::shared_ptr<KitEndpoint> ep, rt::Context ctx, std::string path, rt::Chan<bool> done, rt::Chan<rt::Error> errs)
      : ep_(std::move(ep)), ctx_(std::move(ctx)), path_(std::move(path)), done_(std::move(done)), errs_(std::move(errs)) {
    ep_->WriterOpened();
  }
  ~KitWriter() override {
    std::lock_guard<std::mutex> l(mu_);
    // A writer dropped without Close still has to lower the count of open writers and report an
    // error to whoever waits on the channel.
    if (!closed_) Finish(rt::Errorf("{}: writer of {} abandoned", ep_->opts_.uri, path_));
  }
  rt::IOResult Write(std::span<const char> p) override {
    KitEndpoint::Call call(ep_.get(), "Write");
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {0, rt::ErrClosedPipe()};
    if (!failed_.ok()) return {0, failed_};
    if (auto err = ctx_.Err(); !err.ok()) return {0, err};
    if (!call.err().ok()) {
      // The failure is kept, so later writes return it and Close will not commit, even if the rule
      // that caused it was for one call only.
      failed_ = call.err();  // what was written is no longer whole
      return {0, failed_};
    }
    buf_.append(p.data(), p.size());
    return {p.size(), {}};
  }
  rt::Error Close() override {
    KitEndpoint::Call call(ep_.get(), "WriterClose");
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return rt::ErrClosedPipe();
    // An ended context comes first, then an earlier failed write, then a fault set for closing.
    // Only if none of them applies is the content committed.
    rt::Error err = ctx_.Err();
    if (err.ok()) err = failed_;
    if (err.ok()) err = call.err();
    if (err.ok()) {
      // The writer's lock is taken before the endpoint's, and any new code has to keep that order.
      // The inner scope must end before Finish, which takes the endpoint's mutex again through
      // WriterEnded.
      std::lock_guard<std::mutex> el(ep_->mu_);
      err = ep_->CommitFileLocked(path_, std::move(buf_), {});
    }
    Finish(err);
    return err;
  }

 private:
  // Needs mu_. Exactly one of the two channels fires.
  void Finish(const rt::Error& err) {
    // Runs once per writer: Close and the destructor both check closed_ first. The channels are
    // empty for endpoints that are not asynchronous, and then the result of Close is the only
    // report.
    closed_ = true;
    buf_.clear();
    ep_->WriterEnded();
    if (!err.ok()) {
      if (errs_) {
        errs_.TrySend(err);
        errs_.Close();
      }
    } else if (done_) {
      done_.TrySend(true);
      done_.Close();
    }
  }

  std::shared_ptr<KitEndpoint> ep_;
  rt::Context ctx_;
  std::string path_;
  rt::Chan<bool> done_;
  rt::Chan<rt::Error> errs_;
  std::mutex mu_;
  std::string buf_;
  rt::Error failed_;
  bool closed_ = false;
};

rt::Result<std::shared_ptr<rt::ReadCloser>> KitEndpoint::DoGetReaderOn(const std::string& path) {
  Call call(this, "GetReaderOn");
  if (!call.err().ok()) return rt::Unexpected(call.err());
  std::string content;
  {
    std::lock_guard<std::mutex> l(mu_);
    const Item* it = FindLocked(Key(path));
    if (!it) return rt::Unexpected(NotFound(path));
    if (it->node().type() != ::tree::LEAF) return rt::Unexpected(rt::Errorf("{}: {} is a folder", opts_.uri, path));
    // Copied under the lock, so the reader needs no access to the tree afterwards.
    content = it->content;
  }
  return std::make_shared<KitReader>(shared_from_this(), std::move(content));
}

rt::Result<model::WriterOn> KitEndpoint::DoGetWriterOn(const rt::Context& cancel, const std::string& path, int64_t) {
  Call call(this, "GetWriterOn");
  if (!call.err().ok()) return rt::Unexpected(call.err());
  {
    // Refuses a bad target early, before bytes are written. The tree can change while the writer
    // is open, so CommitFileLocked checks for the root and for a folder again on Close.
    std::lock_guard<std::mutex> l(mu_);
    const std::string key = Key(path);
    if (key.empty()) return rt::Unexpected(rt::Errorf("{}: the root is a folder", opts_.uri));
    const Item* it = FindLocked(key);
    if (it && it->node().type() != ::tree::LEAF) return rt::Unexpected(rt::Errorf("{}: {} is a folder", opts_.uri, path));
    if (opts_.strictParents) {
      TULVO_RETURN_IF_ERROR(EnsureParentsLocked(Trimmed(path), false));
    }
  }
  model::WriterOn w;
  if (opts_.asynchronous) {
    // Room for one value lets Finish leave its result with TrySend even when nobody is receiving
    // yet. The size announced by the caller is not used.
    w.writeDone = rt::Chan<bool>(1);
    w.writeErr = rt::Chan<rt::Error>(1);
  }
  // KitWriter asks its context for an error on every write and on Close, so an absent one is
  // replaced by the background context.
  w.out = std::make_shared<KitWriter>(shared_from_this(), cancel ? cancel : rt::Background(), path, w.writeDone, w.writeErr);
  return w;
}

// ---- optional capabilities ----------------------------------------------------

rt::Error KitEndpoint::DoComputeChecksum(const model::NodePtr& node) {
  Call call(this, "ComputeChecksum");
  // This delay comes on top of any delay rule and applies to calls that are set to fail as well.
  if (opts_.checksumDelay > rt::Duration{0}) std::this_thread::sleep_for(opts_.checksumDelay);
  if (!call.err().ok()) return call.err();
  if (!node) return rt::Errorf("{}: no node to checksum", opts_.uri);
  std::lock_guard<std::mutex> l(mu_);
  const Item* it = FindLocked(Key(node->path()));
  if (!it) return NotFound(node->path());
  if (it->node().type() != ::tree::LEAF) return rt::Errorf("{}: {} is a folder", opts_.uri, node->path());
  // The result goes into the caller's node; the stored node keeps its etag.
  node->set_etag(ETag(it->content));
  return {};
}

std::shared_ptr<model::PathSyncSource> KitEndpoint::DoGetCachedBranches(const rt::Context& ctx, const std::vector<std::string>& roots) {
  Call call(this, "GetCachedBranches");
  auto db = memory::NewMemDB();
  // The return type has no room for an error, so a scripted fault shows as an empty database.
  if (!call.err().ok()) return db;
  std::set<std::string> seen;
  for (const auto& r : roots) {
    const std::string key = Key(r);
    // Compares keys, so "/docs" and "docs/" count as one root, as do spellings that differ in case
    // when case is ignored.
    if (!seen.insert(key).second) continue;
    std::vector<model::NodePtr> nodes;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& [k, item] : items_) {
        if (k.empty()) continue;  // the MemDB has its own root
        // An empty key takes the whole tree, and a root that does not exist adds nothing. The
        // copies are made under the lock, but the database is filled without it.
        if (k == key || IsUnder(k, key)) nodes.push_back(std::make_shared<::tree::Node>(item.node()));
      }
    }
    // Keys sort parents before their children, so a fresh MemDB takes every copy.
    for (const auto& n : nodes) (void)db->CreateNode(ctx, n, false);  // a fresh MemDB takes every node
  }
  return db;
}

rt::Result<std::shared_ptr<::tree::IndexationSession>> KitEndpoint::DoStartSession(const rt::Context&, const model::NodePtr& root,
                                                                                  bool silent) {
  Call call(this, "StartSession");
  if (!call.err().ok()) return rt::Unexpected(call.err());
  auto s = std::make_shared<::tree::IndexationSession>();
  s->set_uuid(rt::NewUUID());
  s->set_silent(silent);
  if (root) *s->mutable_rootnode() = *root;
  std::lock_guard<std::mutex> l(mu_);
  // Keeps a record for Sessions, in the order of starting. A session without a root node is
  // recorded with an empty path.
  sessions_.push_back(SessionRecord{s->uuid(), root ? root->path() : std::string(), silent, 0, false});
  return s;
}

rt::Error KitEndpoint::DoFlushSession(const rt::Context&, const std::string& uuid) {
  Call call(this, "FlushSession");
  if (!call.err().ok()) return call.err();
  std::lock_guard<std::mutex> l(mu_);
  for (auto& s : sessions_) {
    if (s.uuid != uuid) continue;
    // A finished session stays in the list, so using it again gives a different error from an
    // unknown uuid. Only flushes that succeed are counted.
    if (s.finished) return rt::Errorf("{}: session {} is finished", opts_.uri, uuid);
    ++s.flushes;
    return {};
  }
  return rt::Errorf("{}: unknown session {}", opts_.uri, uuid);
}

rt::Error KitEndpoint::DoFinishSession(const rt::Context&, const std::string& uuid) {
  Call call(this, "FinishSession");
  if (!call.err().ok()) return call.err();
  std::lock_guard<std::mutex> l(mu_);
  for (auto& s : sessions_) {
    if (s.uuid != uuid) continue;
    if (s.finished) return rt::Errorf("{}: session {} is finished", opts_.uri, uuid);
    s.finished = true;
    return {};
  }
  return rt::Errorf("{}: unknown session {}", opts_.uri, uuid);
}

std::vector<SessionRecord> KitEndpoint::Sessions() const {
  std::lock_guard<std::mutex> l(mu_);
  return sessions_;
}

model::ExistingFoldersResult KitEndpoint::DoExistingFolders(const rt::Context&) {
  Call call(this, "ExistingFolders");
  model::ExistingFoldersResult res;
  if (!call.err().ok()) {
    res.err = call.err();
    return res;
  }
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [k, item] : items_) {
    if (k.empty() || item.node().type() == ::tree::LEAF) continue;
    res.folders[item.node().uuid()].push_back(std::make_shared<::tree::Node>(item.node()));
  }
  // Leaves only uuids shared by two or more folders. Folders with the uuids u1, u1 and u2 give one
  // group, u1 with two nodes. The root is left out above.
  std::erase_if(res.folders, [](const auto& e) { return e.second.size() < 2; });
  return res;
}

model::NodeResult KitEndpoint::DoUpdateFolderUuid(const rt::Context&, const model::NodePtr& node) {
  Call call(this, "UpdateFolderUuid");
  if (!call.err().ok()) return {node, call.err()};
  if (!node) return {node, rt::Errorf("{}: no folder node", opts_.uri)};
  std::lock_guard<std::mutex> l(mu_);
  Item* it = FindLocked(Key(node->path()));
  if (!it) return {node, NotFound(node->path())};
  if (it->node().type() == ::tree::LEAF) return {node, rt::Errorf("{}: {} is a file", opts_.uri, node->path())};
  // Stores the uuid the caller's node carries, whereas DoUpdateNodeUuid ignores that one and makes
  // a new uuid.
  it->Edit([&](::tree::Node& n) { n.set_uuid(node->uuid()); });
  return {node, {}};
}

rt::Result<model::NodePtr> KitEndpoint::DoUpdateNodeUuid(const rt::Context&, const model::NodePtr& node) {
  Call call(this, "UpdateNodeUuid");
  if (!call.err().ok()) return rt::Unexpected(call.err());
  if (!node) return rt::Unexpected(rt::Errorf("{}: no node", opts_.uri));
  std::lock_guard<std::mutex> l(mu_);
  Item* it = FindLocked(Key(node->path()));
  if (!it) return rt::Unexpected(NotFound(node->path()));
  it->Edit([](::tree::Node& n) { n.set_uuid(rt::NewUUID()); });
  return std::make_shared<::tree::Node>(it->node());
}

rt::Result<model::NodePtr> KitEndpoint::DoLoadNodeByUuid(const rt::Context&, const std::string& uuid) {
  Call call(this, "LoadNodeByUuid");
  if (!call.err().ok()) return rt::Unexpected(call.err());
  std::lock_guard<std::mutex> l(mu_);
  // Scans in key order and stops at the first match, so when a uuid occurs twice the earlier key
  // is returned. The root can be found this way too.
  for (const auto& [k, item] : items_) {
    if (item.node().uuid() == uuid) return std::make_shared<::tree::Node>(item.node());
  }
  return rt::Unexpected(NotFound("uuid " + uuid));
}

// ---- scripted watch -----------------------------------------------------------

rt::Result<std::shared_ptr<model::WatchObject>> KitEndpoint::Watch(const std::string&) {
  Call call(this, "Watch");
  if (!call.err().ok()) return rt::Unexpected(call.err());
  auto wo = std::make_shared<model::WatchObject>();
  // Channels without a buffer make a push wait until the watcher takes the value, so a delivered
  // event has really been received. The path asked for is ignored: every watch gets every push.
  wo->EventInfoChan = rt::Chan<model::EventInfo>(0);
  wo->ErrorChan = rt::Chan<rt::Error>(0);
  wo->DoneChan = rt::Chan<bool>(0);
  wo->ConnectionInfo = rt::Chan<model::WatchConnectionInfo>(0);
  {
    std::lock_guard<std::mutex> l(mu_);
    watches_.push_back({wo});
    // Wakes WaitForWatch, which tests use to be sure a watch is registered before they push to it.
    cv_.notify_all();
  }
  // A weak pointer, so that an open watch does not keep the endpoint alive.
  std::weak_ptr<KitEndpoint> weak = weak_from_this();
  rt::Go([wo, weak] {
    // Waits here until the watch is ended, then closes the other channels and takes the watch off
    // the list. If the endpoint is already gone there is no list to clean.
    wo->DoneChan.Recv();
    // Closing wakes a push that is waiting on this watch.
    wo->EventInfoChan.Close();
    wo->ErrorChan.Close();
    wo->ConnectionInfo.Close();
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> l(self->mu_);
      std::erase_if(self->watches_, [&](const WatchReg& r) { return r.wo == wo; });
      self->cv_.notify_all();
    }
  });
  return wo;
}

template <class T>
int KitEndpoint::Push(rt::Chan<T> model::WatchObject::*member, const T& value) {
  std::vector<std::shared_ptr<model::WatchObject>> targets;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The targets are copied because Send can block. Holding mu_ over it would stop the clean-up
    // of a closing watch and all other operations.
    for (const auto& r : watches_) targets.push_back(r.wo);
  }
  int delivered = 0;
  for (const auto& wo : targets) {
    // Send returns false on a channel that was closed meanwhile, so the result counts only the
    // watches that took the value.
    if (((*wo).*member).Send(value)) ++delivered;
  }
  return delivered;
}

int KitEndpoint::PushEvent(model::EventInfo ev) {
  // Fills in only what the test left out, so an event can pose as coming from another source or
  // time.
  if (!ev.Source) ev.Source = shared_from_this();
  if (ev.Time.empty()) ev.Time = model::UTCMillisTime(rt::Now());
  return Push(&model::WatchObject::EventInfoChan, ev);
}

int KitEndpoint::PushError(rt::Error err) { return Push(&model::WatchObject::ErrorChan, err); }

int KitEndpoint::PushConnection(model::WatchConnectionInfo state) { return Push(&model::WatchObject::ConnectionInfo, state); }

bool KitEndpoint::WaitForWatch(size_t n, rt::Duration max) const {
  std::unique_lock<std::mutex> l(mu_);
  // True as soon as at least n watches are open, false if the time runs out first.
  return cv_.wait_for(l, max, [&] { return watches_.size() >= n; });
}

size_t KitEndpoint::Watches() const {
  std::lock_guard<std::mutex> l(mu_);
  return watches_.size();
}

model::EventInfo KitEndpoint::MakeEvent(const std::string& type, const std::string& path) const {
  model::EventInfo ev;
  ev.Type = type;
  ev.Path = Trimmed(path);
  ev.Time = model::UTCMillisTime(rt::Now());
  // Takes the path, type, size and etag from the tree if the entry exists. For one already deleted
  // only the trimmed path stays, and Folder and Size keep their defaults. Node locks mu_, so this
  // must not be called with it held.
  if (auto n = Node(path)) {
    ev.Path = n->path();
    ev.Folder = n->type() != ::tree::LEAF;
    ev.Size = n->size();
    ev.Etag = n->etag();
  }
  return ev;
}

model::EventInfo KitEndpoint::MoveEvent(const std::string& from, const std::string& to) const {
  model::EventInfo ev = MakeEvent(model::EventSureMove, to);
  // Describes a move that has already happened, so the entry is looked up at its new path. The
  // source is a copy of the target with the old path and thus has the same uuid and etag. An
  // absent target gives two nodes with nothing but a path.
  auto target = Node(to);
  if (!target) {
    target = std::make_shared<::tree::Node>();
    target->set_path(Trimmed(to));
  }
  auto source = std::make_shared<::tree::Node>(*target);
  source->set_path(Trimmed(from));
  ev.MoveSource = source;
  ev.MoveTarget = target;
  return ev;
}

// ---- test helpers --------------------------------------------------------------

rt::Error KitEndpoint::PutFile(const std::string& path, std::string content, const FileOpts& o) {
  // Goes past the Call counters and rules, so a test can set up the tree without using up a fault
  // meant for the code under test.
  std::lock_guard<std::mutex> l(mu_);
  return CommitFileLocked(path, std::move(content), o);
}

rt::Error KitEndpoint::Mkdir(const std::string& path, const std::string& uuid) {
  std::lock_guard<std::mutex> l(mu_);
  const std::string key = Key(path);
  if (Item* it = FindLocked(key)) {
    if (it->node().type() == ::tree::LEAF) return rt::Errorf("{}: {} is a file", opts_.uri, path);
    // An existing folder takes the given uuid; without one it stays unchanged.
    if (!uuid.empty()) it->Edit([&](::tree::Node& n) { n.set_uuid(uuid); });
    return {};
  }
  const std::string trimmed = Trimmed(path);
  TULVO_RETURN_IF_ERROR(EnsureParentsLocked(trimmed, true));
  MakeFolderLocked(key, DisplayLocked(trimmed), uuid);
  return {};
}

bool KitEndpoint::Remove(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  const std::string key = Key(path);
  // False for the root, which cannot be removed, and for an absent path.
  if (key.empty() || !FindLocked(key)) return false;
  EraseLocked(key);
  return true;
}

std::optional<std::string> KitEndpoint::GetFile(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  const Item* it = FindLocked(Key(path));
  if (!it || it->node().type() != ::tree::LEAF) return std::nullopt;
  return it->content;
}

bool KitEndpoint::Exists(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  return FindLocked(Key(path)) != nullptr;
}

model::NodePtr KitEndpoint::Node(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  const Item* it = FindLocked(Key(path));
  return it ? std::make_shared<::tree::Node>(it->node()) : nullptr;
}

Listing KitEndpoint::List() const {
  std::lock_guard<std::mutex> l(mu_);
  Listing out;
  for (const auto& [k, item] : items_) {
    if (k.empty()) continue;
    const auto& n = item.node();
    // Keyed by the shown path, not the lookup key, so differences in case show up in Diff. Any
    // type other than a file is listed as a folder, and a folder's etag is left empty.
    out[n.path()] = Entry{n.type() == ::tree::LEAF ? ::tree::LEAF : ::tree::COLLECTION, n.size(),
                          n.type() == ::tree::LEAF ? n.etag() : std::string(), n.uuid()};
  }
  return out;
}

std::string KitEndpoint::Dump() const { return opts_.uri + "\n" + Format(List()); }

}  // namespace tulvo::kit
