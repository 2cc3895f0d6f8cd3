/*
 * Loads the CAN vendor library through SharedLibrary and forwards the four API calls to function
 * pointers looked up in it. Construction either yields an object with all four pointers set or
 * throws, so the call methods use them without a check. Frames and time stamps pass through the
 * abi records on the way in and out, and the library's status codes are returned unchanged.
 */
#include "can/pcan_library.h"

namespace quorvel::can {

namespace {

// Turns the loader's SharedLibraryError into PcanLibraryMissing, so that callers catching
// PcanLoadError see this failure too and can ask it for the library's name.
SharedLibrary open_pcan(const std::string& library) {
  try {
    return SharedLibrary::open(library);
  } catch (const SharedLibraryError& e) {
    throw PcanLibraryMissing("cannot load the PCAN-Basic library " + library + ": " + e.reason(), library);
  }
}

template <typename Fn>
Fn symbol(const SharedLibrary& library, const char* name) {
  try {
    return reinterpret_cast<Fn>(library.symbol(name));
  } catch (const SharedLibraryError&) {
    throw PcanLibraryMissing("the PCAN-Basic library " + library.path() + " has no entry point " + name,
                             library.path());
  }
}

}  // namespace

const char* PcanLibrary::default_library_name() {
#if defined(_WIN32)
  return "PCANBasic.dll";
#elif defined(__APPLE__)
  return "libPCBUSB.dylib";
#else
  return "libpcanbasic.so";
#endif
}

// The initialisers run in the header's declaration order: handle_ needs library_, and the pointers
// need handle_. If a lookup throws, the handle_ already built is destroyed with the exception.
PcanLibrary::PcanLibrary(const std::string& library)
    : library_(library),
      handle_(open_pcan(library_)),
      initialize_(symbol<abi::InitializeFn>(handle_, abi::INITIALIZE_SYMBOL)),
      uninitialize_(symbol<abi::UninitializeFn>(handle_, abi::UNINITIALIZE_SYMBOL)),
      write_(symbol<abi::WriteFn>(handle_, abi::WRITE_SYMBOL)),
      read_(symbol<abi::ReadFn>(handle_, abi::READ_SYMBOL)) {}

PcanLibrary::~PcanLibrary() = default;

TPCANStatus PcanLibrary::Initialize(TPCANHandle channel, TPCANBaudrate bitrate) {
  return initialize_(channel, bitrate, 0, 0, 0);
}

TPCANStatus PcanLibrary::Uninitialize(TPCANHandle channel) { return uninitialize_(channel); }

TPCANStatus PcanLibrary::Write(TPCANHandle channel, const TPCANMsg& msg) {
  // The library takes a non-const pointer, so it gets a local copy and the caller's frame stays
  // const.
  abi::MsgRecord record = abi::to_record(msg);
  return write_(channel, &record);
}

TPCANStatus PcanLibrary::Read(TPCANHandle channel, TPCANMsg& msg, TPCANTimestamp& timestamp) {
  abi::MsgRecord record{};
  abi::TimestampRecord stamp{};
  const TPCANStatus status = read_(channel, &record, &stamp);
  // The caller's msg and timestamp are written only on success; on an empty queue or an error they
  // keep their old contents.
  if (status == PCAN_ERROR_OK) {
    msg = abi::from_record(record);
    timestamp = abi::from_record(stamp);
  }
  return status;
}

}  // namespace quorvel::can
