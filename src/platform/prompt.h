// Interactive terminal prompts: a line prompt with an optional default and a
// selection list. On a terminal the input is read key by key (arrows move a
// selection, the first key typed replaces a default); on a pipe, lines are
// read (an empty line takes the default, a selection takes a number).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace tulvo::platform {

// Control-C: "^C"; control-D or the end of the input: "^D".
const rt::Error& ErrPromptInterrupt();
const rt::Error& ErrPromptEOF();

struct PromptIO {
  int in = 0;   // read from
  int out = 1;  // written to
};

// Asks for a line. `def` is shown and taken by Enter; the first key typed
// replaces it.
rt::Result<std::string> PromptLine(std::string_view label, std::string_view def = {}, PromptIO io = {});

// Lets the user choose one of `items`, starting on `start`; returns its
// position. An empty list cannot be chosen from: only ^C / ^D end it.
rt::Result<size_t> PromptSelect(std::string_view label, const std::vector<std::string>& items, size_t start = 0,
                                PromptIO io = {});

}  // namespace tulvo::platform
