/*
 * Tests the line-oriented text front end, in which each input line names a verb followed by
 * white-space-separated tokens, is parsed into a runtime request, and is answered with exactly one
 * JSON line. dispatch_local_service_batch answers a whole text, adding a newline after each
 * answer; input with no lines at all gives a single noop line, and a shutdown line ends the batch
 * with the fixed shutdown line, so later lines go unanswered. Lines that fail to parse are
 * answered with unsupported_operation without reaching the runtime, while unknown verbs do reach
 * it. The per-line functions share one LocalAgentRuntime across calls, so versions and revocations
 * carry over from one line to the next.
 */
#include "service_loop.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace sentrel {
namespace {

// The exact text expected of shutdown_line; unlike the other answers it also reports
// serviceClosing and terminalPlaintextVisible.
constexpr std::string_view shutdown_text =
    R"({"ok":true,"operation":"shutdown","code":"ok","serviceClosing":true,"cloudVisible":false,"terminalPlaintextVisible":false})";
constexpr std::string_view noop_text = R"({"ok":true,"operation":"noop","code":"ok","cloudVisible":false})";

// A failed batch is recorded and yields an empty string, so the comparison that follows still runs
// and reports the difference.
std::string batch(std::string_view text) {
  auto output = dispatch_local_service_batch(text);
  EXPECT_TRUE(output);
  return output ? *output : std::string();
}

// Parse failures answer with code unsupported_operation under their verb's operation word; unknown
// verbs answer the same way under "unsupported".
std::string reject(std::string_view operation) {
  return R"({"ok":false,"operation":")" + std::string(operation) +
         R"(","code":"unsupported_operation","cloudVisible":false})" "\n";
}

TEST(ServiceLoop, FixedLinesAreExact) {
  EXPECT_EQ(shutdown_line, shutdown_text);
  // The lengths of 122 and 63 bytes pin the whole text, so a changed field or added space fails
  // here.
  EXPECT_EQ(shutdown_line.size(), 122u);
  EXPECT_EQ(noop_line, noop_text);
  EXPECT_EQ(noop_line.size(), 63u);
}

struct BatchCase {
  const char* name;
  std::string input;
  std::string output;
};

// Registering 5 in a fresh runtime steps the version from 0 to 1.
const std::string register5 =
    R"({"ok":true,"operation":"register","code":"ok","sessionId":5,"registryVersion":1,"cloudVisible":false})" "\n";
// A just-registered session reads as pending, with control state registered; the visible control
// always demands encryption, while the session-level flag stays false until it is live and
// attached.
const std::string snapshot5 =
    R"({"ok":true,"operation":"snapshot","code":"ok","sessionCount":1,"registryVersion":1,"sessions":[{"sessionId":5,"lifecycle":"registered","readiness":"pending","visibleControl":{"endpointRef":"redacted:0005","endpointKind":"fixture","controlState":"registered","requiresApplicationLayerEncryption":true,"cloudVisible":false,"terminalBytesVisible":false,"terminalPlaintextVisible":false},"requiresApplicationLayerEncryption":false,"remoteAttached":false,"revoked":false,"capturesExistingProcesses":false,"requiresHarnexLaunch":true,"cloudVisible":false,"terminalPlaintextVisible":false}],"cloudVisible":false})" "\n";
// The snapshot of a runtime that never accepted a change: no sessions and version 0.
const std::string empty_snapshot =
    R"({"ok":true,"operation":"snapshot","code":"ok","sessionCount":0,"registryVersion":0,"sessions":[],"cloudVisible":false})" "\n";

// Tokens after the id are ignored for REGISTER and SNAPSHOT, but HANDOFF needs exactly five
// tokens: id, three counts and a lowercase boolean. Ids must be positive and fit in 64 bits, with
// an optional plus sign, so "+007" registers 7. Verbs must be upper case, and "shutdown" only in
// mixed case stops a batch when it stands alone on its line.
const BatchCase batch_cases[] = {
    {"EmptyBatch", "", std::string(noop_text) + "\n"},
    {"OnlyBlankLines", "\n  \t\r\n\xE3\x80\x80\n\r\n", std::string(noop_text) + "\n"},
    {"RegisterThenSnapshot", "REGISTER 5\nSNAPSHOT\n", register5 + snapshot5},
    {"CarriageReturnsAndNoFinalNewline", "REGISTER 5\r\nSNAPSHOT", register5 + snapshot5},
    {"UnicodeWhiteSpaceSeparates", "\xC2\xA0REGISTER\xE2\x80\x83" "5 extra\nSNAPSHOT x\n",
     register5 + snapshot5},
    {"MixedCaseShutdownStopsBatch", "REGISTER 5\nShutdown\nSNAPSHOT\nREGISTER 6\n",
     register5 + std::string(shutdown_text) + "\n"},
    {"ShutdownFirst", " SHUTDOWN \nREGISTER 5\n", std::string(shutdown_text) + "\n"},
    {"ShutdownWithMoreWordsIsUnknownVerb", "shutdown now\n", reject("unsupported")},
    {"RegisterWithoutValidIdKeepsVersion",
     "REGISTER 0\nREGISTER -3\nREGISTER\nREGISTER +\nREGISTER 5x\nREGISTER 18446744073709551616\n"
     "SNAPSHOT\n",
     reject("register") + reject("register") + reject("register") + reject("register") +
         reject("register") + reject("register") + empty_snapshot},
    {"LargestIdAndPlusSign", "REGISTER 18446744073709551615\nREGISTER +007\n",
     R"({"ok":true,"operation":"register","code":"ok","sessionId":18446744073709551615,"registryVersion":1,"cloudVisible":false})" "\n"
     R"({"ok":true,"operation":"register","code":"ok","sessionId":7,"registryVersion":2,"cloudVisible":false})" "\n"},
    {"ParseFailuresPerVerb",
     "UPDATE_RUNNING 0\nATTACH\nREVOKE -1\nREADINESS x\nHANDOFF 0 1 2 3 true\n",
     reject("update") + reject("attach") + reject("revoke") + reject("readiness") +
         reject("terminal_handoff")},
    {"MalformedHandoff",
     "REGISTER 5\nHANDOFF 5 1 2 3 true extra\nHANDOFF 5 1 2 3 True\nHANDOFF 5 1 2 3\n"
     "HANDOFF 5 1 -2 3 false\nHANDOFF 5\n",
     register5 + reject("terminal_handoff") + reject("terminal_handoff") +
         reject("terminal_handoff") + reject("terminal_handoff") + reject("terminal_handoff")},
    {"Handoff", "REGISTER 5\nHANDOFF 5 0 +18 3 false\n",
     register5 +
         R"({"ok":true,"operation":"terminal_handoff","code":"ok","sessionId":5,"backend":"process-fixture","phase":"forwarding","inputByteCount":0,"outputByteCount":18,"frameCount":3,"outputTruncated":false,"exitCode":null,"requiresApplicationLayerEncryption":true,"terminalPlaintextVisible":false,"cloudVisible":false})" "\n"},
    {"LowerCaseVerbIsUnknown", "attach 5\nregister 5\nSNAPSHOT\n",
     reject("unsupported") + reject("unsupported") + empty_snapshot},
    {"UnknownSessionAndRevoked",
     "ATTACH 9\nREGISTER 5\nREVOKE 5\nATTACH 5\nREADINESS 5\nHANDOFF 5 1 1 1 true\n",
     R"({"ok":false,"operation":"attach","code":"unknown_session","cloudVisible":false})" "\n" +
         register5 +
         R"({"ok":true,"operation":"revoke","code":"ok","sessionId":5,"registryVersion":2,"cloudVisible":false})" "\n"
         R"({"ok":false,"operation":"attach","code":"revoked","cloudVisible":false})" "\n"
         R"({"ok":true,"operation":"readiness","code":"ok","sessionId":5,"readiness":"revoked","requiresApplicationLayerEncryption":false,"visibleControl":{"endpointRef":"redacted:0005","endpointKind":"fixture","controlState":"revoked","requiresApplicationLayerEncryption":true,"cloudVisible":false,"terminalBytesVisible":false,"terminalPlaintextVisible":false},"cloudVisible":false})" "\n"
         R"({"ok":false,"operation":"terminal_handoff","code":"revoked","cloudVisible":false})" "\n"},
    {"RunningAttachedReadiness",
     "REGISTER 20007\nUPDATE_RUNNING 20007\nATTACH 20007\nREADINESS 20007\nREVOKE_ALL\n",
     R"({"ok":true,"operation":"register","code":"ok","sessionId":20007,"registryVersion":1,"cloudVisible":false})" "\n"
     R"({"ok":true,"operation":"update","code":"ok","sessionId":20007,"registryVersion":2,"cloudVisible":false})" "\n"
     R"({"ok":true,"operation":"attach","code":"ok","sessionId":20007,"registryVersion":3,"cloudVisible":false})" "\n"
     R"({"ok":true,"operation":"readiness","code":"ok","sessionId":20007,"readiness":"live_remote_encrypted","requiresApplicationLayerEncryption":true,"visibleControl":{"endpointRef":"redacted:0007","endpointKind":"fixture","controlState":"live_local","requiresApplicationLayerEncryption":true,"cloudVisible":false,"terminalBytesVisible":false,"terminalPlaintextVisible":false},"cloudVisible":false})" "\n"
     R"({"ok":true,"operation":"revoke_all","code":"ok","revokedSessionCount":1,"registryVersion":4,"cloudVisible":false})" "\n"},
};

// Each BatchCase runs as its own test, named after the case.
class Batch : public testing::TestWithParam<BatchCase> {};

TEST_P(Batch, AnswersEveryLineExactly) {
  EXPECT_EQ(batch(GetParam().input), GetParam().output);
}

// gtest requires parameter names made of letters, digits and underscores, which is why the case
// names are written in CamelCase.
INSTANTIATE_TEST_SUITE_P(Lines, Batch, testing::ValuesIn(batch_cases),
                         [](const testing::TestParamInfo<BatchCase>& p) { return p.param.name; });

// Encodes one code point as UTF-8 in one, two or three bytes, which covers every code point used
// here, since all are below U+10000; for example U+00A0 gives 0xC0 | 2 = C2, then 0x80 | 0x20 =
// A0.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// Every white-space character separates tokens and is trimmed, in the verb,
// between tokens, on a blank line and around the shutdown word; characters
// that merely look blank are token characters.
TEST(ServiceLoop, UnicodeWhiteSpaceAndLookAlikes) {
  std::vector<char32_t> white_space = {0x09, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,
                                       0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Adds the eleven code points U+2000 to U+200A.
  for (char32_t c = 0x2000; c <= 0x200A; ++c) white_space.push_back(c);
  for (const char32_t c : white_space) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c));
    const std::string w = utf8(c);
    // Puts w before the verb, doubles it between tokens, fills a whole line with it and surrounds
    // a mixed-case shutdown word with it; the REGISTER 6 after shutdown gets no answer.
    EXPECT_EQ(batch(w + "REGISTER" + w + w + "5" + w + "\n" + w + "\n" + w + "sHuTdOwN" + w +
                    "\nREGISTER 6\n"),
              register5 + std::string(shutdown_text) + "\n");
    // Lines made only of white space give the noop answer, just as an empty batch does.
    EXPECT_EQ(batch(w + w + "\n" + w), std::string(noop_text) + "\n");
  }
  for (const char32_t c : {char32_t{0x00}, char32_t{0x1C}, char32_t{0x1F}, char32_t{0x7F},
                           char32_t{0x180E}, char32_t{0x200B}, char32_t{0x2060},
                           char32_t{0xFEFF}}) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c));
    const std::string x = utf8(c);
    // Joined to the verb, the character makes it an unknown verb.
    EXPECT_EQ(batch("REGISTER" + x + "5\n"), reject("unsupported"));
    // After the id, it makes the id token invalid, so the register line is refused.
    EXPECT_EQ(batch("REGISTER 5" + x + "\n"), reject("register"));
    // Alone on a line it is a token, not a blank line.
    EXPECT_EQ(batch(x + "\n"), reject("unsupported"));
    // The shutdown word is spoiled, so the batch goes on and the register line is answered.
    EXPECT_EQ(batch("shutdown" + x + "\nREGISTER 5\n"), reject("unsupported") + register5);
  }
}

// The readiness and control-state words of every lifecycle, detached,
// attached and revoked, as a readiness line shows them.
TEST(ServiceLoop, ReadinessWordsForEveryLifecycle) {
  struct Case {
    SessionLifecycle lifecycle;
    const char* detached;  // readiness / control state
    const char* attached;
  };
  const Case cases[] = {
      {SessionLifecycle::Planned, "pending/planned", "pending/planned"},
      {SessionLifecycle::Registered, "pending/registered", "pending/registered"},
      {SessionLifecycle::Running, "live_local/live_local", "live_remote_encrypted/live_local"},
      {SessionLifecycle::Forwarding, "live_local/live_local", "live_remote_encrypted/live_local"},
      {SessionLifecycle::Exited, "closed/unavailable", "closed/unavailable"},
      {SessionLifecycle::Failed, "closed/unavailable", "closed/unavailable"},
  };
  // Splits "readiness/control" at the slash into the readiness line for session 3; the
  // session-level encryption flag is true only for live_remote_encrypted.
  const auto line = [](std::string_view words) {
    const std::size_t slash = words.find('/');
    const std::string readiness(words.substr(0, slash));
    return R"({"ok":true,"operation":"readiness","code":"ok","sessionId":3,"readiness":")" +
           readiness + R"(","requiresApplicationLayerEncryption":)" +
           (readiness == "live_remote_encrypted" ? "true" : "false") +
           R"(,"visibleControl":{"endpointRef":"redacted:0003","endpointKind":"fixture","controlState":")" +
           std::string(words.substr(slash + 1)) +
           R"(","requiresApplicationLayerEncryption":true,"cloudVisible":false,"terminalBytesVisible":false,"terminalPlaintextVisible":false},"cloudVisible":false})";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_word(c.lifecycle)));
    LocalAgentRuntime runtime = LocalAgentRuntime::in_memory_for_tests();
    // The line layer returns a call result holding an optional answer; a failure or an empty
    // answer becomes an empty string so the comparison reports it.
    const auto readiness = [&] {
      auto answer = dispatch_local_service_line_with_runtime(runtime, "READINESS 3");
      return answer && *answer ? **answer : std::string();
    };
    ASSERT_TRUE(dispatch_local_service_line_with_runtime(runtime, "REGISTER 3"));
    // The lifecycle is set with a typed UpdateRequest on the same runtime, so the line path and
    // the typed path share one registry.
    ASSERT_TRUE(runtime.dispatch(UpdateRequest{LocalAuthToken::placeholder(), 3,
                                               absent_state_code, 0,
                                               static_cast<std::uint8_t>(c.lifecycle)}));
    EXPECT_EQ(readiness(), line(c.detached));
    ASSERT_TRUE(dispatch_local_service_line_with_runtime(runtime, "ATTACH 3"));
    EXPECT_EQ(readiness(), line(c.attached));
    ASSERT_TRUE(dispatch_local_service_line_with_runtime(runtime, "REVOKE 3"));
    // Revocation reads as revoked for readiness and control state alike, whatever the lifecycle.
    EXPECT_EQ(readiness(), line("revoked/revoked"));
  }
}

TEST(ServiceLoop, SnapshotListsSessionsInIdOrderWithRuntimeKind) {
  auto endpoint = LocalAgentEndpoint::local(LocalAgentEndpointKind::UnixSocket, "/tmp/a.sock");
  ASSERT_TRUE(endpoint);
  // The endpoint's kind appears as the endpointKind of every session in the snapshot.
  LocalAgentRuntime runtime = LocalAgentRuntime::for_endpoint(*endpoint);
  const auto output =
      dispatch_local_service_batch_with_runtime(runtime, "REGISTER 10\nREGISTER 2\nREVOKE 10\nSNAPSHOT\n");
  ASSERT_TRUE(output);
  // Keeps only the last answer, the snapshot, from the batch output.
  const std::string last = output->substr(output->rfind(R"({"ok":true,"operation":"snapshot")"));
  // Session 2 comes before 10 although it was registered later; revoking 10 keeps it in the list
  // with lifecycle registered, and the three changes give version 3.
  EXPECT_EQ(last,
            R"({"ok":true,"operation":"snapshot","code":"ok","sessionCount":2,"registryVersion":3,"sessions":[)"
            R"({"sessionId":2,"lifecycle":"registered","readiness":"pending","visibleControl":{"endpointRef":"redacted:0002","endpointKind":"unix-socket","controlState":"registered","requiresApplicationLayerEncryption":true,"cloudVisible":false,"terminalBytesVisible":false,"terminalPlaintextVisible":false},"requiresApplicationLayerEncryption":false,"remoteAttached":false,"revoked":false,"capturesExistingProcesses":false,"requiresHarnexLaunch":true,"cloudVisible":false,"terminalPlaintextVisible":false},)"
            R"({"sessionId":10,"lifecycle":"registered","readiness":"revoked","visibleControl":{"endpointRef":"redacted:0010","endpointKind":"unix-socket","controlState":"revoked","requiresApplicationLayerEncryption":true,"cloudVisible":false,"terminalBytesVisible":false,"terminalPlaintextVisible":false},"requiresApplicationLayerEncryption":false,"remoteAttached":false,"revoked":true,"capturesExistingProcesses":false,"requiresHarnexLaunch":true,"cloudVisible":false,"terminalPlaintextVisible":false}],"cloudVisible":false})" "\n");
}

TEST(ServiceLoop, ParseFailuresReachNeitherRuntimeNorAudit) {
  LocalAgentRuntime runtime = LocalAgentRuntime::in_memory_for_tests();
  // Each line fails to parse: id 0 in the first two, a missing id in the last.
  for (const char* line : {"REGISTER 0", "HANDOFF 0 1 2 3 true", "READINESS"}) {
    const auto response = dispatch_local_service_line_with_runtime(runtime, line);
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->has_value());
  }
  // Parse failures are answered by the line layer, so the audit list stays empty.
  EXPECT_TRUE(runtime.audit_events().empty());
  // An unknown verb does reach the runtime.
  ASSERT_TRUE(dispatch_local_service_line_with_runtime(runtime, "PING"));
  EXPECT_EQ(runtime.audit_events().size(), 1u);
}

TEST(ServiceLoop, LineLayerAnswersBlankShutdownAndRequests) {
  LocalAgentRuntime runtime = LocalAgentRuntime::in_memory_for_tests();
  // A blank line succeeds but gives no answer.
  const auto blank = dispatch_local_service_line_with_runtime(runtime, " \t\r");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
  const auto shutdown = dispatch_local_service_line_with_runtime(runtime, " sHuTdOwN\r");
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(**shutdown, shutdown_text);
  // Shutdown is answered by the line layer itself and leaves no audit event.
  EXPECT_TRUE(runtime.audit_events().empty());
  // Single-line answers carry no trailing newline; only the batch adds one.
  EXPECT_EQ(*dispatch_local_service_line_with_runtime(runtime, "REGISTER 5"),
            register5.substr(0, register5.size() - 1));
}

TEST(ServiceLoop, ShutdownWordRule) {
  // After trimming, the line must equal "shutdown" ignoring ASCII case.
  EXPECT_TRUE(local_service_line_requests_shutdown("shutdown"));
  EXPECT_TRUE(local_service_line_requests_shutdown("\tSHUTDOWN \r\n"));
  EXPECT_FALSE(local_service_line_requests_shutdown("shut down"));
  EXPECT_FALSE(local_service_line_requests_shutdown("shutdowns"));
  EXPECT_FALSE(local_service_line_requests_shutdown("\xC5\xBFhutdown"));  // long s is not ASCII
}

TEST(ServiceLoop, TokenReaders) {
  // read_u64 accepts only decimal ASCII digits with at most one leading plus sign, within 0 to
  // 2^64 - 1.
  EXPECT_EQ(read_u64(std::nullopt), std::nullopt);
  EXPECT_EQ(read_u64("0"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(read_u64("+42"), std::optional<std::uint64_t>(42));
  EXPECT_EQ(read_u64("18446744073709551615"),
            std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()));
  // Refused: empty text, a bare sign, any minus sign (even on zero), a doubled plus, a decimal
  // point, hex, values past the 64-bit range, and non-ASCII digits.
  for (const char* bad : {"", "+", "-", "-0", "++1", "1.0", "0x1", "18446744073709551616",
                          "99999999999999999999", "\xD9\xA1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(read_u64(std::string_view(bad)), std::nullopt);
  }
  EXPECT_EQ(read_bool("true"), std::optional<bool>(true));
  EXPECT_EQ(read_bool("false"), std::optional<bool>(false));
  // read_bool accepts only the exact lowercase words.
  EXPECT_EQ(read_bool("TRUE"), std::nullopt);
  EXPECT_EQ(read_bool("1"), std::nullopt);
  EXPECT_EQ(read_bool(std::nullopt), std::nullopt);
}

TEST(ServiceLoop, VersionOverflowStopsTheBatch) {
  LocalAgentRuntime runtime(
      LocalIpcSessionService(LocalAuthToken::placeholder(),
                             SessionRegistry(std::numeric_limits<std::uint64_t>::max())),
      std::nullopt, LocalAgentEndpointKind::InMemoryTest);
  // The snapshot is answered first, but the failing register makes the whole batch fail, so its
  // output is lost too.
  const auto output = dispatch_local_service_batch_with_runtime(runtime, "SNAPSHOT\nREGISTER 1\n");
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), RuntimeFault::VersionOverflow);
  // The registry is still at max, so a single register line fails as well.
  const auto line = dispatch_local_service_line_with_runtime(runtime, "REGISTER 1");
  ASSERT_FALSE(line);
}

TEST(ServiceLoop, SmokeLine) {
  // Field order: endpoint kind, registered, attached, revoked, session count, registry version,
  // audit events; the values match the runtime smoke sequence of version 4 and five events.
  RuntimeSmokeSummary s{LocalAgentEndpointKind::InMemoryTest, true, true, true, 1, 4, 5};
  EXPECT_EQ(runtime_smoke_json(s),
            R"({"component":"sentrel","endpointKind":"in-memory-test","registered":true,"attached":true,"revoked":true,"sessionCount":1,"registryVersion":4,"auditEvents":5,"cloudVisible":false})");
}

}  // namespace
}  // namespace sentrel
