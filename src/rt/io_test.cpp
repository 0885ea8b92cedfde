/*
 * Tests the pipe, the copy and read helpers and the wrappers against small in-memory streams.
 * ChunkReader and LimitedWriter produce the awkward results the interfaces allow, such as data
 * together with an error or a short write without one. The pipe tests run one side in a thread,
 * because a Write blocks until its bytes are taken, and join that thread before reading its plain
 * result variables.
 */
#include "rt/io.h"
#include "tests/testutil/status.h"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace tulvo::rt {
namespace {

// Does a single Read, so the result may be shorter than max, and expects it to succeed.
std::string ReadString(Reader& r, size_t max) {
  std::string buf(max, '\0');
  IOResult res = r.Read(buf);
  EXPECT_OK(res.err) << res.err.Message();
  buf.resize(res.n);
  return buf;
}

// Hands out its data in steps of `step` bytes; the last step comes together
// with `end` (ErrEOF() or another error), as readers may do.
class ChunkReader final : public Reader {
 public:
  ChunkReader(std::string data, size_t step, Error end = ErrEOF()) : data_(std::move(data)), step_(step), end_(end) {}
  IOResult Read(std::span<char> p) override {
    const size_t n = std::min({p.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, p.data());
    pos_ += n;
    // With empty data the very first Read returns 0 bytes and end_.
    return {n, pos_ == data_.size() ? end_ : Error{}};
  }

 private:
  std::string data_;
  size_t step_;
  Error end_;
  size_t pos_ = 0;
};

// Accepts at most `limit` bytes per write, and fails with `err` when set.
class LimitedWriter final : public Writer {
 public:
  explicit LimitedWriter(size_t limit, Error err = {}) : limit_(limit), err_(err) {}
  IOResult Write(std::span<const char> p) override {
    const size_t n = std::min(p.size(), limit_);
    data.append(p.data(), n);
    // Without an err_, a write longer than limit_ is short yet reports no error, which callers
    // have to notice from the count.
    return {n, err_};
  }
  std::string data;

 private:
  size_t limit_;
  Error err_;
};

TEST(Pipe, WriteReturnsOnlyWhenReadersTookEverything) {
  auto [r, w] = Pipe();
  std::atomic<bool> returned = false;
  IOResult wrote;
  std::thread writer([&, w = w] {
    wrote = WriteString(*w, "hello world");
    returned = true;
  });
  EXPECT_EQ(ReadString(*r, 4), "hell");
  EXPECT_EQ(ReadString(*r, 4), "o wo");
  // Only 8 of the 11 bytes are taken, so Write cannot have returned yet, whatever the thread
  // timing.
  EXPECT_FALSE(returned) << "3 bytes are still unread";
  EXPECT_EQ(ReadString(*r, 100), "rld");
  // wrote is not atomic, so it may only be read after the join.
  writer.join();
  EXPECT_EQ(wrote.n, 11u);
  EXPECT_OK(wrote.err);

  EXPECT_OK(w->Close());
  char c;
  EXPECT_EQ(r->Read({&c, 1}).err, ErrEOF());
  EXPECT_EQ(r->Read({&c, 1}).err, ErrEOF()) << "stays at the end";
  // The writer closed its own end, so it gets ErrClosedPipe() and not the ErrEOF() it left for
  // readers.
  EXPECT_EQ(WriteString(*w, "x").err, ErrClosedPipe());
}

TEST(Pipe, ClosingEitherEndReleasesTheOther) {
  const Error boom = Error::New("boom");
  {
    // Reader closes while a write is pending: the writer learns how much went through.
    auto [r, w] = Pipe();
    IOResult wrote;
    std::thread writer([&, w = w] { wrote = WriteString(*w, "abcde"); });
    EXPECT_EQ(ReadString(*r, 2), "ab");
    // The writer may be waiting with "cde" on offer or may not have woken from the first
    // hand-over. Both paths return the 2 bytes taken.
    EXPECT_OK(r->Close());
    writer.join();
    EXPECT_EQ(wrote.n, 2u);
    EXPECT_EQ(wrote.err, ErrClosedPipe());
    char c;
    EXPECT_EQ(r->Read({&c, 1}).err, ErrClosedPipe());
  }
  {
    // Reader closes with an error: writers get that error.
    auto [r, w] = Pipe();
    // The close may land before the write starts or while it waits, and both must give boom.
    std::thread closer([r = r, boom] { EXPECT_OK(r->CloseWithError(boom)); });
    EXPECT_EQ(WriteString(*w, "data").err, boom);
    closer.join();
    EXPECT_EQ(WriteString(*w, "more").err, boom);
  }
  {
    // Writer closes with an error while a read is blocked: readers get it, and
    // the first error wins.
    auto [r, w] = Pipe();
    std::thread closer([w = w, boom] {
      EXPECT_OK(w->CloseWithError(boom));
      EXPECT_OK(w->CloseWithError(Error::New("later")));  // ignored: the first error stays
    });
    char c;
    EXPECT_EQ(r->Read({&c, 1}).err, boom);
    closer.join();
    EXPECT_EQ(r->Read({&c, 1}).err, boom);
    // The error passed to CloseWithError is meant for readers, so the writer's own calls still see
    // ErrClosedPipe().
    EXPECT_EQ(WriteString(*w, "x").err, ErrClosedPipe());
  }
  {
    // An abandoned writer does not look like a complete stream.
    auto [r, w] = Pipe();
    // This is the last reference to the write end, so its destructor runs without a Close before
    // it.
    w.reset();
    char c;
    EXPECT_EQ(r->Read({&c, 1}).err, ErrClosedPipe());
  }
  {
    auto [r, w] = Pipe();
    r.reset();
    EXPECT_EQ(WriteString(*w, "x").err, ErrClosedPipe());
  }
}

TEST(Pipe, ConcurrentWritesAreNotInterleaved) {
  auto [r, w] = Pipe();
  constexpr int kWriters = 4, kWrites = 50, kBlock = 1000;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([w = w, i] {
      const std::string block(kBlock, static_cast<char>('a' + i));
      for (int j = 0; j < kWrites; ++j) ASSERT_EQ(WriteString(*w, block).n, size_t{kBlock});
    });
  }
  // Closes only after every writer is joined, so ErrEOF() cannot cut off a block. It needs its own
  // thread because the writers finish only while the loop below keeps reading.
  std::thread closer([&, w = w] {
    for (auto& t : writers) t.join();
    EXPECT_OK(w->Close());
  });
  w.reset();
  // Odd-sized reads cut across writes; the blocks must still come out whole.
  std::string all;
  // A block of 1000 bytes leaves in reads of 333, 333, 333 and 1. Without serialised writes
  // another writer could slip in between them.
  std::vector<char> buf(333);
  for (;;) {
    IOResult res = r->Read(buf);
    // Appended before the error check, since a Read may return bytes and an error together.
    all.append(buf.data(), res.n);
    if (!res.err.ok()) {
      EXPECT_EQ(res.err, ErrEOF());
      break;
    }
  }
  closer.join();
  // Must stop the test on failure, because the views below assume whole blocks up to the end of
  // the string.
  ASSERT_EQ(all.size(), size_t{kWriters * kWrites * kBlock});
  std::map<char, int> blocks;
  for (size_t off = 0; off < all.size(); off += kBlock) {
    const std::string_view b(all.data() + off, kBlock);
    // Each writer fills its blocks with a single letter, so a second letter in a block means two
    // writes were mixed.
    ASSERT_EQ(b.find_first_not_of(b[0]), std::string_view::npos) << "interleaved at " << off;
    ++blocks[b[0]];
  }
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(blocks[static_cast<char>('a' + i)], kWrites);
}

TEST(IO, CopyAndCopyN) {
  // Larger than Copy's 32 KiB buffer, so it takes three full rounds and one of 1,696 bytes.
  std::string big(100'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  {
    StringReader src(big);
    BufferWriter dst;
    CopyResult c = Copy(dst, src);
    EXPECT_EQ(c.written, 100'000);
    EXPECT_OK(c.err) << "EOF is success";
    EXPECT_EQ(dst.String(), big);
  }
  {
    // Data that arrives together with the error is still written.
    const Error broken = Error::New("connection reset");
    // Gives "abcd" without an error, then "ef" together with broken.
    ChunkReader src("abcdef", 4, broken);
    BufferWriter dst;
    CopyResult c = Copy(dst, src);
    EXPECT_EQ(c.written, 6);
    EXPECT_EQ(c.err, broken);
    EXPECT_EQ(dst.String(), "abcdef");
  }
  {
    StringReader src("abcdef");
    // Takes 2 of the 6 bytes and reports no error, so ErrShortWrite() has to come from Copy
    // itself.
    LimitedWriter shortWriter(2);
    CopyResult c = Copy(shortWriter, src);
    EXPECT_EQ(c.written, 2);
    EXPECT_EQ(c.err, ErrShortWrite());
    const Error full = Error::New("disk full");
    StringReader src2("abcdef");
    // This write is short as well, but the writer's own error takes precedence over
    // ErrShortWrite().
    LimitedWriter failing(3, full);
    c = Copy(failing, src2);
    EXPECT_EQ(c.written, 3);
    EXPECT_EQ(c.err, full);
  }
  {
    StringReader src("abcdef");
    BufferWriter dst;
    CopyResult c = CopyN(dst, src, 4);
    EXPECT_EQ(c.written, 4);
    EXPECT_OK(c.err);
    EXPECT_EQ(dst.String(), "abcd");
    // Only "ef" is left, which also shows that the first CopyN took no more than its 4 bytes from
    // src.
    c = CopyN(dst, src, 10);
    EXPECT_EQ(c.written, 2);
    EXPECT_EQ(c.err, ErrEOF()) << "src ended before n bytes";
  }
}

TEST(IO, ReadAllAndReadFull) {
  // Steps of 7 do not divide the initial 512 bytes, so one read is cut to a single byte before the
  // buffer grows, and it has to double up to 8192.
  ChunkReader slow(std::string(5000, 'z'), 7);
  ReadAllResult all = ReadAll(slow);
  EXPECT_OK(all.err);
  EXPECT_EQ(all.data, std::string(5000, 'z'));
  const Error broken = Error::New("broken");
  ChunkReader failing("partial", 3, broken);
  all = ReadAll(failing);
  EXPECT_EQ(all.data, "partial");
  EXPECT_EQ(all.err, broken);

  char buf[4];
  // A null err stands for success.
  const struct {
    const char* data;
    size_t n;
    const Error* err;
  } cases[] = {
      {"", 0, &ErrEOF()},
      {"ab", 2, &ErrUnexpectedEOF()},
      {"abcd", 4, nullptr},
      {"abcdef", 4, nullptr},
  };
  for (const auto& c : cases) {
    // One byte per Read makes ReadFull loop, and the last byte comes with ErrEOF(). For "abcd"
    // that error must be dropped, while for "ab" it becomes ErrUnexpectedEOF().
    ChunkReader r(c.data, 1);
    IOResult res = ReadFull(r, buf);
    EXPECT_EQ(res.n, c.n) << c.data;
    EXPECT_EQ(res.err, c.err ? *c.err : Error{}) << c.data << ": " << res.err.Message();
  }
  StringReader r("abc");
  // The buffer holds 4 bytes, so this fails before r is read at all.
  EXPECT_EQ(ReadAtLeast(r, buf, 5).err, ErrShortBuffer());
}

TEST(IO, StringReaderSeeksAndReadsAt) {
  StringReader r("0123456789");
  char buf[4];
  IOResult res = r.ReadAt(buf, 8);
  EXPECT_EQ(std::string(buf, res.n), "89");
  EXPECT_EQ(res.err, ErrEOF()) << "short ReadAt";
  EXPECT_EQ(r.ReadAt(buf, 10).err, ErrEOF());
  EXPECT_FALSE((r.ReadAt(buf, -1).err).ok());
  EXPECT_EQ(ReadString(r, 3), "012") << "ReadAt leaves the position alone";
  // The offsets build on each other: 10 - 2 is 8, then 8 - 5 is 3, where the next read finds "34".
  EXPECT_EQ(r.Seek(-2, SeekEnd).value(), 8);
  EXPECT_EQ(r.Len(), 2u);
  EXPECT_EQ(r.Seek(-5, SeekCurrent).value(), 3);
  EXPECT_EQ(ReadString(r, 2), "34");
  EXPECT_FALSE(r.Seek(-1, SeekStart).has_value());
  EXPECT_FALSE(r.Seek(0, static_cast<Whence>(7)).has_value());
  // Seeking past the end succeeds, and only the read after it reports the end.
  EXPECT_EQ(r.Seek(20, SeekStart).value(), 20);
  EXPECT_EQ(r.Read(buf).err, ErrEOF());
}

TEST(IO, Wrappers) {
  StringReader src("hello world");
  LimitedReader limited = LimitReader(src, 5);
  // ReadAll asks for 512 bytes, and the limit has to cut that to 5 before it reaches src.
  EXPECT_EQ(ReadAll(limited).data, "hello");
  EXPECT_EQ(limited.Remaining(), 0);
  EXPECT_EQ(ReadAll(src).data, " world") << "the limit consumed no more than it returned";

  // The limit is above the data size, so the end comes from the source. The wrapper holds the only
  // reference to that source.
  auto owned = std::make_shared<LimitedReader>(std::make_shared<StringReader>("abc"), 10);
  EXPECT_EQ(ReadAll(*owned).data, "abc");

  BufferWriter a, b;
  MultiWriter both({&a, &b});
  EXPECT_EQ(WriteString(both, "xy").n, 2u);
  EXPECT_EQ(a.String(), "xy");
  EXPECT_EQ(b.String(), "xy");
  LimitedWriter shortWriter(1);
  BufferWriter never;
  MultiWriter stops({&shortWriter, &never});
  // The first writer takes 1 of 2 bytes without an error. MultiWriter must turn that into a
  // failure and stop before the next writer.
  EXPECT_EQ(WriteString(stops, "xy").err, ErrShortWrite());
  EXPECT_EQ(never.Len(), 0u);

  StringReader teeSrc("mirrored");
  BufferWriter copy;
  TeeReader tee(teeSrc, copy);
  EXPECT_EQ(ReadAll(tee).data, "mirrored");
  EXPECT_EQ(copy.Take(), "mirrored");
  EXPECT_EQ(copy.Len(), 0u);
  const Error full = Error::New("full");
  StringReader teeSrc2("abc");
  // Accepts all 3 bytes and still fails, so the tee has to go by the error and not by the count.
  LimitedWriter failing(3, full);
  TeeReader failingTee(teeSrc2, failing);
  char teeBuf[8];
  EXPECT_EQ(failingTee.Read(teeBuf).err, full);

  NopCloser rc(std::make_shared<StringReader>("body"));
  EXPECT_EQ(ReadAll(rc).data, "body");
  EXPECT_OK(rc.Close());
}

}  // namespace
}  // namespace tulvo::rt
