// TokenCommand: the value split into a program and its arguments, and the
// program's output taken as the access token, with its failures, its time
// limit and its error text in the reason.
#include "mailer/TokenCommand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "support/TempDir.h"

namespace tw {
namespace {

using testing::HasSubstr;

TEST(TokenCommand, SplitsAtBlanksWithDoubleQuotesGrouping) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"prog", {"prog"}},
      {"  /usr/bin/oauth2 --account  ann@example.org ", {"/usr/bin/oauth2", "--account", "ann@example.org"}},
      {"prog \"two words\" \"\" last", {"prog", "two words", "", "last"}},
      {"prog pre\"fix and\"post", {"prog", "prefix andpost"}},
      {"prog 'single' $HOME;x", {"prog", "'single'", "$HOME;x"}},  // no shell: taken as written
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitCommandLine(c.text), c.words);
  }
  EXPECT_THROW(SplitCommandLine("prog \"open"), ETokenError);
}

TEST(TokenCommand, PrintsATokenFailsWithItsReasonOrIsStoppedAtTheTimeLimit) {
  test::TempDir dir;
  test::WriteFile(dir / "token", "tok-123\nsecond line ignored\n");
  const std::string where = "TokenCommand of Relays\\smtp.example.com";
  EXPECT_EQ(TokenFromCommand("/bin/cat \"" + (dir / "token") + "\"", 5, where), "tok-123");

  struct Case {
    std::string command;
    uint32_t timeout;
    std::vector<std::string> reason;
  } cases[] = {
      {"/bin/sh -c \"echo no grant for ann >&2; exit 3\"",
       5,
       {where + ": /bin/sh failed with exit status 3: no grant for ann"}},
      {"/bin/sh -c \"kill -TERM $$\"", 5, {"ended by signal " + std::to_string(SIGTERM)}},
      {"/bin/true", 5, {"/bin/true printed no token"}},
      {"/nonexistent/token-helper", 5, {"/nonexistent/token-helper cannot be started: No such file or directory"}},
      {"", 5, {where + " names no program"}},
      // Its helper keeps the output open too: the whole group is stopped.
      {"/bin/sh -c \"sleep 60 & sleep 60\"", 1, {"did not finish within 1 seconds (TokenTimeout); it was stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto start = std::chrono::steady_clock::now();
    try {
      TokenFromCommand(c.command, c.timeout, where);
      ADD_FAILURE() << "no error";
    } catch (const ETokenError& e) {
      for (const std::string& part : c.reason) EXPECT_THAT(e.Message(), HasSubstr(part));
    }
    // The limit holds on a loaded machine with room to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  }
}

}  // namespace
}  // namespace tw
