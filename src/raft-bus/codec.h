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

// The frame of m, naming the sender by id and address.
std::string EncodeMessage(const raft_message& m, raft_id from, std::string_view fromAddress);

// A decoded message. Its memory is allocated the way the library takes it
// over when it receives a message (raft_malloc; the entries' data in one
// batch that every entry names); Release frees what was not handed over.
struct DecodedMessage {
  raft_message msg{};
  std::string address;  // msg.server_address points here

  DecodedMessage() = default;
  DecodedMessage(const DecodedMessage&) = delete;
  DecodedMessage& operator=(const DecodedMessage&) = delete;
  // Frees the entries, the batch, the snapshot's configuration and data.
  void Release();
};

rt::Error DecodeMessage(std::string_view frame, DecodedMessage& out);

}  // namespace tulvo::raftbus
