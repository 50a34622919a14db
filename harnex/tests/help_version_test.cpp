// The informational options: which argument lists they answer, what they
// write, and that every other argument list keeps its old outcome.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launch/cli.h"

namespace harnex {
namespace {

// A pipe whose read end collects what run_wrapper writes.
struct Pipe {
  // -1 marks an end that is already closed, so neither the destructor nor drain closes a
  // descriptor twice.
  int read_end = -1;
  int write_end = -1;
  // A failed pipe() is recorded as a test failure but does not end construction.
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Closes the write end first, so the read loop sees end-of-file once everything run_wrapper
  // wrote has been consumed; with the write end still open, read would block forever. Call it
  // once, after run_wrapper has returned.
  std::string drain() {
    ::close(write_end);
    write_end = -1;
    std::string out;
    char buf[4096];
    // Reads until read returns 0 at end-of-file or -1 on an error; either way the bytes gathered
    // so far are returned.
    for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// Only a sole argument that equals --help, -h or --version byte for byte is an information
// request. There is no case folding, no trimming and no -V, and anything beside it, before it or
// after a -- separator yields nullopt.
TEST(InformationRequest, OnlyTheSoleArgument) {
  using I = InformationRequest;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<I> expected;
  };
  const Case cases[] = {
      {"Help", {"--help"}, I::Help},
      {"ShortHelp", {"-h"}, I::Help},
      {"Version", {"--version"}, I::Version},
      {"NoArguments", {}, std::nullopt},
      {"HelpBeforeSeparator", {"--help", "--", "ls"}, std::nullopt},
      {"VersionBeforeSeparator", {"--version", "--", "ls"}, std::nullopt},
      {"HelpAfterMode", {"--dry-run", "--help"}, std::nullopt},
      {"HelpWithExtra", {"--help", "extra"}, std::nullopt},
      {"AfterSeparator", {"--", "--help"}, std::nullopt},
      {"UpperCase", {"--HELP"}, std::nullopt},
      {"ShortVersion", {"-V"}, std::nullopt},
      {"TrailingBlank", {"--version "}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(information_request(c.args), c.expected);
  }
}

TEST(InformationRequest, VersionTextCarriesTheProjectVersion) {
  EXPECT_EQ(version_text(), std::string("harnex ") + HARNEX_VERSION + "\n");
}

// Each informational option writes its exact text to the given output descriptor and returns exit
// status 0.
TEST(RunWrapper, WritesTheInformationAndSucceeds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> guard;
    std::string out;
  };
  const Case cases[] = {
      {"Help", {"--help"}, std::nullopt, std::string(help_text())},
      {"ShortHelp", {"-h"}, std::nullopt, std::string(help_text())},
      {"Version", {"--version"}, std::nullopt, version_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    // The first member of WrapperEnvironment is the guard value; nullopt here means no guard is
    // set.
    const auto status = run_wrapper(c.args, WrapperEnvironment{c.guard, {}, {}}, -1, out.write_end);
    // ASSERT ends the test before *status could dereference an error.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(out.drain(), c.out);
  }
}

// Any argument list other than a sole informational option takes the normal error path. A set
// guard outranks everything, even --help alone, and the values yes, on, YES and 1 all trigger it.
// No error case writes anything to the output.
TEST(RunWrapper, OtherArgumentListsKeepTheirErrors) {
  using K = WrapperErrorKind;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> guard;
    K kind;
  };
  const Case cases[] = {
      {"UnknownOption", {"--bogus", "--", "ls"}, std::nullopt, K::UnexpectedArgument},
      {"HelpWithCommand", {"--help", "--", "ls"}, std::nullopt, K::UnexpectedArgument},
      {"VersionWithCommand", {"--version", "--", "ls"}, std::nullopt, K::UnexpectedArgument},
      {"HelpAfterMode", {"--dry-run", "--help", "--", "ls"}, std::nullopt,
       K::UnexpectedArgument},
      {"HelpWithExtra", {"--help", "extra"}, std::nullopt, K::UnexpectedArgument},
      {"HelpTwice", {"--help", "--help"}, std::nullopt, K::UnexpectedArgument},
      {"NoArguments", {}, std::nullopt, K::MissingSeparator},
      {"GuardWinsBesideOtherArguments", {"--help", "--", "ls"}, "yes", K::RecursionGuard},
      {"GuardWinsWithNoArguments", {}, "on", K::RecursionGuard},
      {"GuardWinsOverHelp", {"--help"}, "YES", K::RecursionGuard},
      {"GuardWinsOverVersion", {"--version"}, "1", K::RecursionGuard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    const auto status = run_wrapper(c.args, WrapperEnvironment{c.guard, {}, {}}, -1, out.write_end);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), c.kind);
    EXPECT_EQ(out.drain(), "");
  }
}

// Words after -- belong to the child command, so --version there is run rather than answered.
// build_wrapper_request likewise keeps --help and -h as the command's words in interactive-launch
// mode.
TEST(RunWrapper, HelpAndVersionAfterSeparatorAreCommandWords) {
  Pipe out;
  const auto status =
      run_wrapper({"--dry-run", "--", "--version"}, WrapperEnvironment{}, -1, out.write_end);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out.drain(), "");  // a dry run prints nothing: --version was the command
  const auto request = build_wrapper_request({"--", "--help", "-h"}, WrapperEnvironment{});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->mode, WrapperMode::InteractiveLaunch);
  EXPECT_EQ(request->plan.config.command, (std::vector<std::string>{"--help", "-h"}));
}

// A failed write of help or version text still returns a status, not an error, but that status is
// information_write_failed_status instead of 0.
TEST(RunWrapper, AnUnwritableOutputIsNotSuccess) {
  Pipe out;
  ::close(out.read_end);  // the reader is gone: EPIPE (SIGPIPE is ignored here)
  out.read_end = -1;
  // Ignoring SIGPIPE before the writes keeps its default action from killing the test process, so
  // the write reports EPIPE instead.
  const auto old_handler = ::signal(SIGPIPE, SIG_IGN);
  for (const char* arg : {"--help", "--version"}) {
    SCOPED_TRACE(arg);
    const auto status = run_wrapper({arg}, WrapperEnvironment{}, -1, out.write_end);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, information_write_failed_status);
  }
  ::signal(SIGPIPE, old_handler);
}

// Every option name must appear somewhere in the help, and the help must end in a newline.
TEST(HelpText, NamesEveryOptionAndStaysWithinEightyColumns) {
  const std::string text(help_text());
  for (const char* option : {"--dry-run", "--plan-json", "--exec-fixture", "--exec-fixture-json",
                             "--read-only-output-json", "--persistent-session-json", "--backend",
                             "host-pty", "process-fixture", "--help", "-h", "--version"}) {
    SCOPED_TRACE(option);
    EXPECT_NE(text.find(option), std::string::npos);
  }
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::size_t start = 0;
  // end - start is a line's length without its newline, so the limit of 79 keeps each line within
  // 80 columns. For "ab\ncd\n" the loop checks lengths 2 and 2, then stops when find returns npos
  // after the last newline. Because the text ends in a newline, no line goes unchecked.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 79u) << text.substr(start, end - start);
  }
}

}  // namespace
}  // namespace harnex
