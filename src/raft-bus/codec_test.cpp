#include "raft-bus/codec.h"

#include <gtest/gtest.h>

namespace tulvo::raftbus {
namespace {

// Two encodings are equal when the messages are (the codec writes every field).
std::string Reencode(std::string_view frame) {
  DecodedMessage d;
  rt::Error e = DecodeMessage(frame, d);
  EXPECT_TRUE(e.ok()) << e.String();
  std::string again = !e.ok()                            ? ""
                      : d.msg.type == kRemovedMessage ? EncodeRemoved(d.msg.server_id, d.address, d.removedAt)
                                                      : EncodeMessage(d.msg, d.msg.server_id, d.address);
  d.Release();
  return again;
}

std::vector<std::pair<std::string, std::string>> Frames() {
  std::vector<std::pair<std::string, std::string>> out;
  raft_message m{};
  m.type = RAFT_IO_REQUEST_VOTE;
  m.request_vote = {7, 3, 120, 6, true, false};
  out.emplace_back("request vote", EncodeMessage(m, 3, "svc-node3"));

  m = {};
  m.type = RAFT_IO_REQUEST_VOTE_RESULT;
  m.request_vote_result = {7, true, raft_tribool_false};
  out.emplace_back("vote result", EncodeMessage(m, 1, "svc-node1"));

  m = {};
  char d1[] = "first", d2[] = "second entry";
  raft_entry entries[] = {{5, RAFT_COMMAND, {d1, 5}, nullptr}, {6, RAFT_BARRIER, {nullptr, 0}, nullptr},
                          {6, RAFT_CHANGE, {d2, 12}, nullptr}};
  m.type = RAFT_IO_APPEND_ENTRIES;
  m.append_entries = {6, 41, 5, 40, entries, 3};
  out.emplace_back("append entries", EncodeMessage(m, 1, "svc-node1"));

  m.append_entries = {6, 44, 6, 44, nullptr, 0};
  out.emplace_back("heartbeat", EncodeMessage(m, 1, "svc-node1"));

  m = {};
  m.type = RAFT_IO_APPEND_ENTRIES_RESULT;
  m.append_entries_result = {6, 0, 44};
  out.emplace_back("append result", EncodeMessage(m, 2, "svc-node2"));

  m = {};
  m.type = RAFT_IO_INSTALL_SNAPSHOT;
  raft_configuration_init(&m.install_snapshot.conf);
  raft_configuration_add(&m.install_snapshot.conf, 1, "svc-node1", RAFT_VOTER);
  raft_configuration_add(&m.install_snapshot.conf, 2, "svc-node2", RAFT_STANDBY);
  char snap[] = "state";
  m.install_snapshot.term = 6;
  m.install_snapshot.last_index = 8192;
  m.install_snapshot.last_term = 5;
  m.install_snapshot.conf_index = 8000;
  m.install_snapshot.data = {snap, 5};
  out.emplace_back("install snapshot", EncodeMessage(m, 1, "svc-node1"));
  raft_configuration_close(&m.install_snapshot.conf);

  m = {};
  m.type = RAFT_IO_TIMEOUT_NOW;
  m.timeout_now = {9, 50, 8};
  out.emplace_back("timeout now", EncodeMessage(m, 1, "svc-node1"));

  out.emplace_back("removed", EncodeRemoved(1, "svc-node1", 8000));
  return out;
}

TEST(CodecTest, EveryMessageComesBackAsItWasSent) {
  for (const auto& [name, frame] : Frames()) EXPECT_EQ(Reencode(frame), frame) << name;

  // The fields, not only the bytes: an append's entries share one batch.
  std::string frame = Frames()[2].second;
  DecodedMessage d;
  ASSERT_TRUE(DecodeMessage(frame, d).ok());
  EXPECT_EQ(d.msg.type, RAFT_IO_APPEND_ENTRIES);
  EXPECT_EQ(d.msg.server_id, 1u);
  EXPECT_STREQ(d.msg.server_address, "svc-node1");
  const auto& a = d.msg.append_entries;
  EXPECT_EQ(a.term, 6u);
  EXPECT_EQ(a.prev_log_index, 41u);
  EXPECT_EQ(a.leader_commit, 40u);
  ASSERT_EQ(a.n_entries, 3u);
  EXPECT_EQ(std::string(static_cast<char*>(a.entries[2].buf.base), a.entries[2].buf.len), "second entry");
  EXPECT_EQ(a.entries[1].type, RAFT_BARRIER);
  EXPECT_EQ(a.entries[1].buf.len, 0u);
  EXPECT_EQ(a.entries[0].batch, a.entries[2].batch);
  EXPECT_NE(a.entries[0].batch, nullptr);
  d.Release();

  ASSERT_TRUE(DecodeMessage(Frames().back().second, d).ok());
  EXPECT_EQ(d.msg.type, kRemovedMessage);
  EXPECT_EQ(d.msg.server_id, 1u);
  EXPECT_EQ(d.address, "svc-node1");
  EXPECT_EQ(d.removedAt, 8000u);
}

TEST(CodecTest, AFrameThatIsNotWholeIsRefused) {
  for (const auto& [name, frame] : Frames()) {
    for (size_t n = 0; n < frame.size(); ++n) {
      DecodedMessage d;
      EXPECT_FALSE(DecodeMessage(std::string_view(frame).substr(0, n), d).ok()) << name << " cut at " << n;
    }
    DecodedMessage d;
    EXPECT_FALSE(DecodeMessage(frame + "x", d).ok()) << name << " with a byte more";
  }
  std::string frame = Frames()[0].second;
  frame[1] = 99;  // no such type
  DecodedMessage d;
  EXPECT_EQ(DecodeMessage(frame, d).Message(), "raft-bus: unknown message type 99");
  frame[0] = 2;
  EXPECT_EQ(DecodeMessage(frame, d).Message(), "raft-bus: unknown message format");
}

}  // namespace
}  // namespace tulvo::raftbus
