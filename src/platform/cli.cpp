/*
 * Builds a command tree, prints its help and runs one command for an argument list. Callers link
 * commands with AddCommand and register flags with pointers to their own variables. Execute
 * mirrors the tree as CLI11 apps through Bind, parses, finds the deepest command named and calls
 * its hooks. CLI11 writes flag values straight into the callers' variables, so these must outlive
 * Execute. Help text is made from the tree itself, not by CLI11.
 */
#include "platform/cli.h"

#include <algorithm>
#include <map>
#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace tulvo::platform::cli {

namespace {

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace

// Works in two passes, as the widest left column must be known before padding. With "  -h, --help"
// (12) and "      --path string" (19) the first gets 19 - 12 + 3 = 10 spaces and the second 3.
// flags is a copy, so sorting leaves the caller's order alone.
std::string FlagUsages(std::vector<Flag> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag& a, const Flag& b) { return a.Name < b.Name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t maxlen = 0;
  for (const auto& f : flags) {
    std::string left = f.Shorthand.empty() ? fmt::format("      --{}", f.Name) : fmt::format("  -{}, --{}", f.Shorthand, f.Name);
    if (f.kind == Flag::Kind::String) left += " string";
    maxlen = std::max(maxlen, left.size());
    std::string right = f.Usage;
    if (!f.DefaultIsZero()) {
      right += f.kind == Flag::Kind::String ? fmt::format(" (default {})", GoQuote(f.DefValue)) : fmt::format(" (default {})", f.DefValue);
    }
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left + std::string(maxlen - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

// Takes ownership; the returned pointer stays valid as more children are added, since a growing
// vector moves only the unique_ptrs.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

void Command::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  BoolVarP(p, std::move(name), "", def, std::move(usage));
}

// The default goes into *p at once, so the variable holds it even when the flag is not given.
void Command::BoolVarP(bool* p, std::string name, std::string shorthand, bool def, std::string usage) {
  *p = def;
  Flag f;
  f.Name = std::move(name);
  f.Shorthand = std::move(shorthand);
  f.Usage = std::move(usage);
  f.DefValue = def ? "true" : "false";
  f.kind = Flag::Kind::Bool;
  f.boolVar = p;
  flags_.push_back(std::move(f));
}

void Command::StringVarP(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage) {
  *p = def;
  Flag f;
  f.Name = std::move(name);
  f.Shorthand = std::move(shorthand);
  f.Usage = std::move(usage);
  f.DefValue = std::move(def);
  f.kind = Flag::Kind::String;
  f.stringVar = p;
  flags_.push_back(std::move(f));
}

void Command::PersistentStringVar(std::string* p, std::string name, std::string def, std::string usage) {
  StringVarP(p, std::move(name), "", std::move(def), std::move(usage));
  flags_.back().Persistent = true;
}

std::string Command::Name() const {
  auto pos = Use.find(' ');
  return pos == std::string::npos ? Use : Use.substr(0, pos);
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
  // Every command has at least its help flag.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailableCommand(); });
}

bool Command::IsAvailableCommand() const {
  if (Hidden || !Deprecated.empty()) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::IsAdditionalHelpTopicCommand() const {
  if (Runnable() || !Deprecated.empty() || Hidden) return false;
  return !HasAvailableSubCommands();
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command* Command::Find(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// This flag has no boolVar, which is why Bind skips flags named help: binding one would
// dereference a null pointer.
void Command::InitDefaultHelpFlag() {
  for (const auto& f : flags_) {
    if (f.Name == "help") return;
  }
  Flag f;
  f.Name = "help";
  f.Shorthand = "h";
  f.Usage = "help for " + Name();
  f.DefValue = "false";
  flags_.push_back(std::move(f));
}

std::vector<Flag> Command::LocalFlags() const { return flags_; }

// Walks from the parent to the root, so for equal names the nearest definition wins, and an own
// flag hides them all. Bind depends on this: CLI11 throws when one app gets the same option name
// twice.
std::vector<Flag> Command::InheritedFlags() const {
  std::vector<Flag> out;
  for (const Command* a = parent_; a; a = a->parent_) {
    for (const auto& f : a->flags_) {
      if (!f.Persistent) continue;
      bool shadowed = std::any_of(flags_.begin(), flags_.end(), [&](const Flag& o) { return o.Name == f.Name; }) ||
                      std::any_of(out.begin(), out.end(), [&](const Flag& o) { return o.Name == f.Name; });
      if (!shadowed) out.push_back(f);
    }
  }
  return out;
}

std::string Command::Help() const {
  std::string s;
  std::string text = Long.empty() ? Short : Long;
  if (!text.empty()) s += text + "\n\n";
  s += "Usage:\n";
  if (Runnable()) s += "  " + UseLine() + "\n";
  if (HasAvailableSubCommands()) s += "  " + CommandPath() + " [command]\n";
  if (HasAvailableSubCommands()) {
    s += "\nAvailable Commands:\n";
    // Eleven is the least width: a name of 4 letters is followed by 11 - 4 + 1 = 8 spaces, and a
    // name longer than 11 widens the column for all.
    size_t width = 11;
    for (const Command* c : Commands()) {
      if (c->IsAvailableCommand()) width = std::max(width, c->Name().size());
    }
    for (const Command* c : Commands()) {
      if (!c->IsAvailableCommand()) continue;
      s += "  " + c->Name() + std::string(width - c->Name().size() + 1, ' ') + c->Short + "\n";
    }
  }
  std::vector<Flag> local = flags_;
  if (std::none_of(local.begin(), local.end(), [](const Flag& f) { return f.Name == "help"; })) {
    Flag h;
    h.Name = "help";
    h.Shorthand = "h";
    h.Usage = "help for " + Name();
    h.DefValue = "false";
    local.push_back(h);
  }
  s += "\nFlags:\n" + FlagUsages(local);
  auto inherited = InheritedFlags();
  if (!inherited.empty()) s += "\nGlobal Flags:\n" + FlagUsages(inherited);
  if (HasAvailableSubCommands()) {
    s += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", CommandPath());
  }
  return s;
}

namespace {

struct Bound {
  Command* cmd;
  CLI::App* app;
  bool help = false;
  std::vector<std::string> args;
};

void Bind(Command* cmd, CLI::App* app, std::vector<std::unique_ptr<Bound>>& all) {
  // Each Bound is allocated on its own because CLI11 keeps references to help and args, which must
  // not move when the vector grows. Parents are added before their children, so the root comes
  // first.
  all.push_back(std::make_unique<Bound>(Bound{cmd, app}));
  Bound* b = all.back().get();
  app->set_help_flag();  // help is ours, so it can show the long text
  app->add_flag("-h,--help", b->help);
  app->allow_extras(true);  // unknown words are reported by us, with clearer texts
  std::vector<Flag> flags = cmd->LocalFlags();
  // An inherited flag is bound here as well as on its owner, to the same variable, so it works
  // before or after the sub-command's name.
  for (const auto& f : cmd->InheritedFlags()) flags.push_back(f);
  for (const auto& f : flags) {
    if (f.Name == "help") continue;
    std::string names = f.Shorthand.empty() ? "--" + f.Name : "-" + f.Shorthand + ",--" + f.Name;
    if (f.kind == Flag::Kind::Bool) {
      app->add_flag(names, *f.boolVar, f.Usage);
    } else {
      app->add_option(names, *f.stringVar, f.Usage);
    }
  }
  auto children = cmd->Commands();
  // Only a leaf takes free words. On a group they stay extras, which Execute reports as unknown
  // commands; the empty group name hides the option from CLI11's help.
  if (children.empty()) {
    app->add_option("args", b->args)->group("");
  } else {
    app->require_subcommand(0, 1);
    for (Command* c : children) Bind(c, app->add_subcommand(c->Name(), c->Short), all);
  }
}

}  // namespace

int Command::Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app(Short, Name());
  std::vector<std::unique_ptr<Bound>> bound;
  Bind(this, &app, bound);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last-first

  auto fail = [&](Command* at, const std::string& msg) {
    err << "Error: " << msg << "\n";
    err << "Run '" << at->CommandPath() << " --help' for usage.\n";
    return 1;
  };

  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return fail(this, e.what());
  }

  // The deepest command that was named.
  Bound* sel = bound.front().get();
  for (;;) {
    // At most one sub-command is parsed per level, so the front one is the way down; none ends the
    // walk.
    auto subs = sel->app->get_subcommands();
    if (subs.empty()) break;
    auto it = std::find_if(bound.begin(), bound.end(), [&](const auto& b) { return b->app == subs.front(); });
    if (it == bound.end()) break;
    sel = it->get();
  }

  // Leftovers are checked before help, so an unknown flag next to --help is still an error. Each
  // app lists its own leftovers: with a root named app, "app nope" reports nope as unknown for
  // "app".
  for (const auto& b : bound) {
    for (const auto& extra : b->app->remaining()) {
      if (!extra.empty() && extra[0] == '-') return fail(sel->cmd, "unknown flag: " + extra);
      return fail(sel->cmd, fmt::format("unknown command \"{}\" for \"{}\"", extra, b->cmd->CommandPath()));
    }
  }

  Command* c = sel->cmd;
  // Help and groups without Run end with 0 and call no hook; past this point Run is set.
  if (sel->help || (!c->Runnable())) {
    out << c->Help();
    return 0;
  }
  // The search starts at the command itself and stops at the first hook, so a child's hook
  // replaces those of its ancestors. The hook gets the chosen command, not the one that owns the
  // hook.
  for (Command* a = c; a; a = a->parent_) {
    if (a->PersistentPreRun) {
      a->PersistentPreRun(*c, sel->args);
      break;
    }
  }
  if (c->PreRun) c->PreRun(*c, sel->args);
  c->Run(*c, sel->args);
  return 0;
}

}  // namespace tulvo::platform::cli
