// systemd's state of asterisk.service over a private system bus with a fake systemd on it, and the
// fall back to systemctl (the fake) when the bus cannot answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.h"
#include "fakes/asterisk_ctl.h"
#include "fakes/fake_host.h"
#include "fakes/system_bus.h"
#include "interrupt.h"
#include "probes.h"
#include "support/debug_capture.h"
#include "support/interrupt_later.h"
#include "support/temp_dir.h"
#include "unit_state.h"

using namespace ostrel;
using ostrel::testing::debug_of;
using ostrel::testing::FakeAsteriskCtl;
using ostrel::testing::FakeHost;
using ostrel::testing::PrivateSystemBus;
using ostrel::testing::TempDir;
using ::testing::HasSubstr;
using Calls = std::vector<std::vector<std::string>>;

namespace {

class UnitState : public ::testing::Test {
 protected:
  void SetUp() override { host.answer("systemctl", "from systemctl\n", 3); }
  void TearDown() override { clear_interrupts(); }
  FakeHost host;
};

TEST_F(UnitState, IsSystemdsOwnTextWithoutStartingSystemctl) {
  PrivateSystemBus bus;
  for (const char* state : {"active", "inactive", "failed", "activating", "deactivating", "reloading"}) {
    bus.set_state(state);
    EXPECT_EQ(get_asterisk_service_status(), state);
  }
  EXPECT_EQ(host.calls(), Calls{});
  EXPECT_EQ(debug_of([] { get_asterisk_service_status(); }),
            "[DEBUG] systemd bus: asterisk.service ActiveState: reloading\n");
}

TEST_F(UnitState, FallsBackToSystemctlWhenTheBusCannotAnswer) {
  struct Case {
    const char* name;
    std::string state;
    bool with_systemd;
    std::string debug;
  } cases[] = {
      {"an error", "!error", true, "org.freedesktop.DBus.Error.AccessDenied: refused"},
      {"no systemd on the bus", "active", false, "org.freedesktop.DBus.Error.ServiceUnknown"},
      {"no answer in time", "!stall", true, "no answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateSystemBus bus(c.state, c.with_systemd);
    const std::string lines = debug_of([] { EXPECT_EQ(get_asterisk_service_status(), "from systemctl"); });
    EXPECT_THAT(lines, HasSubstr("[DEBUG] systemd bus: asterisk.service ActiveState: " + c.debug));
    EXPECT_EQ(host.calls().back(), (std::vector<std::string>{"systemctl", "is-active", "asterisk"}));
  }
  // No bus at all: FakeHost's address names no socket.
  const std::string lines = debug_of([] { EXPECT_EQ(get_asterisk_service_status(), "from systemctl"); });
  EXPECT_THAT(lines, HasSubstr("[DEBUG] systemd bus: asterisk.service ActiveState: no system bus: "));
}

TEST_F(UnitState, TheInterruptEndsTheWait) {
  PrivateSystemBus bus("!stall");
  ostrel::testing::InterruptLater watch;
  EXPECT_THROW(unit_active_state("asterisk.service", 30.0), Interrupted);
}

TEST_F(UnitState, ReadinessWithBusAndSocketStartsNoProcess) {
  TempDir run_dir;
  const std::string ctl = run_dir / "asterisk.ctl";
  edit_node_settings().asterisk_socket = ctl;
  PrivateSystemBus bus;
  FakeAsteriskCtl asterisk(ctl);
  asterisk.answer("rpt xnode " + node_settings().node_number, "RPT_ALINKS=0\n");
  EXPECT_TRUE(is_asterisk_ready());
  bus.set_state("failed");
  EXPECT_FALSE(is_asterisk_ready());
  EXPECT_EQ(host.calls(), Calls{});
  edit_node_settings().asterisk_socket = NodeSettings{}.asterisk_socket;
}

}  // namespace
