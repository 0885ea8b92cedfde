#include "raft-bus/codec.h"

#include <cstring>

#include <fmt/format.h>

namespace tulvo::raftbus {
namespace {

constexpr uint8_t kVersion = 1;

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Int(v, 2); }
  void U32(uint32_t v) { Int(v, 4); }
  void U64(uint64_t v) { Int(v, 8); }
  template <typename... T>
  void U64s(T... v) {
    (U64(v), ...);
  }
  void Bytes(const void* p, size_t n) {
    U64(n);
    out_.append(static_cast<const char*>(p), n);
  }
  void Text(std::string_view s) { Bytes(s.data(), s.size()); }
  std::string Take() { return std::move(out_); }

 private:
  void Int(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U8(uint8_t& v) { return Int(v, 1); }
  bool U16(unsigned short& v) { return Int(v, 2); }
  bool U32(uint32_t& v) { return Int(v, 4); }
  bool U64(uint64_t& v) { return Int(v, 8); }
  bool U64(unsigned long long& v) { return Int(v, 8); }
  bool Bool(bool& v) {
    uint8_t b = 0;
    if (!U8(b) || b > 1) return false;
    v = b == 1;
    return true;
  }
  // A length-prefixed run of bytes, inside the frame.
  bool Bytes(std::string_view& v) {
    uint64_t n = 0;
    if (!U64(n) || n > in_.size()) return false;
    v = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  bool Done() const { return in_.empty(); }

 private:
  template <typename T>
  bool Int(T& v, int n) {
    if (in_.size() < static_cast<size_t>(n)) return false;
    uint64_t x = 0;
    for (int i = 0; i < n; ++i) x |= uint64_t{static_cast<unsigned char>(in_[i])} << (8 * i);
    in_.remove_prefix(n);
    v = static_cast<T>(x);
    return true;
  }
  std::string_view in_;
};

void* Copy(std::string_view s) {
  if (s.empty()) return nullptr;
  void* p = raft_malloc(s.size());
  if (p) std::memcpy(p, s.data(), s.size());
  return p;
}

}  // namespace

std::string EncodeMessage(const raft_message& m, raft_id from, std::string_view fromAddress) {
  Writer w;
  w.U8(kVersion);
  w.U16(m.type);
  w.U64(from);
  w.Text(fromAddress);
  switch (m.type) {
    case RAFT_IO_APPEND_ENTRIES: {
      const auto& a = m.append_entries;
      w.U64s(a.term, a.prev_log_index, a.prev_log_term, a.leader_commit);
      w.U32(a.n_entries);
      for (unsigned i = 0; i < a.n_entries; ++i) {
        w.U64(a.entries[i].term);
        w.U16(a.entries[i].type);
        w.Bytes(a.entries[i].buf.base, a.entries[i].buf.len);
      }
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT:
      w.U64s(m.append_entries_result.term, m.append_entries_result.rejected, m.append_entries_result.last_log_index);
      break;
    case RAFT_IO_REQUEST_VOTE:
      w.U64s(m.request_vote.term, m.request_vote.candidate_id, m.request_vote.last_log_index,
             m.request_vote.last_log_term);
      w.U8(m.request_vote.disrupt_leader);
      w.U8(m.request_vote.pre_vote);
      break;
    case RAFT_IO_REQUEST_VOTE_RESULT:
      w.U64(m.request_vote_result.term);
      w.U8(m.request_vote_result.vote_granted);
      w.U8(static_cast<uint8_t>(m.request_vote_result.pre_vote));
      break;
    case RAFT_IO_INSTALL_SNAPSHOT: {
      const auto& s = m.install_snapshot;
      w.U64s(s.term, s.last_index, s.last_term);
      w.U32(s.conf.n);
      for (unsigned i = 0; i < s.conf.n; ++i) {
        w.U64(s.conf.servers[i].id);
        w.U8(static_cast<uint8_t>(s.conf.servers[i].role));
        w.Text(s.conf.servers[i].address ? s.conf.servers[i].address : "");
      }
      w.U64(s.conf_index);
      w.Bytes(s.data.base, s.data.len);
      break;
    }
    case RAFT_IO_TIMEOUT_NOW:
      w.U64s(m.timeout_now.term, m.timeout_now.last_log_index, m.timeout_now.last_log_term);
      break;
    default:
      break;  // nothing of its own; the receiver refuses the type
  }
  return w.Take();
}

std::string EncodeRemoved(raft_id from, std::string_view fromAddress, uint64_t configurationIndex) {
  Writer w;
  w.U8(kVersion);
  w.U16(kRemovedMessage);
  w.U64(from);
  w.Text(fromAddress);
  w.U64(configurationIndex);
  return w.Take();
}

void DecodedMessage::Release() {
  if (msg.type == RAFT_IO_APPEND_ENTRIES) {
    auto& a = msg.append_entries;
    if (a.n_entries > 0 && a.entries) raft_free(a.entries[0].batch);
    raft_free(a.entries);
    a.entries = nullptr;
    a.n_entries = 0;
  } else if (msg.type == RAFT_IO_INSTALL_SNAPSHOT) {
    raft_configuration_close(&msg.install_snapshot.conf);
    raft_free(msg.install_snapshot.data.base);
    msg.install_snapshot.data = {};
  }
}

rt::Error DecodeMessage(std::string_view frame, DecodedMessage& out) {
  Reader r(frame);
  raft_message& m = out.msg;
  m = raft_message{};
  out.removedAt = 0;
  uint8_t version = 0;
  std::string_view addr;
  if (!r.U8(version) || version != kVersion) return rt::Error::New("raft-bus: unknown message format");
  if (!r.U16(m.type) || !r.U64(m.server_id) || !r.Bytes(addr)) return rt::Error::New("raft-bus: short message");
  out.address.assign(addr);
  m.server_address = out.address.c_str();
  bool ok = false;
  switch (m.type) {
    case RAFT_IO_APPEND_ENTRIES: {
      auto& a = m.append_entries;
      uint32_t n = 0;
      ok = r.U64(a.term) && r.U64(a.prev_log_index) && r.U64(a.prev_log_term) && r.U64(a.leader_commit) && r.U32(n);
      if (!ok) break;
      // Two passes: the sizes first (all inside the frame), then one batch.
      Reader sizes = r;
      size_t total = 0;
      for (uint32_t i = 0; ok && i < n; ++i) {
        uint64_t term = 0;
        unsigned short type = 0;
        std::string_view data;
        ok = sizes.U64(term) && sizes.U16(type) && sizes.Bytes(data);
        total += data.size();
      }
      if (!ok || !sizes.Done()) {
        ok = false;
        break;
      }
      if (n == 0) break;
      a.entries = static_cast<raft_entry*>(raft_malloc(n * sizeof(raft_entry)));
      char* batch = static_cast<char*>(raft_malloc(total > 0 ? total : 1));
      if (!a.entries || !batch) {
        raft_free(a.entries);
        raft_free(batch);
        a.entries = nullptr;
        return rt::Error::New("raft-bus: out of memory");
      }
      a.n_entries = n;
      for (uint32_t i = 0; i < n; ++i) {
        raft_entry& e = a.entries[i];
        std::string_view data;
        r.U64(e.term);
        r.U16(e.type);
        r.Bytes(data);
        std::memcpy(batch, data.data(), data.size());
        e.buf = raft_buffer{data.empty() ? nullptr : batch, data.size()};
        batch += data.size();
      }
      char* base = batch - total;
      for (uint32_t i = 0; i < n; ++i) a.entries[i].batch = base;
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT:
      ok = r.U64(m.append_entries_result.term) && r.U64(m.append_entries_result.rejected) &&
           r.U64(m.append_entries_result.last_log_index);
      break;
    case RAFT_IO_REQUEST_VOTE:
      ok = r.U64(m.request_vote.term) && r.U64(m.request_vote.candidate_id) && r.U64(m.request_vote.last_log_index) &&
           r.U64(m.request_vote.last_log_term) && r.Bool(m.request_vote.disrupt_leader) && r.Bool(m.request_vote.pre_vote);
      break;
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      uint8_t pre = 0;
      ok = r.U64(m.request_vote_result.term) && r.Bool(m.request_vote_result.vote_granted) && r.U8(pre) &&
           pre <= raft_tribool_false;
      m.request_vote_result.pre_vote = static_cast<raft_tribool>(pre);
      break;
    }
    case RAFT_IO_INSTALL_SNAPSHOT: {
      auto& s = m.install_snapshot;
      raft_configuration_init(&s.conf);
      uint32_t n = 0;
      ok = r.U64(s.term) && r.U64(s.last_index) && r.U64(s.last_term) && r.U32(n);
      for (uint32_t i = 0; ok && i < n; ++i) {
        uint64_t id = 0;
        uint8_t role = 0;
        std::string_view a;
        ok = r.U64(id) && r.U8(role) && r.Bytes(a);
        ok = ok && raft_configuration_add(&s.conf, id, std::string(a).c_str(), role) == 0;
      }
      std::string_view data;
      ok = ok && r.U64(s.conf_index) && r.Bytes(data);
      if (ok && !data.empty()) {
        s.data = raft_buffer{Copy(data), data.size()};
        ok = s.data.base != nullptr;
      }
      break;
    }
    case kRemovedMessage:
      ok = r.U64(out.removedAt);
      break;
    case RAFT_IO_TIMEOUT_NOW:
      ok = r.U64(m.timeout_now.term) && r.U64(m.timeout_now.last_log_index) && r.U64(m.timeout_now.last_log_term);
      break;
    default:
      out.Release();
      return rt::Error::New(fmt::format("raft-bus: unknown message type {}", m.type));
  }
  if (!ok || !r.Done()) {
    out.Release();
    return rt::Error::New("raft-bus: malformed message");
  }
  return {};
}

}  // namespace tulvo::raftbus
