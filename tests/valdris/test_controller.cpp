// Construction and release of the controller, its messages and the emergency stop.
#include <gtest/gtest.h>

#include <utility>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "can/socketcan.h"
#include "common/console.h"
#include "fake_bus.h"

namespace quorvel::valdris::test {
namespace {

struct Built {
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
  int solver_builds = 0;
  MotorControlOptions options() {
    MotorControlOptions o;
    o.pcan = bus;
    o.clock = std::make_shared<VirtualClock>();
    o.make_ik_solver = [this] {
      ++solver_builds;
      return std::shared_ptr<ik_solver::IKFastSolver>();
    };
    return o;
  }
};

TEST(Construction, ChannelFollowsTheUsbNumber) {
  const std::vector<std::pair<int, can::TPCANHandle>> cases = {{0, can::PCAN_USBBUS1},
                                                               {-3, can::PCAN_USBBUS1},
                                                               {1, can::PCAN_USBBUS1},
                                                               {2, can::PCAN_USBBUS2},
                                                               {6, can::PCAN_USBBUS6}};
  for (const auto& [usb_id, handle] : cases) {
    SCOPED_TRACE(usb_id);
    Built b;
    LineCapture out;
    const auto mc = MotorControl::create(usb_id, b.options());
    EXPECT_EQ(mc->PcanHandle, handle);
    EXPECT_EQ(b.bus->initialized(),
              (std::vector<std::pair<can::TPCANHandle, can::TPCANBaudrate>>{{handle, can::PCAN_BAUD_500K}}));
    EXPECT_TRUE(mc->initialized);
    EXPECT_EQ(b.solver_builds, 1);
    EXPECT_EQ(out.lines(), std::vector<std::string>{"CAN通信初始化成功！"});
  }
  Built b;
  EXPECT_THROW(MotorControl::create(7, b.options()), std::invalid_argument);
  EXPECT_TRUE(b.bus->initialized().empty());
}

TEST(Construction, FailedInitializeEndsConstructionWithTheCodeInDecimal) {
  Built b;
  b.bus->init_status = can::PCAN_ERROR_ILLHW;
  MotorControl::lang = "en";
  LineCapture out;
  const auto mc = MotorControl::create(1, b.options());
  MotorControl::lang = "zh";
  EXPECT_FALSE(mc->initialized);
  EXPECT_EQ(b.solver_builds, 0);
  EXPECT_EQ(out.lines(),
            std::vector<std::string>{"CAN communication initialization failed! Check driver or hardware "
                                     "connection! Do not start multiple windows! Error code: 5120"});
}

// A socket layer on a machine without CAN interfaces.
class NoCanInterfaces final : public can::SocketApi {
 public:
  int open_raw(const std::string&) override { return -ENODEV; }
  int write_frame(int, const can::RawCanFrame&) override { return -EBADF; }
  int read_frame(int, can::RawCanFrame&, std::uint64_t&) override { return -EBADF; }
  void close_fd(int) override {}
};

// A CAN that cannot be opened: the line says, in the controller's language,
// what is missing and what to do, and the construction goes on without it.
TEST(Construction, ACanThatCannotOpenSaysWhatIsMissing) {
  struct Case {
    const char* name;
    const char* lang;
    bool vendor_library;  // the default backend: the vendor library, not on this machine
    std::string line_start;
  } cases[] = {
      {"vendor library", "zh", true,
       "CAN通信初始化失败：无法加载CAN适配器的驱动程序库 libpcanbasic.so。请先安装适配器的驱动程序库"
       "（PCAN-Basic），再启动服务器。详情：cannot load"},
      {"vendor library", "en", true,
       "CAN communication initialization failed: the CAN adapter's driver library libpcanbasic.so could "
       "not be loaded. Install the adapter's driver library (PCAN-Basic), then start the server again. "
       "Details: cannot load"},
      {"no SocketCAN interface", "zh", false,
       "CAN通信初始化失败：系统里没有 can1 接口（SocketCAN）。请接好CAN适配器、确认其驱动已加载，"
       "并用 ip link set can1 up type can bitrate 500000 启用它。"},
      {"no SocketCAN interface", "en", false,
       "CAN communication initialization failed: there is no can1 interface (SocketCAN). Connect the CAN "
       "adapter, make sure its driver is loaded and bring the interface up with: ip link set can1 up type "
       "can bitrate 500000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.lang);
    Built b;
    auto options = b.options();
    if (c.vendor_library) {
      options.pcan.reset();
      setenv("QUORVEL1_CAN", "pcan", 1);
    } else {
      options.pcan = std::make_shared<can::SocketCanBus>(std::make_shared<NoCanInterfaces>());
    }
    MotorControl::lang = c.lang;
    LineCapture out;
    const auto mc = MotorControl::create(2, options);
    MotorControl::lang = "zh";
    unsetenv("QUORVEL1_CAN");
    EXPECT_FALSE(mc->initialized);
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_EQ(out.lines()[0].rfind(c.line_start, 0), 0u) << out.lines()[0];
    EXPECT_EQ(b.solver_builds, c.vendor_library ? 1 : 0);
  }
}

TEST(Construction, IkLibraryFailureReleasesTheChannelAndRaises) {
  Built b;
  auto options = b.options();
  options.make_ik_solver = []() -> std::shared_ptr<ik_solver::IKFastSolver> {
    throw std::runtime_error("libmervane not found");
  };
  EXPECT_THROW(MotorControl::create(3, options), std::runtime_error);
  EXPECT_EQ(b.bus->uninitialized(), std::vector<can::TPCANHandle>{can::PCAN_USBBUS3});
}

TEST(Release, OnlyTheOwnChannelAndOnlyOnce) {
  Built b;
  auto old_one = MotorControl::create(2, b.options());
  old_one->closeCAN();
  old_one->closeCAN();
  EXPECT_FALSE(old_one->initialized);
  EXPECT_EQ(b.bus->uninitialized(), std::vector<can::TPCANHandle>{can::PCAN_USBBUS2});

  // A newer controller on the same channel is not cut off by the old one's
  // late destruction, nor by its late frames.
  auto newer = MotorControl::create(2, b.options());
  b.bus->clear_frames();
  old_one->gripper_on();
  EXPECT_EQ(old_one->failed_write_count(), 1u);
  old_one.reset();
  EXPECT_EQ(b.bus->uninitialized(), std::vector<can::TPCANHandle>{can::PCAN_USBBUS2});
  EXPECT_TRUE(b.bus->frames().empty());

  newer.reset();
  EXPECT_EQ(b.bus->uninitialized(), (std::vector<can::TPCANHandle>{can::PCAN_USBBUS2, can::PCAN_USBBUS2}));
}

TEST(Release, AChannelThatNeverOpenedIsNotReleased) {
  Built b;
  b.bus->init_status = can::PCAN_ERROR_ILLHW;
  auto mc = MotorControl::create(1, b.options());
  mc->closeCAN();
  mc.reset();
  EXPECT_TRUE(b.bus->uninitialized().empty());
}

TEST(EmergencyStop, SetSendsStopFramesEveryTimeReleaseSendsNothing) {
  Rig rig;
  rig.mc->set_language("en");
  LineCapture out;
  const double t0 = rig.clock->now_s();
  rig.mc->set_emergency_stop(true);
  rig.mc->set_emergency_stop(true);
  EXPECT_GE(rig.clock->now_s() - t0, 0.12);  // 10 ms after each stop frame
  EXPECT_TRUE(rig.mc->emergency_stop_active);
  // Each stop: six stop frames, then the drivers are asked whether they
  // are still there.
  const auto frames = rig.bus->frames();
  ASSERT_EQ(frames.size(), 24u);
  const std::vector<std::uint8_t> stop = {0xFE, 0x98, 0, 0x6B}, angle_request = {0x36, 0x6B};
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(frames[i].data, i % 12 < 6 ? stop : angle_request) << "frame " << i;

  rig.mc->set_emergency_stop(false);
  EXPECT_FALSE(rig.mc->emergency_stop_active);
  EXPECT_EQ(rig.bus->frames().size(), 24u);
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"Emergency stop activated!", "Emergency stop activated!",
                                                   "Emergency stop released, resuming motion."}));
  rig.mc->gripper_on();  // commands pass again
  EXPECT_EQ(rig.bus->frames().size(), 25u);
}

// Printing can wait for whoever reads standard output, so the first stop
// frame goes out before any line of the stop; the caller's own line comes
// then, the controller's once the drivers have answered after the stop.
TEST(EmergencyStop, TheFirstStopFrameGoesOutBeforeAnyLine) {
  struct Case {
    const char* name;
    bool active;
    bool announced;
    std::vector<std::string> lines;  // all lines, in order
  };
  const Case cases[] = {
      {"set", true, false, {"Emergency stop activated!"}},
      {"set with the caller's line", true, true, {"caller", "Emergency stop activated!"}},
      {"release with the caller's line",
       false,
       true,
       {"caller", "Emergency stop released, resuming motion."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    rig.mc->set_language("en");
    LineCapture out;
    std::vector<std::vector<std::string>> seen_at_stop_frames;
    rig.bus->on_write = [&](const can::TPCANMsg& m) {
      if (m.DATA[0] == 0xFE) seen_at_stop_frames.push_back(out.lines());
    };
    if (k.announced)
      rig.mc->set_emergency_stop_announced(k.active, [] { print_line("caller"); });
    else
      rig.mc->set_emergency_stop(k.active);
    EXPECT_EQ(out.lines(), k.lines);
    if (!k.active) {
      EXPECT_TRUE(seen_at_stop_frames.empty());
      continue;
    }
    ASSERT_EQ(seen_at_stop_frames.size(), 6u);
    EXPECT_TRUE(seen_at_stop_frames[0].empty());
    const std::vector<std::string> callers(k.lines.begin(), k.lines.end() - 1);
    for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(seen_at_stop_frames[i], callers) << "stop frame " << i + 1;
  }
}

// A loaded machine: the thread that asks the drivers after the stop is put
// aside for longer than it meant to wait, so their answers are there only
// when it looks again. They reached the drivers: no joint is reported
// unreached. A driver that does not answer at all still is.
TEST(EmergencyStop, AnswersReadLateStillCountAndSilenceStillDoesNot) {
  // Each time the drivers have been asked, the first read finds nothing and
  // comes back 80 ms later.
  struct LateReader final : can::PcanBasic {
    std::shared_ptr<FakeBus> bus;
    std::shared_ptr<VirtualClock> clock;
    bool asked = false;
    can::TPCANStatus Initialize(can::TPCANHandle c, can::TPCANBaudrate r) override {
      return bus->Initialize(c, r);
    }
    can::TPCANStatus Uninitialize(can::TPCANHandle c) override { return bus->Uninitialize(c); }
    can::TPCANStatus Write(can::TPCANHandle c, const can::TPCANMsg& m) override {
      asked = asked || m.DATA[0] == 0x36;
      return bus->Write(c, m);
    }
    can::TPCANStatus Read(can::TPCANHandle c, can::TPCANMsg& m, can::TPCANTimestamp& t) override {
      if (std::exchange(asked, false)) {
        clock->sleep_seconds(0.08);
        return can::PCAN_ERROR_QRCVEMPTY;
      }
      return bus->Read(c, m, t);
    }
  };
  for (const bool silent_j2 : {false, true}) {
    SCOPED_TRACE(silent_j2 ? "driver 2 silent" : "all answer");
    auto late = std::make_shared<LateReader>();
    late->bus = std::make_shared<FakeBus>();
    late->clock = std::make_shared<VirtualClock>();
    late->bus->silent[1] = silent_j2;
    MotorControlOptions options;
    options.pcan = late;
    options.clock = late->clock;
    options.make_ik_solver = [] { return std::shared_ptr<ik_solver::IKFastSolver>(); };
    const auto mc = MotorControl::create(1, options);
    LineCapture out;
    mc->set_emergency_stop(true);
    EXPECT_EQ(mc->unreached_stop_joints(), silent_j2 ? std::vector<int>{2} : std::vector<int>{});
  }
}

TEST(Messages, TableHasTheSameKeysInBothLanguages) {
  ASSERT_EQ(_core_translations.size(), 2u);
  std::set<std::string> zh, en;
  for (const auto& [k, v] : _core_translations.at("zh")) zh.insert(k);
  for (const auto& [k, v] : _core_translations.at("en")) en.insert(k);
  EXPECT_EQ(zh, en);
  EXPECT_EQ(zh.size(), 39u);
}

TEST(Messages, LookupLanguageAndPlaceholders) {
  Rig rig;
  EXPECT_EQ(rig.mc->_t("emergency_on"), "紧急停止已激活！");
  rig.mc->set_language("en");
  rig.mc->set_language("fr");  // ignored
  EXPECT_EQ(rig.mc->_t("can_init_fail", {{"code", "4"}, {"unused", "x"}}),
            "CAN communication initialization failed! Check driver or hardware connection! Do "
            "not start multiple windows! Error code: 4");
  EXPECT_EQ(rig.mc->_t("no_such_key"), "no_such_key");
  EXPECT_THROW(rig.mc->_t("emergency_ignore"), std::invalid_argument);

  // Without a language of its own a controller follows the class-wide one.
  Rig other;
  MotorControl::lang = "en";
  EXPECT_EQ(other.mc->_t("emergency_on"), "Emergency stop activated!");
  MotorControl::lang = "zh";
  EXPECT_EQ(other.mc->_t("emergency_on"), "紧急停止已激活！");
}

}  // namespace
}  // namespace quorvel::valdris::test
