// SocketCAN backend behind a scripted socket seam.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "can/socketcan.h"
#include "sim_fixture.h"

namespace quorvel::can::testing {
namespace {

using ::testing::ElementsAre;

// Hands out descriptors, records writes, serves scripted reads; a read can be
// held inside the call to model a thread that is mid-read.
class FakeSockets : public SocketApi {
 public:
  // Numbers count up from 10 and are not handed out twice, so a call on an old descriptor can't be
  // mistaken for one on a new socket. The name is recorded even when the open fails. Errors go
  // back as negative errno values.
  int open_raw(const std::string& interface) override {
    std::lock_guard lock(m);
    opened.push_back(interface);
    if (open_error) return -open_error;
    open_fds.insert(next_fd);
    return next_fd++;
  }
  int write_frame(int fd, const RawCanFrame& f) override {
    std::lock_guard lock(m);
    EXPECT_TRUE(open_fds.count(fd)) << "write on closed descriptor " << fd;
    if (write_error) return -write_error;
    written.push_back(f);
    return 0;
  }
  int read_frame(int fd, RawCanFrame& f, std::uint64_t& micros) override {
    std::unique_lock lock(m);
    // Counts the caller as inside, wakes the test and sleeps. The wait releases the mutex, so
    // other threads can open and close sockets meanwhile. The descriptor is checked after waking,
    // which catches a close that happened during the read.
    if (hold_reads) {
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold_reads; });
    }
    EXPECT_TRUE(open_fds.count(fd)) << "read on closed descriptor " << fd;
    if (read_error) return -read_error;
    // An empty script behaves like a non-blocking socket with nothing to read.
    if (incoming.empty()) return -EAGAIN;
    f = incoming.front();
    incoming.pop_front();
    micros = 1234567;
    return 0;
  }
  void close_fd(int fd) override {
    std::lock_guard lock(m);
    // erase returns 0 for a descriptor that is not open, so closing twice fails the test.
    EXPECT_EQ(open_fds.erase(fd), 1u) << "closed twice: " << fd;
    closed.push_back(fd);
  }

  // Guards the fields below once a second thread is running; cv signals both that a reader has
  // arrived and that held readers may go on.
  std::mutex m;
  std::condition_variable cv;
  // The error fields take positive errno values, and 0 lets the call succeed. They stay in force
  // until changed.
  int next_fd = 10, open_error = 0, write_error = 0, read_error = 0;
  bool hold_reads = false;
  // Counts the reads that were held so far; it does not go down when they are let go.
  int held = 0;
  std::set<int> open_fds;
  std::vector<std::string> opened;
  std::vector<int> closed;
  std::vector<RawCanFrame> written;
  std::deque<RawCanFrame> incoming;
};

RawCanFrame raw(std::uint32_t can_id, std::initializer_list<std::uint8_t> bytes) {
  RawCanFrame f;
  f.can_id = can_id;
  // Relies on a fresh frame starting with len 0; more than 8 bytes would not fit a classic CAN
  // frame.
  for (std::uint8_t b : bytes) f.data[f.len++] = b;
  return f;
}

std::vector<std::uint8_t> bytes(const RawCanFrame& f) { return {f.data, f.data + f.len}; }

// Channel n becomes interface can(n - 1), so PCAN_USBBUS6 is can5. The none handle and an unknown
// one give an empty name.
TEST(SocketCan, ChannelsMapToInterfaces) {
  const std::pair<TPCANHandle, const char*> cases[] = {
      {PCAN_USBBUS1, "can0"}, {PCAN_USBBUS2, "can1"}, {PCAN_USBBUS6, "can5"}, {PCAN_NONEBUS, ""}, {0x57, ""},
  };
  for (const auto& [handle, name] : cases) EXPECT_EQ(socketcan_interface(handle), name) << handle;
}

// SocketCAN keeps flags in the top bits of the identifier: 0x80000000 for extended, 0x40000000 for
// remote request, 0x20000000 for error frames. An extended 0x301 becomes 0x80000301, and an
// extended remote request on 0x100 carries both flags, 0xC0000100. Converting back must restore
// identifier, type and data; an error frame is refused because it has no message to restore.
TEST(SocketCan, FramesMapByteForByteBothWays) {
  struct Case {
    const char* name;
    TPCANMsg msg;
    std::uint32_t can_id;
  };
  const Case cases[] = {
      {"extended", frame(0x301, {0xFD, 0xA0, 0x01, 0x00, 0x6B}), 0x80000301u},
      {"full 29 bits", frame(0x1FFFFFFF, {1, 2, 3, 4, 5, 6, 7, 8}), 0x9FFFFFFFu},
      {"standard", frame(0x123, {0x36, 0x6B}, PCAN_MESSAGE_STANDARD), 0x123u},
      {"remote request", frame(0x100, {}, PCAN_MESSAGE_EXTENDED | PCAN_MESSAGE_RTR), 0xC0000100u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawCanFrame f = to_raw_frame(c.msg);
    EXPECT_EQ(f.can_id, c.can_id);
    EXPECT_EQ(bytes(f), payload(c.msg));
    TPCANMsg back;
    ASSERT_TRUE(from_raw_frame(f, back));
    EXPECT_EQ(back.ID, c.msg.ID);
    EXPECT_EQ(back.MSGTYPE, c.msg.MSGTYPE);
    EXPECT_EQ(payload(back), payload(c.msg));
  }
  TPCANMsg m;
  EXPECT_FALSE(from_raw_frame(raw(0x20000004u, {0, 0, 0, 0, 0, 0, 0, 0}), m));  // error frame
}

class SocketCanBusTest : public ::testing::Test {
 protected:
  // Declared before the bus because the bus is built from it. The test keeps its own pointer to
  // script errors and look at what was written.
  std::shared_ptr<FakeSockets> sockets = std::make_shared<FakeSockets>();
  SocketCanBus bus{sockets};
  TPCANMsg m;
  TPCANTimestamp ts;
};

TEST_F(SocketCanBusTest, OneSocketPerChannelSharedByAllCalls) {
  ASSERT_EQ(bus.Initialize(PCAN_USBBUS3, PCAN_BAUD_500K), PCAN_ERROR_OK);
  // The second open is refused before it gets to the socket layer, so "can2" appears once in the
  // list.
  EXPECT_EQ(bus.Initialize(PCAN_USBBUS3, PCAN_BAUD_500K), PCAN_ERROR_INITIALIZE);
  EXPECT_THAT(sockets->opened, ElementsAre("can2"));
  ASSERT_EQ(bus.Write(PCAN_USBBUS3, frame(0x100, {0x36, 0x6B})), PCAN_ERROR_OK);
  ASSERT_EQ(sockets->written.size(), 1u);
  EXPECT_EQ(sockets->written[0].can_id, 0x80000100u);
  EXPECT_THAT(bytes(sockets->written[0]), ElementsAre(0x36, 0x6B));

  // The error frame in front must not be returned or end the read early: one Read call passes over
  // it and delivers the angle reply behind it.
  sockets->incoming = {raw(0x20000004u, {}), raw(0x80000100u, {0x36, 0, 0, 1, 0, 0, 0, 0x6B})};
  ASSERT_EQ(bus.Read(PCAN_USBBUS3, m, ts), PCAN_ERROR_OK);  // error frame skipped
  EXPECT_EQ(m.ID, 0x100u);
  EXPECT_EQ(m.MSGTYPE, PCAN_MESSAGE_EXTENDED);
  EXPECT_THAT(payload(m), ElementsAre(0x36, 0, 0, 1, 0, 0, 0, 0x6B));
  EXPECT_EQ(timestamp_micros(ts), 1234567u);
  EXPECT_EQ(bus.Read(PCAN_USBBUS3, m, ts), PCAN_ERROR_QRCVEMPTY);
  EXPECT_EQ(sockets->open_fds.size(), 1u);
}

TEST_F(SocketCanBusTest, StatusesOfChannelsAndFailedCalls) {
  EXPECT_EQ(bus.Initialize(0x57, PCAN_BAUD_500K), PCAN_ERROR_ILLHW);
  EXPECT_EQ(bus.Initialize(PCAN_USBBUS1, 0x0014), PCAN_ERROR_ILLPARAMVAL);
  EXPECT_EQ(bus.Write(PCAN_USBBUS1, frame(0x100, {0x36, 0x6B})), PCAN_ERROR_INITIALIZE);
  EXPECT_EQ(bus.Read(PCAN_USBBUS1, m, ts), PCAN_ERROR_INITIALIZE);
  EXPECT_EQ(bus.Uninitialize(PCAN_USBBUS1), PCAN_ERROR_INITIALIZE);
  EXPECT_EQ(bus.missing_interface(PCAN_USBBUS1), "");
  // Both open errors give the same status, so missing_interface is what tells them apart. It names
  // the interface after ENODEV, stays empty after EACCES, and is cleared by a later successful
  // open.
  sockets->open_error = EACCES;
  EXPECT_EQ(bus.Initialize(PCAN_USBBUS1, PCAN_BAUD_500K), PCAN_ERROR_ILLHW);
  EXPECT_EQ(bus.missing_interface(PCAN_USBBUS1), "") << "the interface is there";
  sockets->open_error = ENODEV;  // no such interface
  EXPECT_EQ(bus.Initialize(PCAN_USBBUS1, PCAN_BAUD_500K), PCAN_ERROR_ILLHW);
  EXPECT_EQ(bus.missing_interface(PCAN_USBBUS1), "can0");
  EXPECT_EQ(bus.missing_interface(PCAN_USBBUS2), "");
  sockets->open_error = 0;
  ASSERT_EQ(bus.Initialize(PCAN_USBBUS1, PCAN_BAUD_500K), PCAN_ERROR_OK);
  EXPECT_EQ(bus.missing_interface(PCAN_USBBUS1), "");

  // Both errno values for a full send buffer map to one status, so callers can treat them alike,
  // while a network that is down reads as bus off. EIO becomes a hardware error.
  const std::pair<int, TPCANStatus> write_errors[] = {
      {ENOBUFS, PCAN_ERROR_XMTFULL},    {EAGAIN, PCAN_ERROR_XMTFULL}, {ENETDOWN, PCAN_ERROR_BUSOFF},
      {EINVAL, PCAN_ERROR_ILLPARAMVAL}, {EIO, PCAN_ERROR_ILLHW},
  };
  for (const auto& [error, status] : write_errors) {
    sockets->write_error = error;
    EXPECT_EQ(bus.Write(PCAN_USBBUS1, frame(0x100, {0x36, 0x6B})), status) << error;
  }
  sockets->read_error = ENETDOWN;
  EXPECT_EQ(bus.Read(PCAN_USBBUS1, m, ts), PCAN_ERROR_BUSOFF);
}

#if defined(__linux__)
// On the real socket calls an interface that does not exist is reported as
// missing, whether or not the kernel has CAN sockets at all.
TEST(SystemSocketApi, AnInterfaceThatDoesNotExistIsMissing) {
  // The name has 13 characters and so fits the 15 that Linux allows, which means the lookup fails
  // because the interface is absent and not because the name is too long.
  EXPECT_EQ(make_system_socket_api()->open_raw("qv-no-such-if"), -ENODEV);
}
#endif

// PCAN_NONEBUS stands for both open channels here: their descriptors are closed, and a later read
// reports a channel that is not open.
TEST_F(SocketCanBusTest, NoneBusClosesEveryChannel) {
  ASSERT_EQ(bus.Initialize(PCAN_USBBUS1, PCAN_BAUD_500K), PCAN_ERROR_OK);
  ASSERT_EQ(bus.Initialize(PCAN_USBBUS2, PCAN_BAUD_500K), PCAN_ERROR_OK);
  EXPECT_EQ(bus.Uninitialize(PCAN_NONEBUS), PCAN_ERROR_OK);
  EXPECT_TRUE(sockets->open_fds.empty());
  EXPECT_EQ(bus.Read(PCAN_USBBUS2, m, ts), PCAN_ERROR_INITIALIZE);
}

// A reader inside its read when another thread closes the channel and a new
// socket is opened: the old descriptor stays open until the reader is done,
// and the reader never touches the new one.
TEST_F(SocketCanBusTest, ClosingWhileAReaderIsInsideNeverReusesItsDescriptor) {
  ASSERT_EQ(bus.Initialize(PCAN_USBBUS1, PCAN_BAUD_500K), PCAN_ERROR_OK);
  // Set before the thread starts, so no lock is needed yet.
  sockets->hold_reads = true;
  TPCANStatus reader_status = 0;
  std::thread reader([&] {
    TPCANMsg rm;
    TPCANTimestamp rts;
    reader_status = bus.Read(PCAN_USBBUS1, rm, rts);
  });
  {
    std::unique_lock lock(sockets->m);
    // Waits until the reader is really inside the read; closing earlier would test the simple case
    // of a reader that finds the channel shut.
    sockets->cv.wait(lock, [&] { return sockets->held == 1; });
  }
  EXPECT_EQ(bus.Uninitialize(PCAN_USBBUS1), PCAN_ERROR_OK);
  EXPECT_TRUE(sockets->closed.empty());  // still in use
  // Reopening gets descriptor 11 while 10 is still held by the reader.
  ASSERT_EQ(bus.Initialize(PCAN_USBBUS1, PCAN_BAUD_500K), PCAN_ERROR_OK);
  {
    std::lock_guard lock(sockets->m);
    sockets->hold_reads = false;
    sockets->cv.notify_all();
  }
  // The join comes before the checks, since the reader writes its status and lets go of the old
  // socket on its way out.
  reader.join();
  // The reader finishes on descriptor 10, which is still open and has nothing to read, so it sees
  // an empty queue. Then 10 is closed and 11 is left alone.
  EXPECT_EQ(reader_status, PCAN_ERROR_QRCVEMPTY);
  EXPECT_THAT(sockets->closed, ElementsAre(10));
  EXPECT_EQ(sockets->open_fds, std::set<int>{11});
}

}  // namespace
}  // namespace quorvel::can::testing
