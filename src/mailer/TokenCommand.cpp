/*
 * Gets an access token by running a configured program. TokenFromCommand has SplitCommandLine cut
 * the command line into words, passes them to RunProcess, rules out the ways the run can fail, and
 * only then reads the first output line. The failures it finds are raised as ETokenError, their
 * texts opening with the caller's `where`.
 */
#include "mailer/TokenCommand.h"

#include <cstring>

#include "base/StringUtils.h"
#include "platform/Process.h"

namespace tw {

namespace {

constexpr size_t kMaxOutput = size_t{64} * 1024;  // an access token is a few kilobytes at most
constexpr size_t kMaxErrorText = 300;             // of the program's error text in a reason

// The program's error text on one line, shortened.
std::string ErrorText(const std::string& err) {
  std::string line;
  for (char c : err) line += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
  line = Trim(line);
  if (line.size() > kMaxErrorText) line = line.substr(0, kMaxErrorText) + "...";
  return line.empty() ? std::string() : ": " + line;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      // A quote only switches grouping and is itself dropped, wherever it stands: x"a b"y gives
      // the one word xa by.
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      // Testing inWord, not word.empty(), keeps an empty quoted argument while a run of blanks
      // adds nothing.
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) throw ETokenError("unclosed double quote in '" + text + "'");
  if (inWord) words.push_back(word);
  return words;
}

std::string TokenFromCommand(const std::string& commandLine, uint32_t timeoutSeconds, const std::string& where) {
  std::vector<std::string> argv;
  try {
    argv = SplitCommandLine(commandLine);
  } catch (const ETokenError& e) {
    throw ETokenError(where + " cannot be used: " + e.Message());
  }
  // argv[0] is used from here on, in the run and in the texts.
  if (argv.empty()) throw ETokenError(where + " names no program");
  // Its own group: a time-out kills the program and whatever it started.
  TProcessRun how;
  how.captureOut = how.captureErr = true;
  how.maxBytes = kMaxOutput;
  how.waitMs = timeoutSeconds * 1000u;
  how.ownGroup = true;
  const TProcessResult r = RunProcess(argv, how);
  if (r.startError != 0)
    throw ETokenError(where + ": " + argv[0] + " cannot be started: " + std::strerror(r.startError));
  if (r.timedOut)
    throw ETokenError(where + ": " + argv[0] + " did not finish within " + std::to_string(timeoutSeconds) +
                      " seconds (TokenTimeout); it was stopped");
  if (r.signal != 0)
    throw ETokenError(where + ": " + argv[0] + " was ended by signal " + std::to_string(r.signal) + ErrorText(r.err));
  if (r.exitStatus != 0)
    throw ETokenError(where + ": " + argv[0] + " failed with exit status " + std::to_string(r.exitStatus) +
                      ErrorText(r.err));
  // Without a line break find_first_of gives npos and the whole output is taken; "abc\r\nxyz"
  // gives abc. Output that begins with a line break counts as no token.
  std::string token = Trim(r.out.substr(0, r.out.find_first_of("\r\n")));
  if (token.empty()) throw ETokenError(where + ": " + argv[0] + " printed no token");
  return token;
}

}  // namespace tw
