// Byte streams: the Reader/Writer vocabulary shared by endpoints, the S3
// client and the views, with Go's io semantics. A Read returns the bytes it
// placed and, possibly together with them, an error; the end of the stream is
// ErrEOF() (compared by identity, never wrapped by a Reader).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/error.h"

namespace tulvo::rt {

struct IOResult {
  size_t n = 0;
  Error err;
};

// Interfaces use virtual inheritance so that a class implementing several of
// them (a ReadCloser that is also a WriteCloser) has a single Close.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to p.size() bytes. Returns n > 0 without error, or an error
  // (with or without bytes); ErrEOF() at the end.
  virtual IOResult Read(std::span<char> p) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p or returns an error saying why not.
  virtual IOResult Write(std::span<const char> p) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// Reads at an absolute offset without moving any read position.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Like Read, but a short read always comes with an error.
  virtual IOResult ReadAt(std::span<char> p, int64_t offset) = 0;
};

enum Whence : int { SeekStart = 0, SeekCurrent = 1, SeekEnd = 2 };

class Seeker {
 public:
  virtual ~Seeker() = default;
  // The new offset from the start.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class WriteCloser : public virtual Writer, public virtual Closer {};
class ReadWriter : public virtual Reader, public virtual Writer {};
class ReadWriteCloser : public virtual ReadCloser, public virtual WriteCloser, public virtual ReadWriter {};
class ReadSeeker : public virtual Reader, public virtual Seeker {};
class ReadSeekCloser : public virtual ReadSeeker, public virtual ReadCloser {};

const Error& ErrShortWrite();   // "short write"
const Error& ErrShortBuffer();  // "short buffer"

inline IOResult WriteString(Writer& w, std::string_view s) { return w.Write(std::span<const char>(s.data(), s.size())); }

// ---- Pipe -----------------------------------------------------------------

namespace detail {
struct PipeState;
}

// The read half of a Pipe. Destroying it closes it.
class PipeReader final : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Blocks until a writer offers data or either end closes. After the writer
  // closed: ErrEOF(), or the error it passed to CloseWithError.
  IOResult Read(std::span<char> p) override;
  // Later reads fail with ErrClosedPipe(); writes with ErrClosedPipe().
  Error Close() override;
  // Later writes fail with err (ErrClosedPipe() when err is none).
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<detail::PipeState> s_;
};

// The write half of a Pipe. Destroying it without Close makes reads fail
// with ErrClosedPipe() rather than end cleanly: an abandoned stream must not
// look complete.
class PipeWriter final : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Blocks until readers consumed all of p or either end closes (then n says
  // how much they took). Concurrent writes are serialised, never interleaved.
  IOResult Write(std::span<const char> p) override;
  // Readers get ErrEOF() once they consumed what was written.
  Error Close() override;
  // Readers get err (ErrEOF() when err is none).
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<detail::PipeState> s_;
};

struct PipeEnds {
  std::shared_ptr<PipeReader> reader;
  std::shared_ptr<PipeWriter> writer;
};
// A synchronous in-memory pipe: no buffering, each Write is handed to Reads
// directly. Safe for concurrent use of both ends.
PipeEnds Pipe();

// ---- Helpers --------------------------------------------------------------

struct CopyResult {
  int64_t written = 0;
  Error err;
};
// Copies until src ends; reaching ErrEOF() is success, not an error.
CopyResult Copy(Writer& dst, Reader& src);
// Copies exactly n bytes; fewer because src ended gives ErrEOF().
CopyResult CopyN(Writer& dst, Reader& src, int64_t n);

struct ReadAllResult {
  std::string data;  // what was read, also when err is set
  Error err;         // none at a clean end
};
ReadAllResult ReadAll(Reader& r);

// Fills p completely: ErrEOF() when nothing was read, ErrUnexpectedEOF()
// when the stream ended part way.
IOResult ReadFull(Reader& r, std::span<char> p);
// At least min bytes into p; ErrShortBuffer() when p is smaller than min.
IOResult ReadAtLeast(Reader& r, std::span<char> p, size_t min);

// Reads a string it owns.
class StringReader final : public ReadSeeker, public ReaderAt {
 public:
  explicit StringReader(std::string s = {}) : s_(std::move(s)) {}
  IOResult Read(std::span<char> p) override;
  IOResult ReadAt(std::span<char> p, int64_t offset) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  // Unread bytes, and the whole size.
  size_t Len() const { return pos_ >= s_.size() ? 0 : s_.size() - pos_; }
  size_t Size() const { return s_.size(); }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Collects everything written into a string.
class BufferWriter final : public Writer {
 public:
  IOResult Write(std::span<const char> p) override {
    data_.append(p.data(), p.size());
    return {p.size(), {}};
  }
  const std::string& String() const { return data_; }
  std::string Take() { return std::exchange(data_, {}); }
  size_t Len() const { return data_.size(); }
  void Reset() { data_.clear(); }

 private:
  std::string data_;
};

// Readers and writers are wrapped either by reference (the wrapped object
// must outlive the wrapper) or by shared_ptr (the wrapper keeps it alive).

// Reads at most n bytes from r, then reports ErrEOF().
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, int64_t n) : r_(&r), n_(n) {}
  LimitedReader(std::shared_ptr<Reader> r, int64_t n) : owned_(std::move(r)), r_(owned_.get()), n_(n) {}
  IOResult Read(std::span<char> p) override;
  int64_t Remaining() const { return n_; }

 private:
  std::shared_ptr<Reader> owned_;
  Reader* r_;
  int64_t n_;
};
inline LimitedReader LimitReader(Reader& r, int64_t n) { return LimitedReader(r, n); }

// Every write goes to each writer in turn; the first failure (or short
// write, ErrShortWrite()) stops it.
class MultiWriter final : public Writer {
 public:
  MultiWriter(std::initializer_list<Writer*> writers) : writers_(writers) {}
  explicit MultiWriter(std::vector<Writer*> writers) : writers_(std::move(writers)) {}
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> writers);
  IOResult Write(std::span<const char> p) override;

 private:
  std::vector<std::shared_ptr<Writer>> owned_;
  std::vector<Writer*> writers_;
};

// Reads from r and writes what it read to w before returning it; a failed
// write is returned as the read's error.
class TeeReader final : public Reader {
 public:
  TeeReader(Reader& r, Writer& w) : r_(&r), w_(&w) {}
  TeeReader(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w)
      : ownedR_(std::move(r)), ownedW_(std::move(w)), r_(ownedR_.get()), w_(ownedW_.get()) {}
  IOResult Read(std::span<char> p) override;

 private:
  std::shared_ptr<Reader> ownedR_;
  std::shared_ptr<Writer> ownedW_;
  Reader* r_;
  Writer* w_;
};

// A ReadCloser whose Close does nothing.
class NopCloser final : public ReadCloser {
 public:
  explicit NopCloser(Reader& r) : r_(&r) {}
  explicit NopCloser(std::shared_ptr<Reader> r) : owned_(std::move(r)), r_(owned_.get()) {}
  IOResult Read(std::span<char> p) override { return r_->Read(p); }
  Error Close() override { return {}; }

 private:
  std::shared_ptr<Reader> owned_;
  Reader* r_;
};

}  // namespace tulvo::rt
