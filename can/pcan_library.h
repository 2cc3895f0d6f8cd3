// The vendor's PCAN-Basic library, loaded at run time. Construction loads the
// library and looks up its four entry points; a missing library or entry
// point raises PcanLoadError naming it. The library stays loaded for the
// object's life, so calls of other threads never outlive it.
#pragma once

#include <string>

#include "can/pcan_abi.h"
#include "can/pcan_basic.h"
#include "common/shared_library.h"

namespace quorvel::can {

class PcanLibrary final : public PcanBasic {
 public:
  // The platform's library name: "libpcanbasic.so" (Linux), "PCANBasic.dll"
  // (Windows), "libPCBUSB.dylib" (macOS); found on the system's search path.
  static const char* default_library_name();

  explicit PcanLibrary(const std::string& library = default_library_name());
  ~PcanLibrary() override;
  PcanLibrary(const PcanLibrary&) = delete;
  PcanLibrary& operator=(const PcanLibrary&) = delete;

  TPCANStatus Initialize(TPCANHandle channel, TPCANBaudrate bitrate) override;
  TPCANStatus Uninitialize(TPCANHandle channel) override;
  TPCANStatus Write(TPCANHandle channel, const TPCANMsg& msg) override;
  TPCANStatus Read(TPCANHandle channel, TPCANMsg& msg, TPCANTimestamp& timestamp) override;

  const std::string& library() const { return library_; }

 private:
  std::string library_;
  SharedLibrary handle_;
  abi::InitializeFn initialize_ = nullptr;
  abi::UninitializeFn uninitialize_ = nullptr;
  abi::WriteFn write_ = nullptr;
  abi::ReadFn read_ = nullptr;
};

}  // namespace quorvel::can
