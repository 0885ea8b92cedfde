// Select queries: the server runs a query over one object's contents and
// streams the matching records back in event-stream messages, which one
// decoding task per result turns into a plain byte stream
// (Client::SelectObjectContent).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "rt/context.h"
#include "rt/error.h"
#include "rt/io.h"
#include "s3client/http/message.h"
#include "s3client/pkg/encrypt/encrypt.h"

namespace tulvo::s3client {

// The text types go to the server as given; the client checks none.
using QueryExpressionType = std::string;
using SelectCompressionType = std::string;
using CSVFileHeaderInfo = std::string;
using JSONType = std::string;
using CSVQuoteFields = std::string;

struct ParquetInputOptions {};

struct CSVInputOptions {
  CSVFileHeaderInfo FileHeaderInfo;
  std::string RecordDelimiter;
  std::string FieldDelimiter;
  std::string QuoteCharacter;
  std::string QuoteEscapeCharacter;
  std::string Comments;
};

struct JSONInputOptions {
  JSONType Type;
};

struct SelectObjectInputSerialization {
  SelectCompressionType CompressionType;
  std::optional<ParquetInputOptions> Parquet;
  std::optional<CSVInputOptions> CSV;
  std::optional<JSONInputOptions> JSON;
};

struct CSVOutputOptions {
  CSVQuoteFields QuoteFields;
  std::string RecordDelimiter;
  std::string FieldDelimiter;
  std::string QuoteCharacter;
  std::string QuoteEscapeCharacter;
};

struct JSONOutputOptions {
  std::string RecordDelimiter;
};

struct SelectObjectOutputSerialization {
  std::optional<CSVOutputOptions> CSV;
  std::optional<JSONOutputOptions> JSON;
};

struct SelectObjectOptions {
  std::shared_ptr<encrypt::ServerSide> ServerSideEncryption;  // only SSE-C is sent
  std::string Expression;
  QueryExpressionType ExpressionType;
  SelectObjectInputSerialization InputSerialization;
  SelectObjectOutputSerialization OutputSerialization;
  struct {
    bool Enabled = false;
  } RequestProgress;

  // The request headers: the customer key's when it is SSE-C.
  http::Header Header() const;
  // The request body, root "SelectObjectContentRequest": every field in
  // order, empty texts as empty elements, absent options left out.
  std::string XML() const;
};

struct StatsMessage {
  int64_t BytesScanned = 0;
  int64_t BytesProcessed = 0;
  int64_t BytesReturned = 0;
};

struct ProgressMessage : StatsMessage {};

// The longest message and header block a select response may carry; a
// prelude claiming more, or less than its own framing, fails the stream.
inline constexpr uint32_t kMaxSelectMessage = 16 * 1024 * 1024 + 128 * 1024 + 16;
inline constexpr uint32_t kMaxSelectHeaders = 128 * 1024;

namespace detail {
struct selectState;
}

// The records as a byte stream. Reads end with ErrEOF() only after the
// server's "End" event; a response that stops short (between or inside
// messages), a checksum mismatch, an "Error" event or a bad counter record
// fails the stream, after the records that came before it.
class SelectResults final : public rt::ReadCloser {
 public:
  explicit SelectResults(std::shared_ptr<detail::selectState> s);
  ~SelectResults() override;
  SelectResults(const SelectResults&) = delete;
  SelectResults& operator=(const SelectResults&) = delete;

  rt::IOResult Read(std::span<char> p) override;
  // Stops the decoding task and drops the connection without waiting for
  // the server; later reads fail with ErrClosedPipe(). Never fails.
  rt::Error Close() override;
  // Snapshots of the counters; final once Read reported the end or a failure.
  StatsMessage Stats() const;
  ProgressMessage Progress() const;

 private:
  std::shared_ptr<detail::selectState> s_;
};

}  // namespace tulvo::s3client
