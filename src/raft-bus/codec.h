// The consensus library's messages as the frames the transport carries.
//
// Little-endian fixed-width integers: a format version, the type, the
// sender's id and address, then the fields of the type (entries with their
// term, type and data; a snapshot with its configuration and data). A frame
// that does not decode whole is refused, never read past its end.
#pragma once

// The library's header declares no C linkage of its own.
extern "C" {
#include <raft.h>
}

#include <string>
#include <string_view>

#include "rt/error.h"

namespace tulvo::raftbus {

// A message of our own beside the library's: the sender, a member of the
// group, committed a configuration (at the index the message carries) that
// lacks the receiver. The library never tells a server it was removed, since
// the leader stops writing to it as soon as the removal is appended.
inline constexpr unsigned short kRemovedMessage = 0x100;
std::string EncodeRemoved(raft_id from, std::string_view fromAddress, uint64_t configurationIndex);

// The frame of m, naming the sender by id and address.
std::string EncodeMessage(const raft_message& m, raft_id from, std::string_view fromAddress);

// A decoded message. Its memory is allocated the way the library takes it
// over when it receives a message (raft_malloc; the entries' data in one
// batch that every entry names); Release frees what was not handed over.
struct DecodedMessage {
  raft_message msg{};
  std::string address;  // msg.server_address points here
  uint64_t removedAt = 0;  // of a kRemovedMessage (msg.type)

  DecodedMessage() = default;
  DecodedMessage(const DecodedMessage&) = delete;
  DecodedMessage& operator=(const DecodedMessage&) = delete;
  // Frees the entries, the batch, the snapshot's configuration and data.
  void Release();
};

rt::Error DecodeMessage(std::string_view frame, DecodedMessage& out);

}  // namespace tulvo::raftbus
