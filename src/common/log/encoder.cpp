/*
 * Turns log entries into console or JSON lines and writes them to the configured outputs. IoCore
 * filters by level, adds a stack trace where asked, has EncodeEntry build the line once and hands
 * that same line to each output. EncodeEntry lets the fields write themselves through a
 * FieldWriter, which appends to the caller's string and takes care of keys and separators. IoCore
 * itself takes no lock, so outputs shared between threads or cores need the wrapper from Locked.
 */
#include "common/log/encoder.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "rt/text.h"

namespace tulvo::log {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the members of one JSON object; keys and separators as the encoding
// wants them.
class FieldWriter final : public ObjectEncoder {
 public:
  // Keeps a reference to out, so the string must outlive the writer; text already in it is left as
  // it is.
  FieldWriter(std::string& out, Encoding enc) : out_(out), enc_(enc) {}

  void AddString(std::string_view key, std::string_view value) override {
    Key(key);
    AppendJSONString(out_, value);
  }
  void AddInt64(std::string_view key, int64_t value) override {
    Key(key);
    out_ += fmt::format("{}", value);
  }
  void AddUint64(std::string_view key, uint64_t value) override {
    Key(key);
    out_ += fmt::format("{}", value);
  }
  void AddFloat64(std::string_view key, double value) override {
    Key(key);
    AppendJSONFloat(out_, value);
  }
  void AddBool(std::string_view key, bool value) override {
    Key(key);
    out_ += value ? "true" : "false";
  }
  void AddDuration(std::string_view key, rt::Duration value) override {
    Key(key);
    // 1500 ms become the string "1.5s" on the console and the bare number 1.5 in JSON.
    if (enc_ == Encoding::Console) {
      AppendJSONString(out_, rt::FormatDuration(value));
    } else {
      AppendJSONFloat(out_, rt::Seconds(value));
    }
  }
  void AddTime(std::string_view key, rt::Time value) override {
    Key(key);
    AppendJSONString(out_, enc_ == Encoding::Console ? ConsoleTimeEncoder(value) : RFC3369TimeEncoder(value));
  }
  void AddReflected(std::string_view key, const nlohmann::ordered_json& value) override {
    Key(key);
    // An indent of -1 gives the compact form in both encodings, so [1,"a"] has no blank even on
    // the console. The replace handler matters: by default dump throws on invalid UTF-8.
    out_ += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  void AddObject(std::string_view key, const ObjectWriter& value) override {
    Key(key);
    out_ += '{';
    // The nested object needs its own writer, since a fresh count_ keeps a comma from appearing
    // before its first key.
    FieldWriter nested(out_, enc_);
    if (value) value(nested);
    out_ += '}';
  }

 private:
  // Must run exactly once before each value, because count_ decides whether a separator comes
  // first.
  void Key(std::string_view key) {
    const bool spaced = enc_ == Encoding::Console;
    if (count_++ > 0) out_ += spaced ? ", " : ",";
    AppendJSONString(out_, key);
    out_ += spaced ? ": " : ":";
  }

  std::string& out_;
  Encoding enc_;
  int count_ = 0;
};

int LevelColor(Level l) {
  switch (l) {
    case Level::Debug: return 35;
    case Level::Info: return 34;
    case Level::Warn: return 33;
    // Error, DPanic, Panic and Fatal share this colour.
    default: return 31;
  }
}

class IoCore final : public Core {
 public:
  explicit IoCore(CoreOptions o) : o_(std::move(o)) {}

  bool Enabled(Level level) const override { return level >= o_.minLevel; }

  void Write(const Entry& entry, const std::vector<Field>& loggerFields, const std::vector<Field>& callFields) override {
    if (!Enabled(entry.level)) return;
    std::string line;
    // A stack the caller has already set is kept. The entry is const, so the trace goes into a
    // copy, made only on this path.
    if (o_.stackOnError && entry.level >= Level::Error && entry.stack.empty()) {
      Entry e = entry;
      e.stack = TakeStacktrace(2);
      line = EncodeEntry(o_.encoding, e, loggerFields, callFields);
    } else {
      line = EncodeEntry(o_.encoding, entry, loggerFields, callFields);
    }
    // Null outputs are skipped, and a failing one does not keep the line from those after it. The
    // failure goes to stderr, since logging it could lead straight back here.
    for (const auto& out : o_.outputs) {
      if (!out) continue;
      if (rt::Error err = out->Write(line); !err.ok()) {
        std::fprintf(stderr, "%s write error: %s\n", rt::FormatRFC3339(rt::Now()).c_str(), err.Message().c_str());
      }
    }
    // Entries that end or may end the process reach the disk first.
    if (entry.level > Level::Error) {
      for (const auto& out : o_.outputs) {
        if (out) (void)out->Sync();  // a flush hint; a lost error line cannot be logged
      }
    }
  }

 private:
  CoreOptions o_;
};

// Each wrapper has its own mutex, so two wrappers around one output do not exclude each other; all
// users must share the same wrapper. Sync takes the lock too, so a slow flush holds up writers.
class LockedSyncer final : public WriteSyncer {
 public:
  explicit LockedSyncer(std::shared_ptr<WriteSyncer> inner) : inner_(std::move(inner)) {}
  rt::Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    return inner_->Write(line);
  }
  rt::Error Sync() override {
    std::lock_guard<std::mutex> l(mu_);
    return inner_->Sync();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<WriteSyncer> inner_;
};

std::string Demangle(const char* sym) {
  // "binary(mangled+0x1f) [0xaddr]"
  std::string_view s(sym);
  auto open = s.find('(');
  // Searching from the parenthesis on keeps a plus sign in the binary's path from being taken for
  // the offset. With "(+0x1f)" there is no name to demangle, and the text is returned unchanged.
  auto plus = s.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return std::string(s);
  std::string mangled(s.substr(open + 1, plus - open - 1));
  int status = 0;
  // The result is allocated with malloc and is ours to free; a name that cannot be demangled falls
  // back to the raw text.
  char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !d) return std::string(s);
  std::string out = d;
  std::free(d);
  return out;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    auto [r, size] = rt::DecodeRune(s);
    // Size 1 marks a byte that is not valid UTF-8. A genuine U+FFFD in the input is three bytes
    // long, so it takes the other branch and is copied.
    if (r == rt::kRuneError && size == 1) {
      out += "\\ufffd";
    } else {
      out.append(s.substr(0, size));
    }
    // Advancing by at least one byte guarantees that the loop ends.
    s.remove_prefix(size == 0 ? 1 : size);
  }
  out += '"';
}

void AppendJSONFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  // Without an exponent the largest double needs 309 digits and the smallest 324 decimals, so 512
  // bytes are enough.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed);
  if (res.ec == std::errc()) {
    out.append(buf, res.ptr);
  } else {
    out += fmt::format("{}", f);
  }
}

namespace {
// The local-zone forms re-read the C library's zone state on every call; its
// own lock is invisible to the race detector, so loggers on many threads
// take turns here.
std::mutex zoneMu;
}  // namespace

// zoneMu is not recursive, so the two time functions must not call each other.
std::string ConsoleTimeEncoder(rt::Time t) {
  std::lock_guard<std::mutex> l(zoneMu);
  return rt::FormatConsoleTime(t);
}

std::string RFC3369TimeEncoder(rt::Time t) {
  std::lock_guard<std::mutex> l(zoneMu);
  return rt::FormatRFC3339(t, true);
}

std::string LevelString(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  // Reached only by values outside the enum, for example "Level(42)". The switch has no default,
  // which lets a compiler warn when a new level is not handled.
  return fmt::format("Level({})", static_cast<int>(l));
}

std::string CapitalLevelString(Level l) { return rt::ToUpper(LevelString(l)); }

std::string CapitalColorLevelString(Level l) {
  return fmt::format("\x1b[{}m{}\x1b[0m", LevelColor(l), CapitalLevelString(l));
}

std::string EncodeEntry(Encoding enc, const Entry& e, const std::vector<Field>& loggerFields,
                        const std::vector<Field>& callFields) {
  std::string line;
  if (enc == Encoding::Console) {
    line = ConsoleTimeEncoder(e.time);
    line += '\t';
    line += CapitalColorLevelString(e.level);
    if (!e.loggerName.empty()) {
      line += '\t';
      line += e.loggerName;
    }
    line += '\t';
    // Name and message go in unescaped, so colour codes in a logger name take effect on the
    // terminal.
    line += e.message;
    // Fields are collected apart from the line because some write nothing, such as Skip; the
    // braces appear only if something was written.
    std::string fields;
    FieldWriter w(fields, enc);
    for (const auto& f : loggerFields) f.AddTo(w);
    for (const auto& f : callFields) f.AddTo(w);
    if (!fields.empty()) {
      line += "\t{";
      line += fields;
      line += '}';
    }
    if (!e.stack.empty()) {
      line += '\n';
      line += e.stack;
    }
    line += '\n';
    return line;
  }
  // The writer starts counting at zero after this brace, so "level" gets no comma. Keys are not
  // checked for duplicates: a field that repeats one is written again.
  line = "{";
  FieldWriter w(line, enc);
  w.AddString("level", LevelString(e.level));
  w.AddString("ts", RFC3369TimeEncoder(e.time));
  if (!e.loggerName.empty()) w.AddString("logger", e.loggerName);
  w.AddString("msg", e.message);
  for (const auto& f : loggerFields) f.AddTo(w);
  for (const auto& f : callFields) f.AddTo(w);
  // Line feeds in the stack are escaped here, so the entry stays on one line, unlike the console
  // form.
  if (!e.stack.empty()) w.AddString("stacktrace", e.stack);
  line += "}\n";
  return line;
}

std::string TakeStacktrace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The strings share one malloc block with the array, so the single free below releases them all,
  // and Demangle has to copy what it returns.
  char** syms = backtrace_symbols(frames, n);
  if (!syms) return {};
  std::string out;
  bool leading = true;
  for (int i = skip; i < n; ++i) {
    std::string name = Demangle(syms[i]);
    // The logger's own frames say nothing about the caller.
    if (leading && rt::HasPrefix(name, "tulvo::log::")) continue;
    leading = false;
    if (!out.empty()) out += '\n';
    out += name;
  }
  std::free(syms);
  return out;
}

std::shared_ptr<Core> NewCore(CoreOptions opts) { return std::make_shared<IoCore>(std::move(opts)); }

std::shared_ptr<WriteSyncer> Locked(std::shared_ptr<WriteSyncer> out) {
  // LockedSyncer calls its inner output without a check, so null is passed through here and
  // skipped later by IoCore.
  if (!out) return out;
  return std::make_shared<LockedSyncer>(std::move(out));
}

// write may take only part of the line, so the loop continues with the rest and retries after a
// signal. An error partway leaves the beginning of the line written.
rt::Error FdWriteSyncer::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::SyscallError("write", errno);
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

rt::Error FdWriteSyncer::Sync() {
  // Pipes and some other descriptors cannot be synced and report EINVAL; this and the two other
  // codes count as success, as there is nothing to flush.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) return rt::SyscallError("sync", errno);
  return {};
}

}  // namespace tulvo::log
