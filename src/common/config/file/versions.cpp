/*
 * Keeps the history of configuration documents in a bolt database, one JSON text per version in a
 * single bucket. Each Put, List or Retrieve goes through WithStore, which opens the file, runs one
 * transaction and closes it again, so the file lock is held only briefly and other processes can
 * use the store in between. Version::ToJSON and Version::FromJSON convert between the struct and
 * the stored text.
 */
#include "common/config/file/versions.h"

#include <sys/stat.h>

#include "common/boltdb/boltdb.h"
#include "common/proto/plainjson/gojson.h"

namespace tulvo::config::file {

namespace {

constexpr const char* kBucket = "versions";
// Limits how long opening waits while another process holds the file lock.
constexpr auto kLockWait = std::chrono::seconds(2);

// Encodes the id as 8 bytes, highest first, so that the database's byte order equals numeric
// order, which List depends on. For 258 the last two bytes are 1 and 2, the others 0.
std::string Key(uint64_t id) {
  std::string k(8, '\0');
  for (int i = 7; i >= 0; --i, id >>= 8) k[static_cast<size_t>(i)] = static_cast<char>(id & 0xff);
  return k;
}

// Opens the file for one operation, with the bucket made.
rt::Result<std::unique_ptr<boltdb::DB>> OpenStore(const std::string& path) {
  boltdb::Options o;
  o.timeout = kLockWait;
  // 8 shifted left by 20 is 8388608 bytes, or 8 MiB.
  o.initialMapSize = size_t{8} << 20;
  auto db = boltdb::Open(path, 0600, o);
  if (!db.has_value()) return std::unexpected(rt::Wrapf(db.error(), "open versions store {}", path));
  // A store made by an older program may be readable by others.
  (void)::chmod(path.c_str(), 0600);  // best effort: the data is readable by its owner either way
  // Run on every open, so the operations below can use the bucket without a null check, even on a
  // new file.
  rt::Error e = (*db)->Update([](boltdb::Tx& tx) -> rt::Error {
    TULVO_ASSIGN_OR_RETURN(auto* b, tx.CreateBucketIfNotExists(kBucket));
    (void)b;  // made or already there
    return {};
  });
  if (!e.ok()) {
    (void)(*db)->Close();  // the bucket's error is the one to report
    return std::unexpected(e);
  }
  return std::move(*db);
}

template <class F>
rt::Error WithStore(const std::string& path, F&& f) {
  TULVO_ASSIGN_OR_RETURN(auto db, OpenStore(path));
  rt::Error e = f(*db);
  // Closes even when f failed; f's error then takes precedence over one from closing.
  rt::Error c = db->Close();
  return e.ok() ? c : e;
}

}  // namespace

std::string Version::ToJSON() const {
  // The ordered type keeps the fields in the order they are added here; the default json type
  // would sort them by name.
  nlohmann::ordered_json j;
  j["Id"] = Id;
  j["Date"] = rt::FormatRFC3339Nano(Date, true);
  j["User"] = User;
  j["Log"] = Log;
  j["Data"] = nlohmann::ordered_json(Data);
  auto text = plainjson::GoMarshal(j);
  return text.has_value() ? *text : std::string();
}

// A field that is absent keeps its default. A null is accepted for "User" and "Log" only; for "Id"
// and "Date" it is an error.
rt::Result<Version> Version::FromJSON(std::string_view text) {
  // With exceptions turned off, a bad text gives a discarded value, which is tested next.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return std::unexpected(rt::Error::New(text.empty() ? "unexpected end of JSON input" : "invalid version JSON"));
  }
  if (!j.is_object()) return std::unexpected(rt::Error::New("version is not a JSON object"));
  Version v;
  if (auto it = j.find("Id"); it != j.end()) {
    // Accepts 5 but rejects -1, 1.5 and "5".
    if (!it->is_number_unsigned()) return std::unexpected(rt::Error::New("version Id is not an unsigned number"));
    v.Id = it->get<uint64_t>();
  }
  if (auto it = j.find("Date"); it != j.end()) {
    auto t = it->is_string() ? rt::ParseRFC3339(it->get<std::string>()) : std::nullopt;
    if (!t) return std::unexpected(rt::Error::New("version Date is not an RFC 3339 time"));
    v.Date = *t;
  }
  for (auto [key, field] : {std::pair{"User", &v.User}, std::pair{"Log", &v.Log}}) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return std::unexpected(rt::Error::New(std::string("version ") + key + " is not a text"));
      *field = it->get<std::string>();
    }
  }
  if (auto it = j.find("Data"); it != j.end()) v.Data = *it;
  return v;
}

rt::Error BoltStore::Put(Version& version) {
  return WithStore(FileName, [&](boltdb::DB& db) {
    // Works on a copy, so the caller's Id changes only once the transaction has succeeded.
    Version stored = version;
    rt::Error e = db.Update([&](boltdb::Tx& tx) -> rt::Error {
      boltdb::Bucket* b = tx.Bucket(kBucket);
      // The id is drawn in the same transaction that stores the entry under it, so two writers
      // can't get the same one.
      TULVO_ASSIGN_OR_RETURN(stored.Id, b->NextSequence());
      return b->Put(Key(stored.Id), stored.ToJSON());
    });
    if (e.ok()) version.Id = stored.Id;
    return e;
  });
}

rt::Result<std::vector<Version>> BoltStore::List(uint64_t offset, uint64_t limit) {
  std::vector<Version> out;
  rt::Error e = WithStore(FileName, [&](boltdb::DB& db) {
    return db.View([&](boltdb::Tx& tx) -> rt::Error {
      boltdb::Cursor c = tx.Bucket(kBucket)->Cursor();
      uint64_t count = 0;
      // Walks from newer to older, starting at the offset id itself, or at the newest entry when
      // offset is 0. With ids 1 to 5 and a limit of 2, offset 0 gives 5 and 4, and offset 3 gives
      // 3 and 2.
      for (auto item = offset != 0 ? c.Seek(Key(offset)) : c.Last(); item; item = c.Prev()) {
        // An entry that can't be decoded is left out but still counts towards the limit, so a page
        // may be shorter than asked.
        if (auto v = Version::FromJSON(item->value); v.has_value()) out.push_back(std::move(*v));
        if (++count >= limit) break;
      }
      return {};
    });
  });
  if (!e.ok()) return std::unexpected(e);
  return out;
}

rt::Result<Version> BoltStore::Retrieve(uint64_t id) {
  rt::Result<Version> out = std::unexpected(rt::Error::New("unexpected end of JSON input"));
  rt::Error e = WithStore(FileName, [&](boltdb::DB& db) {
    return db.View([&](boltdb::Tx& tx) -> rt::Error {
      // An unknown id is read as an empty text, which FromJSON turns into "unexpected end of JSON
      // input". That error travels in out, apart from e, which reports trouble with the database
      // itself.
      out = Version::FromJSON(tx.Bucket(kBucket)->Get(Key(id)).value_or(""));
      return {};
    });
  });
  if (!e.ok()) return std::unexpected(e);
  return out;
}

}  // namespace tulvo::config::file
