// A command tree with sub-commands, flags and generated help, parsed with
// CLI11. Commands carry what help and the documentation generator need
// (short and long texts, usage line, flags with defaults, parent, children).
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo::platform::cli {

class Command;
using RunFunc = std::function<void(Command& cmd, const std::vector<std::string>& args)>;

struct Flag {
  enum class Kind { Bool, String };
  std::string Name;
  std::string Shorthand;  // one letter or empty
  std::string Usage;
  std::string DefValue;  // as text: "false", "menu-admin-guide-v7"
  Kind kind = Kind::Bool;
  bool Persistent = false;  // inherited by every descendant
  bool* boolVar = nullptr;
  std::string* stringVar = nullptr;

  std::string TypeName() const { return kind == Kind::Bool ? "bool" : "string"; }
  bool DefaultIsZero() const { return kind == Kind::Bool ? DefValue == "false" : DefValue.empty(); }
};

// The aligned listing of flags: "  -p, --path string   Target folder ..."
// with " (default ...)" for non-zero defaults, sorted by name.
std::string FlagUsages(std::vector<Flag> flags);

class Command {
 public:
  std::string Use;  // its first word is the command's name
  std::string Short;
  std::string Long;
  std::string Example;
  std::string Deprecated;
  bool Hidden = false;
  bool DisableAutoGenTag = false;
  RunFunc PersistentPreRun;
  RunFunc PreRun;
  RunFunc Run;

  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command* AddCommand(std::unique_ptr<Command> child);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void BoolVarP(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  void StringVarP(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage);
  // The same, inherited by all descendants.
  void PersistentStringVar(std::string* p, std::string name, std::string def, std::string usage);

  std::string Name() const;
  // The names from the root down to this command, joined by spaces.
  std::string CommandPath() const;
  // The command path and the rest of Use, with " [flags]" when it has flags.
  std::string UseLine() const;
  Command* Parent() const { return parent_; }
  bool HasParent() const { return parent_ != nullptr; }
  Command* Root();
  bool Runnable() const { return static_cast<bool>(Run); }
  // Not hidden, not deprecated, and runnable or with an available child.
  bool IsAvailableCommand() const;
  // A help topic: not runnable and without available children.
  bool IsAdditionalHelpTopicCommand() const;
  bool HasAvailableSubCommands() const;
  // Children sorted by name (byte order).
  std::vector<Command*> Commands() const;
  Command* Find(std::string_view name) const;

  // Adds "-h, --help" ("help for <name>") when missing.
  void InitDefaultHelpFlag();
  // Own flags (with help once initialised) and those inherited from ancestors.
  std::vector<Flag> LocalFlags() const;
  std::vector<Flag> InheritedFlags() const;

  std::string Help() const;

  // Parses the arguments (without the program path) and runs the chosen
  // command: the nearest persistent pre-run up the tree, its pre-run, its run.
  // Returns the exit code: 0 after a run or help, 1 with an error on `err`
  // for an unknown command or flag or a bad flag value.
  int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

 private:
  std::vector<Flag> flags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
};

}  // namespace tulvo::platform::cli
