/*
 * Builds the commands that print the version banner and generate the command documentation. Their
 * constructors only register words, flags and a callback; the work happens when the callback runs,
 * with the flag values read from namespace-scope variables.
 */
#include <cstdio>

#include "common/log/log.h"
#include "docs/docs.h"
#include "tulvo-sync/cmd/cmd.h"
#include "tulvo-sync/common/version.h"

namespace tulvo::agent::cmd {

using platform::cli::Command;

namespace {

// The callback captures nothing and reads this after NewDocCmd has returned, so it cannot be a
// local of that function.
std::string docPath;

void PrintVersion() {
  std::string banner = common::VersionBanner(common::PackageLabel, common::Version, common::BuildStamp, common::BuildRevision);
  // Written by length, so the banner goes out exactly as built, with no newline added here.
  std::fwrite(banner.data(), 1, banner.size(), stdout);
}

}  // namespace

std::unique_ptr<Command> NewVersionCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "version";
  c->Short = "Display version";
  c->Run = [](Command&, const std::vector<std::string>&) { PrintVersion(); };
  return c;
}

std::unique_ptr<Command> NewDocCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "doc";
  c->Short = "Generate MD and YAML documentation for all TulvoClient CLI commands";
  c->Long =
      "Generate Markdown documentation for the Tulvo Client command line tool.\n"
      "Provide a target folder where to put the generated files.\n"
      "This command also generates YAML files in the format of the Dovra Docs site.\n";
  c->StringVarP(&docPath, "path", "p", "", "Target folder where to put the files");
  c->StringVarP(&docs::DovraDocsMenuName, "menu", "m", "menu-admin-guide-v7", "Dovra Docs menu name");
  c->Run = [](Command& cmd, const std::vector<std::string>&) {
    // Leaving out the path flag keeps its empty default, which is reported before any generation
    // starts.
    if (docPath.empty()) log::Fatal("Please provide a path to store output files");
    // GenMarkdownTree takes only the command tree and the folder; this label and the menu name are
    // passed through globals of docs, so both must be set before the call.
    docs::DovraDocsGeneratedBy = common::PackageLabel + " v" + common::Version;
    // Starts at the root, so the whole command tree is documented and not just this command.
    if (auto err = docs::GenMarkdownTree(*cmd.Root(), docPath); !err.ok()) log::Fatal(err.Message());
  };
  return c;
}

}  // namespace tulvo::agent::cmd
