// TokenCommand: a program of the administrator's whose standard output is a
// relay's OAuth2 access token. Its value is split into the program and its
// arguments at blanks, double quotes grouping (no shell, no other quoting);
// the program runs with a time limit, and a failure's text carries what it
// wrote to standard error, never what it wrote to standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Exception.h"

namespace tw {

// The token could not be had; the text names the relay's setting and why.
TW_DECLARE_EXCEPTION(ETokenError, Exception);

// "prog -a \"two words\" \"\"" -> {"prog", "-a", "two words", ""}. Raises
// ETokenError for an unclosed quote.
std::vector<std::string> SplitCommandLine(const std::string& text);

// Runs the command and returns the first line of its output, blanks around
// it dropped. `where` names the setting for texts ("TokenCommand of relay
// smtp.example.com"). Raises ETokenError when it cannot be started, ends
// with another status than 0, outlives `timeoutSeconds`, or prints nothing.
std::string TokenFromCommand(const std::string& commandLine, uint32_t timeoutSeconds, const std::string& where);

}  // namespace tw
