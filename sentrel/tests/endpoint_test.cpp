/*
 * Table-driven checks of endpoint text rules, each case run under SCOPED_TRACE so a failure names
 * its case. They cover the verdict of a POSIX socket path, its byte length once invalid bytes are
 * replaced, and its redacted label. They also cover named-pipe validation with the current-user
 * plan built on it, the redacted pipe display, and the UTF-8 and white-space helpers those rules
 * rest on. Every expected value is written out, so each case records one boundary: a length limit,
 * a prefix, a character class or the order in which the checks run.
 */
#include <gtest/gtest.h>

#include <string>

#include "posix_ipc.h"
#include "text.h"
#include "windows_ipc.h"

namespace sentrel {
namespace {

using posix_ipc::SocketPathVerdict;

TEST(PosixSocketPath, VerdictOfFirstFailingCheck) {
  struct Case {
    const char* name;
    std::string path;
    SocketPathVerdict verdict;
  };
  // A file name of 65 bytes is refused and 64 bytes is accepted, so this string and its
  // one-shorter substring sit on both sides of that limit.
  const std::string long_name(65, 'a');
  // 1 + 40 + 1 + 58 = 100 bytes, which the cases below expect to be the longest valid path;
  // appending "a" gives 101 and TooLong.
  const std::string path100 = "/" + std::string(40, 'd') + "/" + std::string(58, 'f');
  const Case cases[] = {
      {"plain", "/tmp/agent.sock", SocketPathVerdict::Valid},
      {"relative", "tmp/agent.sock", SocketPathVerdict::NotAbsolute},
      {"leading space", " /tmp/agent.sock", SocketPathVerdict::NotAbsolute},
      {"dot dot", "/tmp/../agent.sock", SocketPathVerdict::DotComponent},
      {"ends in dot dot", "/tmp/..", SocketPathVerdict::DotComponent},
      {"dot dropped", "/tmp/./agent.sock", SocketPathVerdict::Valid},
      {"repeated separators", "/tmp///agent.sock/", SocketPathVerdict::Valid},
      {"root", "/", SocketPathVerdict::BadFileName},
      {"root dot", "/./", SocketPathVerdict::BadFileName},
      {"space in name", "/tmp/agent sock.sock", SocketPathVerdict::BadFileName},
      {"65 byte name", "/tmp/" + long_name, SocketPathVerdict::BadFileName},
      {"64 byte name", "/tmp/" + long_name.substr(1), SocketPathVerdict::Valid},
      {"non ascii name", "/tmp/\xC3\xA9.sock", SocketPathVerdict::BadFileName},
      {"invalid utf8 name", "/tmp/a\xFF", SocketPathVerdict::BadFileName},
      {"100 bytes", path100, SocketPathVerdict::Valid},
      {"101 bytes", path100 + "a", SocketPathVerdict::TooLong},
      {"invalid bytes count as three",
       "/\xFF\xFF/" + std::string(30, 'd') + "/" + std::string(62, 'f'),
       SocketPathVerdict::TooLong},
      {"double slash", "//server/x.sock", SocketPathVerdict::RemoteLooking},
      {"backslashes", "\\\\server\\x", SocketPathVerdict::RemoteLooking},
      {"net", "/net/host/x.sock", SocketPathVerdict::RemoteLooking},
      {"network upper", "/NETWORK/x.sock", SocketPathVerdict::RemoteLooking},
      {"ssh upper", "SSH://x", SocketPathVerdict::RemoteLooking},
      {"scheme inside", "/tmp/a://b.sock", SocketPathVerdict::RemoteLooking},
      {"netx is local", "/netx/x.sock", SocketPathVerdict::Valid},
      {"empty", "", SocketPathVerdict::Blank},
      {"white space", " \t\n\xE3\x80\x80", SocketPathVerdict::Blank},
  };
  // The first check that fails decides the verdict. "/tmp/.." is DotComponent and not BadFileName,
  // and the all-white-space text, including U+3000, is Blank.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(posix_ipc::validate_local_posix_socket_path(c.path), c.verdict);
  }
}

// Each invalid sequence counts as the three bytes of U+FFFD: "/\xFF" is 1 + 3 = 4. The truncated
// "\xE2\x82" is one sequence, so it also gives 4 and not 7.
TEST(PosixSocketPath, ByteLengthAfterReplacement) {
  EXPECT_EQ(posix_ipc::path_byte_len("/tmp/a"), 6u);
  EXPECT_EQ(posix_ipc::path_byte_len("/\xFF"), 4u);
  EXPECT_EQ(posix_ipc::path_byte_len("/\xE2\x82"), 4u);  // one truncated sequence
}

// The expected labels show the last six ASCII letters or digits taken from the whole text.
// "/tmp/user-agent.sock" gives "ntsock"; non-ASCII and invalid bytes are skipped ("xy"); text with
// none gives "local".
TEST(PosixSocketPath, RedactedLabelKeepsLastSixLettersOrDigits) {
  struct Case {
    std::string path;
    std::string label;
  };
  const Case cases[] = {
      {"/tmp/user-agent.sock", "posix-socket:redacted:ntsock"},
      {"/tmp/agent-1.sock", "posix-socket:redacted:t1sock"},
      // Scanning the whole text from its end reaches "tmp".
      {"/tmp/__/.__", "posix-socket:redacted:tmp"},
      {"/_/-/.", "posix-socket:redacted:local"},
      {"", "posix-socket:redacted:local"},
      {"/x\xFF\xC3\xA9y", "posix-socket:redacted:xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RedactedPosixEndpointRef::from_path(c.path).label, c.label);
  }
}

// A refused text must give exactly the listed refusal. An accepted one must yield a plan whose
// path equals the input byte for byte, with the current-user scope.
TEST(NamedPipePath, ValidationAndPlan) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<NamedPipeRefusal> refusal;
  };
  const Case cases[] = {
      {"plain", "\\\\.\\pipe\\agent", std::nullopt},
      {"capital prefix", "\\\\.\\PIPE\\agent", std::nullopt},
      {"only backslashes", "\\\\.\\pipe\\\\\\", NamedPipeRefusal::EmptyPipeName},
      {"prefix alone", "\\\\.\\pipe\\", NamedPipeRefusal::EmptyPipeName},
      {"http capitals", "HTTP://host/pipe", NamedPipeRefusal::HttpOrWebsocket},
      {"single backslash", "\\pipe\\agent", NamedPipeRefusal::NoLocalPipePrefix},
      {"blank", " \t ", NamedPipeRefusal::Blank},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto endpoint = WindowsNamedPipeEndpoint::local(c.text);
    if (c.refusal) {
      ASSERT_FALSE(endpoint);
      EXPECT_EQ(endpoint.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(endpoint);
    const auto plan = WindowsNamedPipePlan::current_user_only(*endpoint);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->path, c.text);
    EXPECT_EQ(plan->scope, PipeAccessScope::CurrentUserOnly);
  }
  // Surrounding spaces are trimmed away, and the kept path is the trimmed text itself.
  EXPECT_EQ(WindowsNamedPipeEndpoint::local("  \\\\.\\pipe\\a  ")->path, "\\\\.\\pipe\\a");
  // An endpoint built directly skips local(), so this checks that current_user_only validates the
  // path again and refuses "x" for lacking the prefix.
  const auto forged = WindowsNamedPipePlan::current_user_only(WindowsNamedPipeEndpoint{"x"});
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), NamedPipeRefusal::NoLocalPipePrefix);
}

// Characters, not bytes, are counted: in "x" "é" "€" "ab" the last four are é, €, a and b. The
// newline and ESC in the last case each become U+FFFD.
TEST(NamedPipePath, RedactedKeepsLastFourCharacters) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"\\\\.\\pipe\\agent", "redacted:gent"},
      {"", "redacted:"},
      {"ab", "redacted:ab"},
      {"x\xC3\xA9\xE2\x82\xAC" "ab", "redacted:\xC3\xA9\xE2\x82\xAC" "ab"},
      {"pipe\nx\x1B", "redacted:e\xEF\xBF\xBDx\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RedactedWindowsNamedPipePath::from_sensitive(c.text).display(), c.shown);
  }
}

// Each case is one replacement per maximal invalid prefix. "\xF0\x80" is two because 0x80 is below
// the 0x90 that F0 requires. "\xC0\xAF" is two because C0 never starts a sequence. The F4 case is
// four because 0x90 exceeds F4's limit of 0x8F.
TEST(Text, LossyConversionReplacesMaximalInvalidSequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},
      {"\xE2\x82" "a", r + "a"},
      {"\xF0\x80", r + r},  // 0x80 cannot follow 0xF0
      {"\xED\xA0\x80", r + r + r},  // surrogates are not valid
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xC0\xAF", r + r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_text_lossy(c.in), c.out);
    // Input is valid exactly when lossy conversion leaves it unchanged, so both functions are
    // checked against one table.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, TrimAndTokensUseUnicodeWhiteSpace) {
  // NEL (C2 85), the paragraph separator (E2 80 A9) and a vertical tab are all trimmed, leaving "a
  // b".
  EXPECT_EQ(trim_white_space("\xC2\x85 a b\xE2\x80\xA9\x0B"), "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero width space is not white space
  // Separators here are the Ogham space mark, the narrow no-break space, the medium mathematical
  // space and the ideographic space. None of them is ASCII, so every split goes through the
  // decoding path.
  WhiteSpaceTokens tokens("\xE1\x9A\x80" "A\xE2\x80\xAF" "B\xE2\x81\x9F\xE3\x80\x80");
  EXPECT_EQ(tokens.next(), std::optional<std::string_view>("A"));
  EXPECT_EQ(tokens.next(), std::optional<std::string_view>("B"));
  EXPECT_EQ(tokens.next(), std::nullopt);
}

}  // namespace
}  // namespace sentrel
