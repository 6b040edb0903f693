// Asterisk commands over the control socket against a fake Asterisk socket, and the fall back to the
// command (the fake asterisk and sudo) when the socket cannot carry the question.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "asterisk_socket.h"
#include "config.h"
#include "fakes/asterisk_ctl.h"
#include "fakes/fake_host.h"
#include "interrupt.h"
#include "node_status.h"
#include "probes.h"
#include "runner.h"
#include "support/debug_capture.h"
#include "support/interrupt_later.h"
#include "support/temp_dir.h"

using namespace ostrel;
using ostrel::testing::debug_of;
using ostrel::testing::FakeAsteriskCtl;
using ostrel::testing::FakeHost;
using ostrel::testing::TempDir;
using ::testing::HasSubstr;
using Behaviour = FakeAsteriskCtl::Behaviour;
using Calls = std::vector<std::vector<std::string>>;

namespace {

// Checks which of two routes carries an Asterisk question: the control socket, or the asterisk
// command when the socket cannot take it. FakeAsteriskCtl listens on the fixture's path and
// records the requests it receives, while FakeHost records the commands that are run, so a test
// tells the routes apart by comparing the two records. Settings, effective_uid and the interrupt
// state are global, which is why the fixture puts them back after a test. This function takes the
// place of effective_uid where a test needs a user other than root.
uid_t pi_user() { return 1000; }

const std::string XNODE = "RPT_TXKEYED=0\nRPT_RXKEYED=1\nRPT_ALINKS=2,2001TU,45678TK\n";
const std::string STATS = "Signal on input....: YES\n";

class AsteriskSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    edit_node_settings() = NodeSettings{};
    edit_node_settings().node_number = "41234";
    edit_node_settings().asterisk_bin = "asterisk";
    edit_node_settings().asterisk_socket = ctl;
    // The text differs from XNODE and from an empty answer, so the result alone shows which route
    // was taken.
    host.answer("asterisk.rpt_xnode_41234", "from the command\n");
  }
  void TearDown() override {
    effective_uid = ::geteuid;
    edit_node_settings() = NodeSettings{};
    edit_node_settings().asterisk_socket = NodeSettings{}.asterisk_socket;
    // An interrupt raised in one test would otherwise still be pending when the next one waits for
    // an answer.
    clear_interrupts();
  }

  FakeHost host;
  TempDir run_dir;
  // Must stay below run_dir: members are initialised in declaration order, and this path is built
  // from that directory.
  const std::string ctl = run_dir / "asterisk.ctl";
};

TEST_F(AsteriskSocket, AnswersWithoutStartingAProcess) {
  // The greeting line may end in a line break or a NUL; a user other than root needs no sudo.
  for (const std::string& greeting :
       {std::string("node1/4242/Asterisk 20.5.0\n"), std::string("node1/4242/Asterisk 20.5.0\0", 27)}) {
    for (const bool root : {true, false}) {
      SCOPED_TRACE(root ? "root" : "not root");
      effective_uid = root ? ::geteuid : pi_user;
      FakeAsteriskCtl asterisk(ctl, Behaviour::Answer, greeting);
      asterisk.answer("rpt xnode 41234", XNODE);
      EXPECT_EQ(asterisk_command("rpt xnode 41234"), XNODE);
      // The command goes out behind the prefix "cli quit after ", whose 15 characters count
      // towards the request limit tested further down.
      EXPECT_EQ(asterisk.requests(), std::vector<std::string>{"cli quit after rpt xnode 41234"});
    }
  }
  EXPECT_EQ(host.calls(), Calls{});
}

// Runs the same two checks by each route and compares the results, with the command's status as
// the reference for the socket's.
TEST_F(AsteriskSocket, NodeStatusAndReadinessReadTheSameAnswerAsFromTheCommand) {
  host.answer("systemctl", "active\n");
  host.answer("asterisk.rpt_xnode_41234", XNODE);
  host.answer("asterisk.rpt_stats_41234", STATS);
  edit_node_settings().asterisk_socket = "";  // the command alone
  const NodeStatus by_command = get_node_status();
  ASSERT_TRUE(is_asterisk_ready());
  // Taken after the command round, so that the later comparison counts only what the socket round
  // adds.
  const size_t command_calls = host.calls().size();

  edit_node_settings().asterisk_socket = ctl;
  FakeAsteriskCtl asterisk(ctl);
  asterisk.answer("rpt xnode 41234", XNODE);
  asterisk.answer("rpt stats 41234", STATS);
  std::string lines;
  lines = debug_of([&] {
    EXPECT_EQ(get_node_status(), by_command);
    EXPECT_TRUE(is_asterisk_ready());
  });
  // Pins the reference itself, so two equally wrong results cannot pass. In "2,2001TU,45678TK" the
  // leading 2 is not a node, 2001 and 45678 are the links, and only 45678, marked K, enters the
  // second list.
  EXPECT_EQ(by_command, (NodeStatus{true, false, {"2001", "45678"}, {"45678"}}));
  // The logged output has lost its final line break; the one matched here ends the debug line.
  EXPECT_THAT(lines, HasSubstr("[DEBUG] get_node_status command=rpt xnode 41234 output=" +
                               XNODE.substr(0, XNODE.size() - 1) + "\n"));
  EXPECT_THAT(lines, HasSubstr("[DEBUG] Asterisk ready check command=rpt xnode 41234 output=RPT_TXKEYED=0"));
  EXPECT_EQ(host.calls().size(), command_calls + 1);  // systemctl for the readiness, no asterisk
  // One request comes from the node status and two from the readiness check, which asks for xnode
  // and then stats.
  EXPECT_EQ(asterisk.requests().size(), 3u);
}

TEST_F(AsteriskSocket, FallsBackToTheCommandWhenTheSocketCannotCarryTheQuestion) {
  struct Case {
    const char* name;
    // Starts the fake for a case, or gives null when nothing is to listen. The loop keeps the
    // pointer so that the fake lives until its requests have been checked.
    std::function<std::unique_ptr<FakeAsteriskCtl>(const std::string&)> serve;
    std::string command;
  };
  const auto none = [](const std::string&) { return std::unique_ptr<FakeAsteriskCtl>(); };
  const auto with = [](Behaviour b) {
    return [b](const std::string& path) { return std::make_unique<FakeAsteriskCtl>(path, b); };
  };
  const Case cases[] = {
      {"no socket", none, "rpt xnode 41234"},
      {"closed before the greeting", with(Behaviour::CloseAtOnce), "rpt xnode 41234"},
      {"request over 512 bytes", with(Behaviour::Answer), std::string(512 - 15, 'x')},
      {"a line break in the command", with(Behaviour::Answer), "rpt xnode 41234\rcore stop now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto asterisk = c.serve(ctl);
    const std::string out = asterisk_command(c.command);
    // Only this command has an answer set in the fake host; for the others the recorded call is
    // the evidence.
    if (c.command == "rpt xnode 41234") {
      EXPECT_EQ(out, "from the command\n");
    }
    EXPECT_EQ(host.calls().back(), (std::vector<std::string>{"asterisk", "-rx", c.command}));
    if (asterisk) {
      // The fake was listening in these cases, so an empty record shows that nothing was sent
      // before falling back.
      EXPECT_EQ(asterisk->requests(), std::vector<std::string>{});
    }
  }
  // The longest request that fits goes over the socket.
  FakeAsteriskCtl asterisk(ctl);
  // 496 characters and the prefix make 511, the other side of the boundary from the case above.
  const std::string longest(512 - 16, 'x');
  asterisk.answer(longest, "ok\n");
  EXPECT_EQ(asterisk_command(longest), "ok\n");
}

TEST_F(AsteriskSocket, ASocketNobodyListensOnOrThatIsNoSocketFallsBack) {
  // A socket file left behind by an Asterisk that has stopped refuses the connection.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, ctl.c_str(), sizeof addr.sun_path - 1);
  // Binding creates the socket file, and with no listen call after it a connection is refused,
  // just as with a stale file.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  effective_uid = pi_user;
  std::string lines = debug_of([] { EXPECT_EQ(asterisk_command("rpt xnode 41234"), "from the command\n"); });
  EXPECT_THAT(lines, HasSubstr("[DEBUG] Asterisk socket " + ctl + ": cannot connect: Connection refused\n"));
  const Calls calls = host.calls();
  // The sudo call is second from the end because another call is recorded after it.
  EXPECT_EQ(calls.at(calls.size() - 2),
            (std::vector<std::string>{"sudo", "asterisk", "-rx", "rpt xnode 41234"}));
  ::close(fd);
  ::unlink(ctl.c_str());

  // The stale socket had to be unlinked first, since a socket file cannot be opened for writing as
  // a regular file.
  std::ofstream(ctl) << "not a socket\n";
  EXPECT_EQ(asterisk_command("rpt xnode 41234"), "from the command\n");
}

TEST_F(AsteriskSocket, APermissionRefusalFallsBack) {
  FakeAsteriskCtl asterisk(ctl);
  // Opens the directory to other users, so that the refusal comes from the socket's own 0600 mode
  // and not from the path leading to it.
  ASSERT_EQ(::chmod(run_dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(ctl.c_str(), 0600), 0);
  // Root passes every permission check: the refusal needs another user, in a child of its own.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group ids go first, because once the user id is given up the process may no longer
    // change them.
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      _exit(2);
    int refused = 0;
    // Asks the socket directly, as the fallback would hide the error number. Exit status 0 means
    // refused with EACCES, 1 an answer, 2 that the ids could not be changed and 3 another error.
    // _exit keeps the child from running the parent's cleanup and test reporting.
    _exit(ask_asterisk_socket(ctl, "rpt xnode 41234", 2.0, &refused).has_value() ? 1 : refused == EACCES ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(asterisk.requests(), std::vector<std::string>{});
}

// A time-out, before or after the greeting, gives an empty text and does not lead to the command,
// unlike a connection closed before the greeting.
TEST_F(AsteriskSocket, OnceGreetedTheAnswerStandsEvenWhenItIsEmpty) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string debug;
  } cases[] = {
      {"stalls before its greeting", Behaviour::StallBeforeGreeting, ": no greeting within 0.3 seconds\n"},
      {"stalls after the request", Behaviour::StallAfterRequest,
       ": 'rpt xnode 41234' timed out after 0.3 seconds\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAsteriskCtl asterisk(ctl, c.behaviour);
    const std::string lines = debug_of([] { EXPECT_EQ(asterisk_command("rpt xnode 41234", 0.3), ""); });
    EXPECT_THAT(lines, HasSubstr("[DEBUG] Asterisk socket " + ctl + c.debug));
  }
  FakeAsteriskCtl asterisk(ctl);
  asterisk.answer("rpt xnode 41234", "");
  EXPECT_EQ(asterisk_command("rpt xnode 41234"), "");
  // Covers the two stalls and the empty answer together: none of them started a process.
  EXPECT_EQ(host.calls(), Calls{});
}

TEST_F(AsteriskSocket, TheInterruptEndsTheWait) {
  FakeAsteriskCtl asterisk(ctl, Behaviour::StallAfterRequest);
  ostrel::testing::InterruptLater watch;
  // The 30 second limit is far off, so the exception has to come from the interrupt and not from a
  // time-out.
  EXPECT_THROW(asterisk_command("rpt xnode 41234", 30.0), Interrupted);
}

TEST_F(AsteriskSocket, TheAnswerIsCappedAndCleanedLikeACommandsOutput) {
  FakeAsteriskCtl asterisk(ctl);
  // The literal is split because "\xff2001" would be read as one long hex escape. Its 22 bytes are
  // 14 up to the bad byte and 8 after it, with the NUL included by the explicit length.
  asterisk.answer("rpt stats 41234", std::string("RPT_ALINKS=1,\xff"
                                                 "2001TU\0\n",
                                                 22) +
                                         std::string(MAX_COMMAND_OUTPUT, 'y'));
  std::string out;
  const std::string lines = debug_of([&] { out = asterisk_command("rpt stats 41234"); });
  // The input is MAX_COMMAND_OUTPUT + 22 bytes long. Cutting drops 22 of the trailing y, and
  // cleaning then removes two bytes from what was kept, so the result ends up two short of the
  // cap.
  EXPECT_EQ(out.size(), MAX_COMMAND_OUTPUT - 2);  // the cut first, then the NUL and the bad byte out
  EXPECT_TRUE(out.starts_with("RPT_ALINKS=1,2001TU\nyyy"));
  EXPECT_THAT(lines, HasSubstr("[DEBUG] Command output cut: Asterisk socket " + ctl +
                               " 'rpt stats 41234' printed 22 bytes past the first 1048576, dropped\n"));
}

}  // namespace
