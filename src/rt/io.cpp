/*
 * Implements an in-memory pipe and the stream helpers and wrappers built on Read and Write. In the
 * pipe, both ends share one PipeState: Write publishes a span of the caller's memory, Read copies
 * out of it and reports the count, and one condition variable wakes both sides. The helpers loop
 * over Read, use the bytes of a result before looking at its error, and treat ErrEOF() as the
 * normal end. The wrappers forward to raw pointers, whichever way the wrapped object is owned.
 */
#include "rt/io.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace tulvo::rt {

const Error& ErrShortWrite() {
  static const Error e = Error::New("short write");
  return e;
}

const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}

namespace {
const Error& ErrInvalidWrite() {
  static const Error e = Error::New("invalid write result");
  return e;
}
}  // namespace

// ---- Pipe -----------------------------------------------------------------

namespace detail {

// A writer offers its buffer and waits until a reader took some of it; a
// reader copies from the offered buffer directly. The first close of either
// end ends the pipe; each side's first close error is kept.
struct PipeState {
  std::mutex writeMu;  // serialises Writes; taken before mu
  std::mutex mu;
  std::condition_variable cv;
  std::span<const char> offer;
  bool offered = false;
  size_t taken = 0;
  bool done = false;
  Error rerr;  // why the read end closed
  Error werr;  // why the write end closed

  // Under mu.
  Error ReadCloseError() const { return (rerr.ok() && !werr.ok()) ? werr : ErrClosedPipe(); }
  // Each side sees the other's error only while its own slot is unset. A side that closed its own
  // end gets ErrClosedPipe(), even if the other end closed with an error.
  Error WriteCloseError() const { return (werr.ok() && !rerr.ok()) ? rerr : ErrClosedPipe(); }

  // slot is rerr or werr, and an ok slot means that end has not closed yet, so callers must pass a
  // real error. done is never reset, and everyone is woken because readers and writers wait on the
  // same cv.
  void Close(Error& slot, Error err) {
    std::lock_guard lock(mu);
    if (slot.ok()) slot = std::move(err);
    done = true;
    cv.notify_all();
  }
};

}  // namespace detail

PipeEnds Pipe() {
  auto s = std::make_shared<detail::PipeState>();
  return {std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

PipeReader::~PipeReader() { (void)CloseWithError({}); }  // closing a pipe end cannot fail

IOResult PipeReader::Read(std::span<char> p) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->offered || s_->done; });
  // done is tested before the offer, so bytes still on offer when the pipe closes are not
  // delivered.
  if (s_->done) return {0, s_->ReadCloseError()};
  const size_t n = std::min(p.size(), s_->offer.size());
  // An empty span may have a null pointer, which memcpy does not allow even for zero bytes.
  if (n > 0) std::memcpy(p.data(), s_->offer.data(), n);
  // An empty p takes the offer with a count of 0, and a writer with bytes left then offers them
  // again.
  s_->taken = n;
  s_->offered = false;
  s_->cv.notify_all();
  return {n, {}};
}

Error PipeReader::Close() { return CloseWithError({}); }

Error PipeReader::CloseWithError(Error err) {
  s_->Close(s_->rerr, !err.ok() ? std::move(err) : ErrClosedPipe());
  return {};
}

// After an explicit close the slot is already set, so this leaves the ErrEOF() or custom error in
// place.
PipeWriter::~PipeWriter() { s_->Close(s_->werr, ErrClosedPipe()); }

IOResult PipeWriter::Write(std::span<const char> p) {
  {
    // Lets a write on a closed pipe fail without queuing for writeMu. The lock is dropped again
    // because writeMu has to be taken before mu.
    std::lock_guard lock(s_->mu);
    if (s_->done) return {0, s_->WriteCloseError()};
  }
  std::lock_guard writeLock(s_->writeMu);
  std::unique_lock lock(s_->mu);
  size_t n = 0;
  // An empty write is still offered once, as a zero-length hand-over.
  for (bool once = true; once || !p.empty(); once = false) {
    // A reader may take part of p and close before this thread wakes. Its bytes are counted below
    // first, and the close is noticed here on the next round.
    if (s_->done) return {n, s_->WriteCloseError()};
    s_->offer = p;
    s_->offered = true;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->offered || s_->done; });
    if (s_->offered) {  // closed before a reader took it
      // Withdraw the span, since the memory belongs to the caller and may be gone once Write
      // returns.
      s_->offered = false;
      s_->offer = {};
      return {n, s_->WriteCloseError()};
    }
    // Writing 11 bytes to readers asking for 4 at a time adds 4, 4 and 3.
    n += s_->taken;
    p = p.subspan(s_->taken);
  }
  s_->offer = {};
  return {n, {}};
}

Error PipeWriter::Close() { return CloseWithError({}); }

Error PipeWriter::CloseWithError(Error err) {
  s_->Close(s_->werr, !err.ok() ? std::move(err) : ErrEOF());
  return {};
}

// ---- Helpers --------------------------------------------------------------

CopyResult Copy(Writer& dst, Reader& src) {
  constexpr size_t kBufferSize = 32 * 1024;
  auto buf = std::make_unique<char[]>(kBufferSize);
  CopyResult out;
  for (;;) {
    const IOResult r = src.Read(std::span<char>(buf.get(), kBufferSize));
    if (r.n > 0) {
      IOResult w = dst.Write(std::span<const char>(buf.get(), r.n));
      if (w.n > r.n) {
        // A count above what was handed over cannot be true, so none of it goes into written.
        w.n = 0;
        if (w.err.ok()) w.err = ErrInvalidWrite();
      }
      out.written += static_cast<int64_t>(w.n);
      if (!w.err.ok()) {
        out.err = w.err;
        break;
      }
      if (w.n != r.n) {
        out.err = ErrShortWrite();
        break;
      }
    }
    // Checked after the write, so bytes that arrive together with an error or the end still reach
    // dst.
    if (!r.err.ok()) {
      if (r.err != ErrEOF()) out.err = r.err;
      break;
    }
  }
  return out;
}

CopyResult CopyN(Writer& dst, Reader& src, int64_t n) {
  LimitedReader limited(src, n);
  CopyResult out = Copy(dst, limited);
  // With all n bytes copied, an error that came along with the last of them is dropped.
  if (out.written == n) return {n, {}};
  if (out.written < n && out.err.ok()) out.err = ErrEOF();
  return out;
}

ReadAllResult ReadAll(Reader& r) {
  ReadAllResult out;
  size_t len = 0;
  out.data.resize(512);
  for (;;) {
    // Growing before the read means the reader never gets an empty span, which could return 0
    // bytes without an error forever.
    if (len == out.data.size()) out.data.resize(out.data.size() * 2);
    const IOResult res = r.Read(std::span<char>(out.data.data() + len, out.data.size() - len));
    len += res.n;
    if (!res.err.ok()) {
      if (res.err != ErrEOF()) out.err = res.err;
      break;
    }
  }
  out.data.resize(len);
  return out;
}

IOResult ReadAtLeast(Reader& r, std::span<char> p, size_t min) {
  if (p.size() < min) return {0, ErrShortBuffer()};
  IOResult out;
  while (out.n < min && out.err.ok()) {
    const IOResult res = r.Read(p.subspan(out.n));
    out.n += res.n;
    out.err = res.err;
  }
  // Reaching min hides any error that came with the last bytes. Below min, ErrEOF() stays only if
  // nothing was read, and other errors pass unchanged.
  if (out.n >= min) {
    out.err = {};
  } else if (out.n > 0 && out.err == ErrEOF()) {
    out.err = ErrUnexpectedEOF();
  }
  return out;
}

IOResult ReadFull(Reader& r, std::span<char> p) { return ReadAtLeast(r, p, p.size()); }

IOResult StringReader::Read(std::span<char> p) {
  // Seek may leave pos_ past the end, and this test also keeps the subtraction below from
  // wrapping.
  if (pos_ >= s_.size()) return {0, ErrEOF()};
  const size_t n = std::min(p.size(), s_.size() - pos_);
  std::memcpy(p.data(), s_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

IOResult StringReader::ReadAt(std::span<char> p, int64_t offset) {
  if (offset < 0) return {0, Error::New("StringReader.ReadAt: negative offset")};
  const auto off = static_cast<uint64_t>(offset);
  if (off >= s_.size()) return {0, ErrEOF()};
  const size_t n = std::min<size_t>(p.size(), s_.size() - off);
  std::memcpy(p.data(), s_.data() + off, n);
  return {n, n < p.size() ? ErrEOF() : Error{}};
}

Result<int64_t> StringReader::Seek(int64_t offset, Whence whence) {
  int64_t base;
  switch (whence) {
    case SeekStart: base = 0; break;
    case SeekCurrent: base = static_cast<int64_t>(pos_); break;
    case SeekEnd: base = static_cast<int64_t>(s_.size()); break;
    default: return Unexpected(Error::New("StringReader.Seek: invalid whence"));
  }
  const int64_t abs = base + offset;
  if (abs < 0) return Unexpected(Error::New("StringReader.Seek: negative position"));
  // Only reached for a valid target, so a failed Seek leaves the position alone. A target past the
  // end is accepted.
  pos_ = static_cast<size_t>(abs);
  return abs;
}

IOResult LimitedReader::Read(std::span<char> p) {
  if (n_ <= 0) return {0, ErrEOF()};
  // n_ is positive here, so the unsigned cast keeps its value.
  if (static_cast<uint64_t>(p.size()) > static_cast<uint64_t>(n_)) p = p.first(static_cast<size_t>(n_));
  IOResult r = r_->Read(p);
  n_ -= static_cast<int64_t>(r.n);
  return r;
}

MultiWriter::MultiWriter(std::vector<std::shared_ptr<Writer>> writers) : owned_(std::move(writers)) {
  for (const auto& w : owned_) writers_.push_back(w.get());
}

IOResult MultiWriter::Write(std::span<const char> p) {
  for (Writer* w : writers_) {
    IOResult r = w->Write(p);
    // Writers earlier in the list have already received p by now, and n is the count of the one
    // that failed.
    if (!r.err.ok()) return r;
    if (r.n != p.size()) return {r.n, ErrShortWrite()};
  }
  return {p.size(), {}};
}

IOResult TeeReader::Read(std::span<char> p) {
  IOResult r = r_->Read(p);
  if (r.n > 0) {
    IOResult w = w_->Write(std::span<const char>(p.data(), r.n));
    // n is what the writer took, not what was read, though r_ has already moved past all r.n
    // bytes.
    if (!w.err.ok()) return {w.n, w.err};
  }
  return r;
}

}  // namespace tulvo::rt
