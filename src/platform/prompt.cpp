/*
 * Asks for a line of text or a choice from a list, on a terminal or on a pipe. The two public
 * functions test the input descriptor with isatty and hand over to a terminal or a pipe variant.
 * The terminal variants hold a RawMode, turn bytes into keys through ReadKey and redraw until an
 * answer, ^C or ^D ends them; the pipe variants read lines through ReadLine. Bytes are read one at
 * a time without a buffer, so input beyond the answer is left for the next prompt.
 */
#include "platform/prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

namespace tulvo::platform {

const rt::Error& ErrPromptInterrupt() {
  static const rt::Error e = rt::Error::New("^C");
  return e;
}
const rt::Error& ErrPromptEOF() {
  static const rt::Error e = rt::Error::New("^D");
  return e;
}

namespace {

constexpr char kCtrlC = 0x03;
constexpr char kCtrlD = 0x04;
constexpr char kCtrlN = 0x0e;
constexpr char kCtrlP = 0x10;
constexpr char kBackspace = 0x7f;
constexpr char kCtrlH = 0x08;
constexpr char kEsc = 0x1b;

// Puts a terminal into key-by-key mode for its lifetime: no line editing, no
// echo, and ^C arrives as a byte instead of a signal.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    // A descriptor without terminal settings leaves active_ false, and the destructor then
    // restores nothing.
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    // With IXON off, ^S and ^Q no longer stop and resume the output; with ICRNL off, Enter arrives
    // as '\r'.
    raw.c_iflag &= ~(IXON | ICRNL | INLCR);
    // A read waits for at least one byte, with no timeout. A read that came back empty would look
    // like the end of input to ReadByte.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;  // keep what was typed ahead
  }
  ~RawMode() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Carries on after short or interrupted writes; other errors end it without telling the caller.
void Write(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// One byte, or nothing at the end of the input.
std::optional<char> ReadByte(int fd) {
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

enum class Key { Char, Enter, Backspace, Up, Down, Interrupt, Eof, Other };
struct KeyPress {
  Key key;
  char ch = 0;
};

KeyPress ReadKey(int fd) {
  auto c = ReadByte(fd);
  if (!c) return {Key::Eof};
  switch (*c) {
    case kCtrlC: return {Key::Interrupt};
    case kCtrlD: return {Key::Eof};
    case '\r':
    case '\n': return {Key::Enter};
    case kBackspace:
    case kCtrlH: return {Key::Backspace};
    case kCtrlP: return {Key::Up};
    case kCtrlN: return {Key::Down};
    case kEsc: {
      // CSI or SS3 sequences: ESC [ A, ESC O A, ESC [ 1 ; 5 A ...
      auto b = ReadByte(fd);
      if (!b) return {Key::Eof};
      if (*b != '[' && *b != 'O') return {Key::Other};
      for (;;) {
        auto f = ReadByte(fd);
        if (!f) return {Key::Eof};
        // Bytes from 0x40 to 0x7e end a sequence, and others are skipped as parameters: in ESC [ 1
        // ; 5 A the loop passes 1, ; and 5, then A gives Up.
        if (*f >= 0x40 && *f <= 0x7e) {
          if (*f == 'A') return {Key::Up};
          if (*f == 'B') return {Key::Down};
          return {Key::Other};
        }
      }
    }
    default:
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and be
      // dropped as a control character. A multi-byte character arrives as several Char keys.
      if (static_cast<unsigned char>(*c) < 0x20) return {Key::Other};
      return {Key::Char, *c};
  }
}

// Removes one whole UTF-8 character: for C3 A9, the continuation byte A9 goes first, then C3 goes
// and ends the loop.
void PopRune(std::string& s) {
  while (!s.empty()) {
    unsigned char last = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((last & 0xC0) != 0x80) break;  // stop after the first byte of a UTF-8 sequence
  }
}

// A line up to '\n', read byte by byte so that nothing meant for the next
// prompt is consumed. Nothing at all before the end of the input: nullopt.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  // Tells an empty line, which can take a default, from the end of input, which callers turn into
  // an error.
  bool any = false;
  for (;;) {
    auto c = ReadByte(fd);
    if (!c) break;
    any = true;
    if (*c == '\n') break;
    line.push_back(*c);
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

rt::Result<std::string> LineOnTerminal(std::string_view label, std::string_view def, PromptIO io) {
  RawMode raw(io.in);
  std::string value(def);
  bool pristine = !def.empty();
  auto draw = [&](std::string_view mark) { Write(io.out, fmt::format("\r\x1b[K{} {}: {}", mark, label, value)); };
  draw("?");
  for (;;) {
    KeyPress k = ReadKey(io.in);
    switch (k.key) {
      case Key::Interrupt:
        Write(io.out, "\r\n");
        return rt::Unexpected(ErrPromptInterrupt());
      case Key::Eof:
        Write(io.out, "\r\n");
        return rt::Unexpected(ErrPromptEOF());
      case Key::Enter:
        draw("\u2714");
        Write(io.out, "\r\n");
        return value;
      case Key::Backspace:
        pristine = false;
        PopRune(value);
        break;
      case Key::Char:
        if (pristine) value.clear();
        pristine = false;
        value.push_back(k.ch);
        break;
      default: break;
    }
    draw("?");
  }
}

rt::Result<std::string> LineOnPipe(std::string_view label, std::string_view def, PromptIO io) {
  if (def.empty()) {
    Write(io.out, fmt::format("? {}: ", label));
  } else {
    Write(io.out, fmt::format("? {} ({}): ", label, def));
  }
  auto line = ReadLine(io.in);
  if (!line) {
    Write(io.out, "\n");
    return rt::Unexpected(ErrPromptEOF());
  }
  if (line->empty()) return std::string(def);
  return *line;
}

rt::Result<size_t> SelectOnTerminal(std::string_view label, const std::vector<std::string>& items, size_t start,
                                    PromptIO io) {
  RawMode raw(io.in);
  // A start beyond the list is pulled back to the last item: 7 with three items gives 2. The empty
  // list is handled apart because size() - 1 would wrap around.
  size_t cur = items.empty() ? 0 : std::min(start, items.size() - 1);
  bool drawn = false;
  auto draw = [&] {
    std::string s;
    // A draw ends on the line below the last item, so three items need four lines up.
    if (drawn) s += fmt::format("\x1b[{}A", items.size() + 1);  // back to the label line
    s += fmt::format("\r\x1b[K? {}:\r\n", label);
    for (size_t i = 0; i < items.size(); ++i) {
      s += fmt::format("\r\x1b[K{} {}\r\n", i == cur ? "  \u25b8" : "   ", items[i]);
    }
    Write(io.out, s);
    drawn = true;
  };
  draw();
  for (;;) {
    KeyPress k = ReadKey(io.in);
    switch (k.key) {
      case Key::Interrupt: return rt::Unexpected(ErrPromptInterrupt());
      case Key::Eof: return rt::Unexpected(ErrPromptEOF());
      case Key::Up:
        if (cur > 0) --cur;
        break;
      case Key::Down:
        if (cur + 1 < items.size()) ++cur;
        break;
      case Key::Char:
        if (k.ch == 'k' && cur > 0) --cur;
        if (k.ch == 'j' && cur + 1 < items.size()) ++cur;
        // The key 3 moves to position 2 if there is such an item; Enter is still needed to choose
        // it.
        if (k.ch >= '1' && k.ch <= '9' && static_cast<size_t>(k.ch - '1') < items.size()) cur = static_cast<size_t>(k.ch - '1');
        break;
      case Key::Enter:
        if (items.empty()) break;
        {
          // Replace the list by one line with the choice.
          std::string s = fmt::format("\x1b[{}A", items.size() + 1);
          s += "\r\x1b[J";
          s += fmt::format("\u2714 {}: {}\r\n", label, items[cur]);
          Write(io.out, s);
        }
        return cur;
      default: break;
    }
    draw();
  }
}

rt::Result<size_t> SelectOnPipe(std::string_view label, const std::vector<std::string>& items, size_t start,
                                PromptIO io) {
  std::string s = fmt::format("? {}:\n", label);
  for (size_t i = 0; i < items.size(); ++i) s += fmt::format("  {}) {}\n", i + 1, items[i]);
  Write(io.out, s);
  size_t def = items.empty() ? 0 : std::min(start, items.size() - 1);
  for (;;) {
    if (items.empty()) {
      Write(io.out, "Nothing to choose from.\n");
    } else {
      Write(io.out, fmt::format("Choose 1-{} ({}): ", items.size(), def + 1));
    }
    auto line = ReadLine(io.in);
    if (!line) {
      Write(io.out, "\n");
      return rt::Unexpected(ErrPromptEOF());
    }
    // For an empty list, lines are read and dropped until the end of input ends the loop with ^D.
    if (items.empty()) continue;
    std::string t(*line);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    while (!t.empty() && t.front() == ' ') t.erase(t.begin());
    if (t.empty()) return def;
    size_t n = 0;
    // At most nine digits keep n below 1000000000; a longer entry is refused through ok, whatever
    // n has become.
    bool ok = t.size() <= 9;
    for (char c : t) {
      if (c < '0' || c > '9') ok = false;
      else n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (ok && n >= 1 && n <= items.size()) return n - 1;
    Write(io.out, fmt::format("Please enter a number between 1 and {}.\n", items.size()));
  }
}

}  // namespace

rt::Result<std::string> PromptLine(std::string_view label, std::string_view def, PromptIO io) {
  if (::isatty(io.in)) return LineOnTerminal(label, def, io);
  return LineOnPipe(label, def, io);
}

rt::Result<size_t> PromptSelect(std::string_view label, const std::vector<std::string>& items, size_t start,
                                PromptIO io) {
  if (::isatty(io.in)) return SelectOnTerminal(label, items, start, io);
  return SelectOnPipe(label, items, start, io);
}

}  // namespace tulvo::platform
