/*
 * Loads dynamic libraries at run time and looks up symbols in them through a few platform
 * functions, each with a Windows and a dlfcn body. A list from candidates_near can go to
 * open_first, which tries its entries until one yields a handle; symbol then reads addresses from
 * that handle. Opening and lookup share one process-wide mutex, held across the loader call and
 * the read of its error text. A handle has one owner: a move nulls the source, and the destructor
 * closes what is still held.
 */
#include "common/shared_library.h"

#include <filesystem>
#include <mutex>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace quorvel {
namespace {

// The platform's loader behind one small interface. Each call returns the
// loader's reason for a failure in `reason`, read at once.
std::mutex& loader_mutex() {
  static std::mutex m;
  return m;
}

#if defined(_WIN32)
std::string last_error_text() {
  // The code is read before anything else, because later Windows calls, FormatMessageA among them,
  // may overwrite the thread's last error.
  const DWORD code = ::GetLastError();
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = n > 0 ? std::string(text, n) : std::string();
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return "error " + std::to_string(code) + (out.empty() ? "" : " (" + out + ")");
}

void* platform_open(const std::string& path, std::string& reason) {
  HMODULE h = ::LoadLibraryA(path.c_str());
  if (!h) reason = last_error_text();
  return reinterpret_cast<void*>(h);
}

void* platform_symbol(void* handle, const char* name, std::string& reason) {
  FARPROC f = ::GetProcAddress(static_cast<HMODULE>(handle), name);
  if (!f) reason = last_error_text();
  return reinterpret_cast<void*>(f);
}

void platform_close(void* handle) { ::FreeLibrary(static_cast<HMODULE>(handle)); }

std::string platform_file_containing(const void* address) {
  HMODULE module = nullptr;
  // UNCHANGED_REFCOUNT finds the module without taking a reference, so there is no FreeLibrary to
  // pair with this call.
  if (!::GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module)) {
    return {};
  }
  char buffer[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(module, buffer, MAX_PATH);
  // A return equal to MAX_PATH means the name was cut to fit; it would name a wrong file, so it
  // counts as unknown.
  return n > 0 && n < MAX_PATH ? std::string(buffer, n) : std::string();
}
#else
// dlerror reports the latest failure of any earlier call too: it is cleared
// before each call so that a reason always belongs to this one.
std::string take_dlerror() {
  const char* e = ::dlerror();
  // dlerror returns null when no error is pending, as when dlsym finds a symbol whose value is
  // null, and a std::string must not be built from null.
  return e ? e : "unknown error";
}

void* platform_open(const std::string& path, std::string& reason) {
  ::dlerror();
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) reason = take_dlerror();
  return h;
}

void* platform_symbol(void* handle, const char* name, std::string& reason) {
  ::dlerror();
  void* f = ::dlsym(handle, name);
  if (!f) reason = take_dlerror();
  return f;
}

void platform_close(void* handle) { ::dlclose(handle); }

std::string platform_file_containing(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}
#endif

// Tells a path from a bare name. A bare name must not be tested with exists, which would look in
// the working directory instead of the loader's own places.
bool names_a_directory(const std::string& path) {
  return path.find('/') != std::string::npos
#if defined(_WIN32)
         || path.find('\\') != std::string::npos
#endif
      ;
}

std::string error_text(const std::string& file, const std::string& symbol, const std::string& reason) {
  if (symbol.empty()) return "cannot load the library " + file + ": " + reason;
  return "the library " + file + " has no symbol " + symbol + ": " + reason;
}

}  // namespace

// The base class is initialised before the members, so error_text reads the three strings before
// they are moved from.
SharedLibraryError::SharedLibraryError(std::string file, std::string symbol, std::string reason)
    : std::runtime_error(error_text(file, symbol, reason)),
      file_(std::move(file)),
      symbol_(std::move(symbol)),
      reason_(std::move(reason)) {}

SharedLibrary SharedLibrary::open(const std::string& path) {
  std::string reason;
  void* handle = nullptr;
  {
    // A library's initialisers run while this lock is held, and the mutex is not recursive, so
    // they must not open or look up through this class.
    std::lock_guard lock(loader_mutex());
    handle = platform_open(path, reason);
  }
  if (!handle) throw SharedLibraryError(path, "", reason);
  return SharedLibrary(path, handle);
}

SharedLibrary SharedLibrary::open_first(const std::vector<std::string>& candidates) {
  std::string tried;
  std::string last_reason = "no candidate";
  for (const std::string& path : candidates) {
    std::error_code ec;
    // With "/opt/a/libx.so" and "libx.so" and no file at the first, that entry is skipped and the
    // second goes to the loader. A failing exists call counts as absent instead of throwing.
    if (names_a_directory(path) && !std::filesystem::exists(path, ec)) continue;
    try {
      return open(path);
    } catch (const SharedLibraryError& e) {
      tried += (tried.empty() ? "" : ", ") + path;
      last_reason = e.reason();
    }
  }
  std::string all;
  for (const std::string& path : candidates) all += (all.empty() ? "" : ", ") + path;
  // The error lists skipped entries as well as tried ones. "no such file" means that none reached
  // the loader; otherwise the reason is that of the last one tried.
  throw SharedLibraryError(all.empty() ? "(none)" : all, "", tried.empty() ? "no such file" : last_reason);
}

std::optional<std::string> SharedLibrary::first_existing(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return path;
  }
  return std::nullopt;
}

std::vector<std::string> shared_library_names(std::string_view base) {
  const std::string name(base);
#if defined(_WIN32)
  return {name + ".dll", "lib" + name + ".dll"};
#elif defined(__APPLE__)
  return {"lib" + name + ".dylib", "lib" + name + ".so"};
#else
  return {"lib" + name + ".so"};
#endif
}

std::string SharedLibrary::file_containing(const void* address) { return platform_file_containing(address); }

std::vector<std::string> SharedLibrary::candidates_near(const void* address,
                                                        const std::vector<std::string>& names,
                                                        const std::vector<std::string>& folders) {
  std::vector<std::string> paths;
  const std::string self = file_containing(address);
  if (!self.empty()) {
    const std::filesystem::path here = std::filesystem::path(self).parent_path();
    for (const std::string& folder : folders) {
      // For a program at /opt/app/bin/tool, folders "../lib" and "plugins" and the name libx.so,
      // the list is /opt/app/lib/libx.so, /opt/app/bin/plugins/libx.so, libx.so. The ".." is
      // resolved on the text alone, without following symbolic links.
      const std::filesystem::path dir = (here / folder).lexically_normal();
      for (const std::string& name : names) paths.push_back((dir / name).string());
    }
  }
  for (const std::string& name : names) paths.push_back(name);
  return paths;
}

void keep_for_process(SharedLibrary library) {
  static std::mutex mutex;
  static auto* kept = new std::vector<SharedLibrary>();  // never destroyed
  std::lock_guard lock(mutex);
  kept->push_back(std::move(library));
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    // The library held until now is closed, so addresses obtained from it may dangle. Without the
    // self test, moving an object onto itself would close its handle and then keep it.
    if (handle_) platform_close(handle_);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_) platform_close(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
  if (!handle_) throw SharedLibraryError(path_, name, "the library was moved away");
  std::string reason;
  void* address = nullptr;
  {
    std::lock_guard lock(loader_mutex());
    address = platform_symbol(handle_, name, reason);
  }
  if (!address) throw SharedLibraryError(path_, name, reason);
  return address;
}

}  // namespace quorvel
