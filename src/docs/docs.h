// Documentation pages of a command tree: for every documented command a
// Markdown page and a YAML descriptor for the documentation site.
#pragma once

#include <functional>
#include <string>

#include "platform/cli.h"
#include "rt/error.h"

namespace tulvo::docs {

// Written after "menu_name: " in every descriptor.
extern std::string DovraDocsMenuName;  // "menu-admin-guide-v7"
// Written in the generated-by line of every page; empty: no such line.
extern std::string DovraDocsGeneratedBy;

using FilePrepender = std::function<std::string(const std::string& filename)>;
using LinkHandler = std::function<std::string(const std::string& filename)>;

// "tulvo-sync_add.md" -> "tulvo-sync-add".
std::string DefaultLinkHandler(const std::string& filename);

// The command's path with the root named by the program's file name alone,
// so pages do not depend on how the program was invoked ("tulvo-sync add").
std::string DocPath(const platform::cli::Command& cmd);

// Writes folder/<path with "_">.md and .yaml for the command and every
// documented descendant (pre-order, children by name), numbering them from 1
// within the process. The folder is created when missing. The first error
// ends the walk.
rt::Error GenMarkdownTree(platform::cli::Command& cmd, const std::string& folder);
rt::Error GenMarkdownTreeCustom(platform::cli::Command& cmd, const std::string& folder, const FilePrepender& prepender,
                                const LinkHandler& linkHandler);
// One command's page.
std::string GenMarkdownCustom(platform::cli::Command& cmd, const LinkHandler& linkHandler);
// One command's descriptor.
std::string GenDovraYaml(const platform::cli::Command& cmd, int position);

// Documented: available, and not a help topic without action.
bool IsDocumented(const platform::cli::Command& cmd);

}  // namespace tulvo::docs
