/*
 * Sends a select query for one object and turns the event-stream reply into a plain byte stream.
 * SelectObjectContent posts the XML document and on a 200 starts decodeTask, which runs
 * decodeMessage until the End event or a failure. Record payloads go through a pipe to
 * SelectResults::Read, while counters are stored for Stats and Progress. The task and the
 * SelectResults share one selectState, where bodyMu guards the response body and countersMu the
 * counters. Closing the result breaks the pipe and cancels the request, which makes the task stop.
 */
#include "s3client/select.h"

#include <zlib.h>

#include <map>

#include "rt/header.h"
#include "rt/sync.h"
#include "s3client/client.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"
#include "s3client/xmlfields.h"

namespace tulvo::s3client {

namespace detail {

struct selectState {
  std::shared_ptr<http::Response> resp;
  rt::CancelFunc cancel;  // ends the request's context, and so a blocked body read
  std::shared_ptr<rt::PipeReader> reader;
  std::shared_ptr<rt::PipeWriter> writer;

  // The body is read by the decoding task and closed by either side.
  std::mutex bodyMu;
  bool bodyClosed = false;

  // A lock apart from bodyMu, which the task may hold through a long blocked read; Stats and
  // Progress would otherwise wait for the server.
  mutable std::mutex countersMu;
  StatsMessage stats;
  ProgressMessage progress;

  // Under bodyMu. A failed or abandoned stream is not drained: the server
  // may never finish it.
  void closeBodyLocked(bool drain) {
    if (bodyClosed) return;
    bodyClosed = true;
    if (drain) {
      closeResponse(resp.get());
    } else if (resp && resp->Body) {
      (void)resp->Body->Close();  // nothing more is wanted of it
    }
  }
};

}  // namespace detail

namespace {

using detail::selectState;

// The response body as the decoding task reads it: serialised with Close.
class lockedBody final : public rt::Reader {
 public:
  explicit lockedBody(selectState& s) : s_(s) {}
  rt::IOResult Read(std::span<char> p) override {
    // The lock is held for the whole read, so the body cannot be closed under it;
    // SelectResults::Close therefore only tries the lock.
    std::lock_guard lk(s_.bodyMu);
    if (s_.bodyClosed || !s_.resp->Body) return {0, rt::ErrClosedPipe()};
    return s_.resp->Body->Read(p);
  }

 private:
  selectState& s_;
};

// Adds every byte read to a running CRC-32 of the message.
class crcReader final : public rt::Reader {
 public:
  explicit crcReader(rt::Reader& r) : r_(r) {}
  rt::IOResult Read(std::span<char> p) override {
    auto res = r_.Read(p);
    if (res.n > 0) crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(res.n));
    return res;
  }
  uint32_t Sum() const { return static_cast<uint32_t>(crc_); }

 private:
  rt::Reader& r_;
  uLong crc_ = crc32(0L, Z_NULL, 0);
};

// Big-endian: the bytes 0, 0, 1, 2 give 258. The unsigned cast keeps bytes of 128 and up from
// being sign-extended.
uint32_t be32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

rt::Error checkCRC(uint32_t got, uint32_t want) {
  if (got == want) return {};
  return rt::Errorf("Checksum Mismatch, MessageCRC of 0x{:X} does not equal expected CRC of 0x{:X}", got, want);
}

// Inside a message every field must come whole: an end there is a cut.
rt::Error inside(const rt::Error& e) { return e == rt::ErrEOF() ? rt::ErrUnexpectedEOF() : e; }

rt::Error readField(rt::Reader& r, char* p, size_t n) {
  if (n == 0) return {};
  return inside(rt::ReadFull(r, std::span<char>(p, n)).err);
}

// The header block: names without a leading colon, in canonical form; the
// later of two equal names wins. Value types are not interpreted.
rt::Error extractHeaders(rt::Reader& checked, uint32_t headerLen, std::map<std::string, std::string>* out) {
  // Each entry is a length byte, the name, a type byte, a two-byte big-endian length and the
  // value: ":event-type" with "Records" takes 1 + 11 + 1 + 2 + 7 = 22 bytes. The limit keeps a
  // wrong length from running into the payload, and the bytes still pass through the checksum.
  rt::LimitedReader block(checked, headerLen);
  for (;;) {
    char len[2];
    auto r = rt::ReadFull(block, std::span<char>(len, 1));
    // An end before a length byte is the normal way out; the check after the loop tells a finished
    // block from a body that was cut.
    if (r.err == rt::ErrEOF()) break;
    if (!r.err.ok()) return r.err;
    std::string name(static_cast<unsigned char>(len[0]), '\0');
    if (auto e = readField(block, name.data(), name.size()); !e.ok()) return e;
    char type;
    if (auto e = readField(block, &type, 1); !e.ok()) return e;
    if (auto e = readField(block, len, 2); !e.ok()) return e;
    std::string value((static_cast<unsigned char>(len[0]) << 8) | static_cast<unsigned char>(len[1]), '\0');
    if (auto e = readField(block, value.data(), value.size()); !e.ok()) return e;
    // ":event-type" ends up as "Event-Type", the form decodeMessage looks up.
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    (*out)[rt::CanonicalHeaderKey(name)] = std::move(value);
  }
  // The block ended early because the body did.
  if (block.Remaining() > 0) return rt::ErrUnexpectedEOF();
  return {};
}

std::string headerOf(const std::map<std::string, std::string>& h, const char* name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

// A "Stats" or "Progress" payload into its counters.
rt::Error decodeCounters(rt::Reader& checked, int64_t payloadLen, const char* root, StatsMessage* out) {
  rt::LimitedReader payload(checked, payloadLen);
  StatsMessage m;
  auto err = xmlDecoder(payload, root, [&](pugi::xml_node n) {
    if (auto e = xmlInt64(n, "BytesScanned", &m.BytesScanned); !e.ok()) return e;
    if (auto e = xmlInt64(n, "BytesProcessed", &m.BytesProcessed); !e.ok()) return e;
    return xmlInt64(n, "BytesReturned", &m.BytesReturned);
  });
  if (!err.ok()) return inside(err);
  // What the decoder left of the payload still counts in the message CRC.
  char sink[4096];
  while (payload.Remaining() > 0) {
    auto r = payload.Read(sink);
    if (!r.err.ok()) return inside(r.err);
  }
  *out = m;
  return {};
}

// Copies one "Records" payload into the pipe piece by piece.
rt::Error copyRecords(rt::Reader& checked, int64_t payloadLen, rt::PipeWriter& w) {
  char buf[32 * 1024];
  while (payloadLen > 0) {
    // Never asks for more than the payload, so the CRC after it stays unread: 70000 bytes are
    // taken in pieces of at most 32768, 32768 and 4464 when reads come back full.
    auto want = static_cast<size_t>(std::min<int64_t>(payloadLen, sizeof buf));
    auto r = checked.Read(std::span<char>(buf, want));
    if (r.n > 0) {
      payloadLen -= static_cast<int64_t>(r.n);
      // The bytes are passed on before the message CRC is known, so a mismatch fails the stream
      // after the reader may have got them. The write also fails once the result is closed, which
      // ends the task.
      auto wr = w.Write(std::span<const char>(buf, r.n));
      if (!wr.err.ok()) return wr.err;
    }
    // An error that arrives together with the last byte is dropped, because the payload is whole
    // by then.
    if (!r.err.ok()) return payloadLen > 0 ? inside(r.err) : rt::Error();
  }
  return {};
}

// One message; true when the stream goes on. On false *err is the failure,
// or none after the "End" event.
bool decodeMessage(selectState& s, rt::Reader& body, rt::Error* err) {
  // A message is 8 bytes of prelude, the prelude's 4-byte CRC, the headers, the payload and a
  // 4-byte message CRC, so 16 bytes are framing.
  crcReader checked(body);
  char prelude[8];
  auto r = rt::ReadFull(checked, prelude);
  if (!r.err.ok()) {
    // A response may end only with its "End" event.
    *err = r.err == rt::ErrEOF() ? rt::Error::New("Select response ended before its End event") : r.err;
    return false;
  }
  // Taken before the CRC field is read, as that field goes through the same reader and belongs to
  // the message CRC but not to the prelude's.
  uint32_t preludeCRC = checked.Sum();
  char crc[4];
  if (*err = readField(checked, crc, 4); !err->ok()) return false;
  if (*err = checkCRC(be32(crc), preludeCRC); !err->ok()) return false;
  uint32_t totalLen = be32(prelude), headerLen = be32(prelude + 4);
  // The sum is made in 64 bits so that a huge header length cannot wrap. A total of 100 with 60
  // bytes of headers passes, since 76 fit, and leaves a payload of 24.
  if (uint64_t(totalLen) < uint64_t(headerLen) + 16 || totalLen > kMaxSelectMessage || headerLen > kMaxSelectHeaders) {
    *err = rt::Errorf("Select message of {} bytes cannot hold {} bytes of headers", totalLen, headerLen);
    return false;
  }
  std::map<std::string, std::string> headers;
  if (headerLen > 0) {
    if (*err = extractHeaders(checked, headerLen, &headers); !err->ok()) return false;
  }
  auto payloadLen = static_cast<int64_t>(totalLen - headerLen - 16);
  std::string eventType = headerOf(headers, "Event-Type");
  std::string contentType = headerOf(headers, "Content-Type");
  // Returns without reading the rest of the message; the empty error makes decodeTask close the
  // pipe normally and drain the body.
  if (eventType == "End") {
    *err = {};
    return false;
  }
  if (eventType == "Error") {
    *err = rt::Error::New("Error Type of " + headerOf(headers, "Error-Type") + " " +
                          headerOf(headers, "Error-Message"));
    return false;
  }
  if (eventType == "Records") {
    if (*err = copyRecords(checked, payloadLen, *s.writer); !err->ok()) return false;
  } else if (eventType == "Stats" || eventType == "Progress") {
    if (contentType != "text/xml") {
      *err = rt::Errorf("Unexpected content-type {} sent for event-type {}", contentType, eventType);
      return false;
    }
    StatsMessage m;
    if (*err = decodeCounters(checked, payloadLen, eventType.c_str(), &m); !err->ok()) return false;
    std::lock_guard lk(s.countersMu);
    if (eventType == "Stats") {
      s.stats = m;
    } else {
      static_cast<StatsMessage&>(s.progress) = m;
    }
  }
  // The sum now covers the prelude, its CRC, the headers and the payload; the trailing CRC is not
  // part of it.
  uint32_t messageCRC = checked.Sum();
  if (*err = readField(body, crc, 4); !err->ok()) return false;
  if (*err = checkCRC(be32(crc), messageCRC); !err->ok()) return false;
  return true;
}

void decodeTask(const std::shared_ptr<selectState>& s) {
  lockedBody body(*s);
  rt::Error err;
  while (decodeMessage(*s, body, &err)) {
  }
  // The pipe is closed first so that the reader learns of the end without waiting for the body to
  // be drained.
  if (err.ok()) {
    (void)s->writer->Close();  // never fails
  } else {
    (void)s->writer->CloseWithError(err);  // never fails
  }
  {
    std::lock_guard lk(s->bodyMu);
    s->closeBodyLocked(err.ok());
  }
  // Cancelling comes last because it could cut off the drain after a clean end.
  s->cancel();
}

// Escapes the text but not the name, so names have to be plain literals, as they are below.
void element(std::string& out, const char* name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  out += xmlEscape(text);
  out += "</";
  out += name;
  out += '>';
}

}  // namespace

http::Header SelectObjectOptions::Header() const {
  http::Header h;
  if (ServerSideEncryption && ServerSideEncryption->Type() == encrypt::kSSEC) ServerSideEncryption->Marshal(h);
  return h;
}

std::string SelectObjectOptions::XML() const {
  std::string x = "<SelectObjectContentRequest>";
  element(x, "Expression", Expression);
  element(x, "ExpressionType", ExpressionType);
  const auto& in = InputSerialization;
  x += "<InputSerialization>";
  element(x, "CompressionType", in.CompressionType);
  if (in.Parquet) x += "<Parquet></Parquet>";
  if (in.CSV) {
    x += "<CSV>";
    element(x, "FileHeaderInfo", in.CSV->FileHeaderInfo);
    element(x, "RecordDelimiter", in.CSV->RecordDelimiter);
    element(x, "FieldDelimiter", in.CSV->FieldDelimiter);
    element(x, "QuoteCharacter", in.CSV->QuoteCharacter);
    element(x, "QuoteEscapeCharacter", in.CSV->QuoteEscapeCharacter);
    element(x, "Comments", in.CSV->Comments);
    x += "</CSV>";
  }
  if (in.JSON) {
    x += "<JSON>";
    element(x, "Type", in.JSON->Type);
    x += "</JSON>";
  }
  x += "</InputSerialization><OutputSerialization>";
  const auto& out = OutputSerialization;
  if (out.CSV) {
    x += "<CSV>";
    element(x, "QuoteFields", out.CSV->QuoteFields);
    element(x, "RecordDelimiter", out.CSV->RecordDelimiter);
    element(x, "FieldDelimiter", out.CSV->FieldDelimiter);
    element(x, "QuoteCharacter", out.CSV->QuoteCharacter);
    element(x, "QuoteEscapeCharacter", out.CSV->QuoteEscapeCharacter);
    x += "</CSV>";
  }
  if (out.JSON) {
    x += "<JSON>";
    element(x, "RecordDelimiter", out.JSON->RecordDelimiter);
    x += "</JSON>";
  }
  x += "</OutputSerialization><RequestProgress>";
  element(x, "Enabled", RequestProgress.Enabled ? "true" : "false");
  x += "</RequestProgress></SelectObjectContentRequest>";
  return x;
}

SelectResults::SelectResults(std::shared_ptr<detail::selectState> s) : s_(std::move(s)) {}

// Dropping the result stops the task even if Close was not called; after an explicit Close,
// bodyClosed keeps the body from being closed twice.
SelectResults::~SelectResults() { (void)Close(); }  // never fails

rt::IOResult SelectResults::Read(std::span<char> p) { return s_->reader->Read(p); }

rt::Error SelectResults::Close() {
  (void)s_->reader->Close();  // never fails; the task's next write fails
  // Closing the reader frees a task stuck in a pipe write, and cancelling frees one stuck in a
  // body read; both are needed since the task can be in either.
  s_->cancel();
  // A task blocked in a body read keeps the lock; it closes the body itself
  // once the cancelled read returns.
  if (std::unique_lock lk(s_->bodyMu, std::try_to_lock); lk.owns_lock()) s_->closeBodyLocked(false);
  return {};
}

StatsMessage SelectResults::Stats() const {
  std::lock_guard lk(s_->countersMu);
  return s_->stats;
}

ProgressMessage SelectResults::Progress() const {
  std::lock_guard lk(s_->countersMu);
  return s_->progress;
}

// Returns as soon as a 200 arrives; failures in the stream itself show up later, in
// SelectResults::Read.
rt::Result<std::shared_ptr<SelectResults>> Client::SelectObjectContent(const rt::Context& ctx,
                                                                       const std::string& bucketName,
                                                                       const std::string& objectName,
                                                                       const SelectObjectOptions& opts) {
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) return rt::Unexpected(e);
  if (auto e = s3utils::CheckValidObjectName(objectName); !e.ok()) return rt::Unexpected(e);
  std::string doc = opts.XML();
  RequestMetadata md;
  md.bucketName = bucketName;
  md.objectName = objectName;
  md.queryValues.Set("select", "");
  md.queryValues.Set("select-type", "2");
  md.customHeader = opts.Header();
  md.contentLength = static_cast<int64_t>(doc.size());
  md.contentMD5Base64 = sumMD5Base64(doc);
  md.contentSHA256Hex = sum256Hex(doc);
  // The document is moved away only here, after its length and both digests were taken.
  md.contentBody = std::make_shared<rt::StringReader>(std::move(doc));
  // A context of its own lets Close end this request without touching the caller's; the failure
  // paths below cancel it themselves, and after that the task or Close does.
  auto [reqCtx, cancel] = rt::WithCancel(ctx);
  auto r = executeMethod(reqCtx, "POST", std::move(md));
  if (!r.err.ok()) {
    cancel();
    return rt::Unexpected(r.err);
  }
  if (!r.resp) {
    cancel();
    return rt::Unexpected(ErrInvalidArgument("Response is empty."));
  }
  if (r.resp->StatusCode != 200) {
    auto e = httpRespToErrorResponse(r.resp.get(), bucketName, "");
    closeResponse(r.resp.get());
    cancel();
    return rt::Unexpected(e);
  }
  auto s = std::make_shared<selectState>();
  s->resp = r.resp;
  s->cancel = cancel;
  auto ends = rt::Pipe();
  s->reader = ends.reader;
  s->writer = ends.writer;
  rt::Go([s] { decodeTask(s); });
  return std::make_shared<SelectResults>(s);
}

}  // namespace tulvo::s3client
