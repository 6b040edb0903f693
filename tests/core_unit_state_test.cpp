// systemd's state of asterisk.service over a private system bus with a fake systemd on it, and the
// fall back to systemctl and service (the fakes) when the bus cannot answer: the blocking answer of
// get_asterisk_service_status, and the watch that the loop keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "config.h"
#include "fakes/asterisk_ctl.h"
#include "fakes/fake_host.h"
#include "fakes/system_bus.h"
#include "interrupt.h"
#include "probes.h"
#include "runner.h"
#include "support/debug_capture.h"
#include "support/interrupt_later.h"
#include "support/stepped_clock.h"
#include "support/temp_dir.h"
#include "unit_state.h"

using namespace ostrel;
using ostrel::testing::debug_of;
using ostrel::testing::FakeAsteriskCtl;
using ostrel::testing::FakeHost;
using ostrel::testing::PrivateSystemBus;
using ostrel::testing::SteppedClock;
using ostrel::testing::TempDir;
using ::testing::HasSubstr;
using Calls = std::vector<std::vector<std::string>>;

namespace {

// systemctl answers "maintenance" by default, a state that no test here puts on the bus. A result
// of "maintenance" therefore proves that the fallback ran, and any other word that systemctl was
// not the source unless a test gave it another answer.
class UnitState : public ::testing::Test {
 protected:
  void SetUp() override { host.answer("systemctl", "maintenance\n", 3); }
  // Interrupts are state of the whole process, so one raised in a test must not reach the next.
  void TearDown() override { clear_interrupts(); }
  FakeHost host;
};

TEST_F(UnitState, IsSystemdsOwnTextWithoutStartingSystemctl) {
  PrivateSystemBus bus;
  for (const char* state : {"active", "inactive", "failed", "activating", "deactivating", "reloading"}) {
    bus.set_state(state);
    EXPECT_EQ(get_asterisk_service_status(), state);
  }
  // An empty call log shows that all six answers came over the bus alone.
  EXPECT_EQ(host.calls(), Calls{});
  // The bus still holds the loop's last state, which is why the line says "reloading".
  EXPECT_EQ(debug_of([] { get_asterisk_service_status(); }),
            "[DEBUG] systemd bus: asterisk.service ActiveState: reloading\n");
}

TEST_F(UnitState, FallsBackToSystemctlWhenTheBusCannotAnswer) {
  struct Case {
    const char* name;
    std::string state;
    // Without systemd on the bus the state "active" is never served, so that case must also end in
    // systemctl's "maintenance".
    bool with_systemd;
    std::string debug;
  } cases[] = {
      {"an error", "!error", true, "org.freedesktop.DBus.Error.AccessDenied: refused"},
      {"no systemd on the bus", "active", false, "org.freedesktop.DBus.Error.ServiceUnknown"},
      {"no answer in time", "!stall", true, "no answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own bus, gone at the end of the round. The check after the loop relies on
    // that to find no bus at all.
    PrivateSystemBus bus(c.state, c.with_systemd);
    const std::string lines = debug_of([] { EXPECT_EQ(get_asterisk_service_status(), "maintenance"); });
    EXPECT_THAT(lines, HasSubstr("[DEBUG] systemd bus: asterisk.service ActiveState: " + c.debug));
    // The log grows over the cases, so only its last entry belongs to this one.
    EXPECT_EQ(host.calls().back(), (std::vector<std::string>{"systemctl", "is-active", "asterisk"}));
  }
  // No bus at all: FakeHost's address names no socket.
  const std::string lines = debug_of([] { EXPECT_EQ(get_asterisk_service_status(), "maintenance"); });
  EXPECT_THAT(lines, HasSubstr("[DEBUG] systemd bus: asterisk.service ActiveState: no system bus: "));
}

// Only systemd's words are a state: where systemctl prints anything else (no systemd in a
// container) or nothing, the service command is asked.
TEST_F(UnitState, OnlySystemdsWordsFromSystemctlAreAState) {
  host.answer("service", "asterisk is running\n");
  const struct {
    const char* systemctl;
    int status;
    const char* state;
    bool service_asked;
  } cases[] = {
      {"reloading\n", 0, "reloading", false},
      {"refreshing\n", 0, "refreshing", false},
      {"activating\n", 3, "activating", false},
      {"deactivating\n", 3, "deactivating", false},
      {"System has not been booted with systemd as init system (PID 1). Can't operate.\n"
       "Failed to connect to bus: Host is down\n",
       1, "active", true},
      {"unknown\n", 3, "active", true},
      {"", 1, "active", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systemctl);
    // The word decides, not the exit status: "activating" with status 3 is taken as the state,
    // while "unknown" with the same status sends the question on to service.
    host.answer("systemctl", c.systemctl, c.status);
    const size_t calls = host.calls().size();
    EXPECT_EQ(get_asterisk_service_status(), c.state);  // FakeHost's bus address names no socket
    EXPECT_EQ(host.calls().back()[0], c.service_asked ? "service" : "systemctl");
    // Counted from the calls before this case: "reloading" adds one, systemctl, and "unknown" adds
    // two, systemctl and then service.
    EXPECT_EQ(host.calls().size(), calls + (c.service_asked ? 2 : 1));
  }
}

TEST(ServiceStates, ActiveAsSystemctlIsActiveCountsIt) {
  for (const char* state : {"active", "reloading", "refreshing"})
    EXPECT_TRUE(counts_as_active(state)) << state;
  // The match is exact: "Active" with a capital and the empty string do not count.
  for (const char* state : {"inactive", "failed", "activating", "deactivating", "maintenance", "Active", ""})
    EXPECT_FALSE(counts_as_active(state)) << state;
}

TEST_F(UnitState, TheInterruptEndsTheWait) {
  PrivateSystemBus bus("!stall");
  ostrel::testing::InterruptLater watch;
  // The bus never answers, so the call is still waiting when the interrupt comes. It must throw,
  // not fall back to systemctl's "maintenance".
  EXPECT_THROW(get_asterisk_service_status(), Interrupted);
}

TEST_F(UnitState, ReadinessWithBusAndSocketStartsNoProcess) {
  TempDir run_dir;
  const std::string ctl = run_dir / "asterisk.ctl";
  edit_node_settings().asterisk_socket = ctl;
  PrivateSystemBus bus;
  FakeAsteriskCtl asterisk(ctl);
  asterisk.answer("rpt xnode " + node_settings().node_number, "RPT_ALINKS=0\n");
  EXPECT_TRUE(is_asterisk_ready());
  // The control socket still answers as before, so the service state alone turns readiness to
  // false.
  bus.set_state("failed");
  EXPECT_FALSE(is_asterisk_ready());
  EXPECT_EQ(host.calls(), Calls{});
  // The settings are shared by the whole process, so the default path goes back for later tests.
  // The checks above are EXPECTs, which let a failing test still get here.
  edit_node_settings().asterisk_socket = NodeSettings{}.asterisk_socket;
}

// Runs the watch alone until its next answer; gives the state.
std::string next_answer(ServiceStateWatch& watch) {
  // An answer is recognised by its time, not by a changed state, because two asks in a row may
  // give the same word. Callers step the clock between calls so that the next ask falls due.
  const double before = watch.answered_at();
  EXPECT_TRUE(run_until(watch, program_clock().now() + 60, [&] { return watch.answered_at() != before; }));
  return watch.state();
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after the last match began, so overlapping matches count too:
  // "aa" is found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(UnitState, TheWatchKeepsOneConnectionAcrossItsAsks) {
  SteppedClock clock;
  PrivateSystemBus bus;
  ServiceStateWatch watch("asterisk");
  for (const char* state : {"active", "failed", "activating", "active", "inactive"}) {
    bus.set_state(state);
    EXPECT_EQ(next_answer(watch), state);
    clock.step(ServiceStateWatch::ASK_INTERVAL);
  }
  const auto gets = bus.gets();
  // An ASSERT, because gets.front() below needs a list that is not empty.
  ASSERT_EQ(gets.size(), 5u);
  EXPECT_EQ(std::count(gets.begin(), gets.end(), gets.front()), 5) << "one connection";
  EXPECT_EQ(host.calls(), Calls{});
}

TEST_F(UnitState, TheWatchAsksAtMostOnceASecond) {
  SteppedClock clock;
  PrivateSystemBus bus;
  ServiceStateWatch watch("asterisk");
  const double start = clock.now();
  EXPECT_EQ(next_answer(watch), "active");
  // A loop's rounds every eighth of a second, each waiting for an answer under way.
  PollSet set;
  for (int i = 0; i < 28; ++i) {
    clock.step(0.125);
    run_sources_once({&watch}, clock.now(), set);
    // Waits for the end of an ask, not for a new answer, since most rounds fall within the second
    // and start none.
    EXPECT_TRUE(run_until(watch, clock.now() + 60, [&] { return !watch.asking(); }));
  }
  const double seconds = clock.now() - start;
  const size_t gets = bus.gets().size();
  // The steps add up to 28 * 0.125 = 3.5 s, which gives a limit of 4.5. Together with the lower
  // bound that leaves exactly 4 Gets: the first at once and one for each full second.
  EXPECT_LE(static_cast<double>(gets), seconds + 1) << "at most one Get a second, the first at once";
  EXPECT_GE(gets, 4u);
}

TEST_F(UnitState, TheWatchReopensTheBusAfterItsDaemonWentAway) {
  SteppedClock clock;
  PrivateSystemBus bus;
  ServiceStateWatch watch("asterisk");
  EXPECT_EQ(next_answer(watch), "active");
  bus.stop();
  clock.step(1);
  // The ask that finds the connection lost is still answered, by systemctl.
  const std::string lines = debug_of([&] { EXPECT_EQ(next_answer(watch), "maintenance"); });
  EXPECT_THAT(lines, HasSubstr("[DEBUG] systemd bus: connection lost: "));
  bus.set_state("inactive");
  bus.start();
  clock.step(1);
  EXPECT_EQ(next_answer(watch), "inactive");
  // Only the ask made while the bus was down ran a command; those before and after it were
  // answered over the bus.
  EXPECT_EQ(host.calls().size(), 1u);
}

TEST_F(UnitState, TheWatchBacksOffWhileTheBusStaysAway) {
  SteppedClock clock;
  ServiceStateWatch watch("asterisk");  // FakeHost's bus address names no socket
  const std::string lines = debug_of([&] {
    for (int ask = 0; ask < 10; ++ask) {
      EXPECT_EQ(next_answer(watch), "maintenance");
      clock.step(1);
    }
  });
  // Tried at once, then after 1, 2 and 4 s: at 0, 1, 2, 4 and 8 s of the ten asks.
  EXPECT_EQ(count_of(lines, "ActiveState: no system bus: "), 5u) << lines;
  // Backing off spares only the attempts on the bus: each of the ten asks still gets its answer
  // from systemctl.
  EXPECT_EQ(host.calls().size(), 10u);
}

TEST_F(UnitState, TheFallbackCommandsAreChildrenWatchedByTheLoop) {
  SteppedClock clock;
  host.answer("systemctl", "active\n");
  host.sleep("systemctl", "60");
  host.answer("service", "asterisk is running\n", 3);
  ServiceStateWatch watch("asterisk");
  PollSet set;
  run_sources_once({&watch}, clock.now(), set);
  // The command must be running before the next round, or that round would not show that the loop
  // goes on beside it.
  ASSERT_TRUE(ostrel::testing::eventually([&] { return host.pids("systemctl").size() == 2; }));
  run_sources_once({&watch}, clock.now(), set);
  EXPECT_TRUE(watch.asking()) << "the round came back while systemctl runs";
  EXPECT_EQ(watch.state(), "");
  clock.step(1);  // systemctl's time-out
  EXPECT_EQ(next_answer(watch), "active");
  // Both fakes report an active service, so the state alone cannot tell which one answered. The
  // log shows that service was asked after systemctl ran out of time.
  EXPECT_EQ(host.calls(), (Calls{{"systemctl", "is-active", "asterisk"}, {"service", "asterisk", "status"}}));
  // Collects the systemctl child that was killed at its time-out, so that it does not outlive the
  // test.
  reap_killed_children(60);
}

}  // namespace
