// The hand-over of the S3 client's streams: their task gives an item to the
// caller's queue unless the caller has signalled done (or the context ended).
#pragma once

#include "rt/chan.h"
#include "rt/context.h"
#include "rt/select.h"

namespace tulvo::s3client {

// Waits until the queue takes the item, done fires or ctx ends; false
// unless the queue took it. Done is looked at first, so that at most one
// item follows it.
template <class T>
bool handOver(const rt::Chan<T>& out, const rt::Chan<rt::Unit>& done, T item, const rt::Context& ctx = {}) {
  if (done.TryRecv() || !ctx.Err().ok()) return false;
  rt::Select s;
  s.Send(out, std::move(item));
  s.Recv(done);
  s.Done(ctx);
  return s.Wait() == 0;
}

}  // namespace tulvo::s3client
