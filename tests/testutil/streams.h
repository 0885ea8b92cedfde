// Reading a client's receiving stream to its end in tests.
#pragma once

#include "rt/error.h"

namespace tulvo::testutil {

// Hands each response of stream (a runtime::RecvStream) to `each` until Recv
// fails; returns that error (rt::ErrEOF() at a normal end).
template <class Stream, class F>
rt::Error Drain(Stream& stream, F each) {
  while (true) {
    auto r = stream.Recv();
    if (!r) return r.error();
    each(*r);
  }
}

}  // namespace tulvo::testutil
