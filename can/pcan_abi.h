// The vendor library's C interface as this program declares it: the four
// entry points and the two records they take, in the library's binary layout
// (natural alignment, no packing). Both the run-time loader and the stand-in
// library the tests load are written against these declarations.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "can/pcan_basic.h"

#if defined(_WIN32)
#define QUORVEL_PCAN_CALL __stdcall
#else
#define QUORVEL_PCAN_CALL
#endif

namespace quorvel::can::abi {

extern "C" {

struct MsgRecord {
  std::uint32_t ID;
  std::uint8_t MSGTYPE;
  std::uint8_t LEN;
  std::uint8_t DATA[8];
};

struct TimestampRecord {
  std::uint32_t millis;
  std::uint16_t millis_overflow;
  std::uint16_t micros;
};

// CAN_Initialize(channel, bit rate, hardware type, I/O port, interrupt); the
// last three only matter for non-plug-and-play adapters and are passed as 0.
using InitializeFn = TPCANStatus(QUORVEL_PCAN_CALL*)(TPCANHandle, TPCANBaudrate, std::uint8_t, std::uint32_t,
                                                     std::uint16_t);
using UninitializeFn = TPCANStatus(QUORVEL_PCAN_CALL*)(TPCANHandle);
using WriteFn = TPCANStatus(QUORVEL_PCAN_CALL*)(TPCANHandle, MsgRecord*);
using ReadFn = TPCANStatus(QUORVEL_PCAN_CALL*)(TPCANHandle, MsgRecord*, TimestampRecord*);

}  // extern "C"

static_assert(sizeof(MsgRecord) == 16 && offsetof(MsgRecord, MSGTYPE) == 4 && offsetof(MsgRecord, LEN) == 5 &&
              offsetof(MsgRecord, DATA) == 6);
static_assert(sizeof(TimestampRecord) == 8 && offsetof(TimestampRecord, millis_overflow) == 4 &&
              offsetof(TimestampRecord, micros) == 6);

inline constexpr const char* INITIALIZE_SYMBOL = "CAN_Initialize";
inline constexpr const char* UNINITIALIZE_SYMBOL = "CAN_Uninitialize";
inline constexpr const char* WRITE_SYMBOL = "CAN_Write";
inline constexpr const char* READ_SYMBOL = "CAN_Read";

// Field-by-field copy between the API's record and the library's, so that
// neither relies on the other's layout.
template <typename To, typename From>
To copy_frame(const From& from) {
  To to{};
  to.ID = from.ID;
  to.MSGTYPE = from.MSGTYPE;
  to.LEN = from.LEN;
  std::copy(std::begin(from.DATA), std::end(from.DATA), std::begin(to.DATA));
  return to;
}

inline MsgRecord to_record(const TPCANMsg& m) { return copy_frame<MsgRecord>(m); }
inline TPCANMsg from_record(const MsgRecord& r) { return copy_frame<TPCANMsg>(r); }

inline TPCANTimestamp from_record(const TimestampRecord& r) {
  TPCANTimestamp t;
  t.millis = r.millis;
  t.millis_overflow = r.millis_overflow;
  t.micros = r.micros;
  return t;
}

inline TimestampRecord to_record(const TPCANTimestamp& t) { return {t.millis, t.millis_overflow, t.micros}; }

}  // namespace quorvel::can::abi
