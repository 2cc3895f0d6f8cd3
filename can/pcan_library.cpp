#include "can/pcan_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace quorvel::can {

namespace {

#if defined(_WIN32)
void* open_library(const std::string& name, std::string& error) {
  HMODULE h = LoadLibraryA(name.c_str());
  if (!h) error = "error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(h);
}
void* find_symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void close_library(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
void* open_library(const std::string& name, std::string& error) {
  void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    error = e ? e : "unknown error";
  }
  return h;
}
void* find_symbol(void* handle, const char* name) { return dlsym(handle, name); }
void close_library(void* handle) { dlclose(handle); }
#endif

template <typename Fn>
Fn symbol(void* handle, const char* name, const std::string& library) {
  void* address = find_symbol(handle, name);
  if (!address) {
    close_library(handle);
    throw PcanLoadError("the PCAN-Basic library " + library + " has no entry point " + name);
  }
  return reinterpret_cast<Fn>(address);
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

PcanLibrary::PcanLibrary(const std::string& library) : library_(library) {
  std::string error;
  handle_ = open_library(library_, error);
  if (!handle_) throw PcanLoadError("cannot load the PCAN-Basic library " + library_ + ": " + error);
  initialize_ = symbol<abi::InitializeFn>(handle_, abi::INITIALIZE_SYMBOL, library_);
  uninitialize_ = symbol<abi::UninitializeFn>(handle_, abi::UNINITIALIZE_SYMBOL, library_);
  write_ = symbol<abi::WriteFn>(handle_, abi::WRITE_SYMBOL, library_);
  read_ = symbol<abi::ReadFn>(handle_, abi::READ_SYMBOL, library_);
}

PcanLibrary::~PcanLibrary() { close_library(handle_); }

TPCANStatus PcanLibrary::Initialize(TPCANHandle channel, TPCANBaudrate bitrate) {
  return initialize_(channel, bitrate, 0, 0, 0);
}

TPCANStatus PcanLibrary::Uninitialize(TPCANHandle channel) { return uninitialize_(channel); }

TPCANStatus PcanLibrary::Write(TPCANHandle channel, const TPCANMsg& msg) {
  abi::MsgRecord record = abi::to_record(msg);
  return write_(channel, &record);
}

TPCANStatus PcanLibrary::Read(TPCANHandle channel, TPCANMsg& msg, TPCANTimestamp& timestamp) {
  abi::MsgRecord record{};
  abi::TimestampRecord stamp{};
  const TPCANStatus status = read_(channel, &record, &stamp);
  if (status == PCAN_ERROR_OK) {
    msg = abi::from_record(record);
    timestamp = abi::from_record(stamp);
  }
  return status;
}

}  // namespace quorvel::can
