// SharedLibrary: one dynamic library opened at run time (dlopen on Linux and
// macOS, LoadLibrary on Windows) and its symbols looked up by name; and the
// platform's rule for a library's file name.
//
// Opening takes a path, or a search list whose first entry that opens wins
// (entries naming a directory part are skipped when no such file exists;
// bare file names go to the platform's own search). The library stays loaded
// while the object lives; moving hands it over, destruction closes it.
//
// Errors: SharedLibraryError, whose text names the file and, for a lookup,
// the symbol, followed by the platform loader's own reason.
// Threads: open and look up from any thread; the platform's error state is
// read right after the failing call, under one lock, so texts of different
// threads never mix.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

class SharedLibraryError : public std::runtime_error {
 public:
  // symbol empty: the file itself did not open.
  SharedLibraryError(std::string file, std::string symbol, std::string reason);

  const std::string& file() const { return file_; }
  const std::string& symbol() const { return symbol_; }
  // The platform loader's own text.
  const std::string& reason() const { return reason_; }

 private:
  std::string file_;
  std::string symbol_;
  std::string reason_;
};

class SharedLibrary {
 public:
  // Opens the library at path, binding every symbol now and keeping them
  // local to it.
  static SharedLibrary open(const std::string& path);
  // The first candidate that opens; the error names every candidate tried.
  static SharedLibrary open_first(const std::vector<std::string>& candidates);
  // The first candidate that exists as a file; nothing when none does.
  static std::optional<std::string> first_existing(const std::vector<std::string>& candidates);
  // The file of the loaded library (or program) that holds address; empty
  // when the platform cannot tell.
  static std::string file_containing(const void* address);
  // A plug-in's search list: each of `names` in each of `folders` (relative
  // to the folder of the file that holds `address`), then the bare names
  // for the platform's own search.
  static std::vector<std::string> candidates_near(const void* address, const std::vector<std::string>& names,
                                                  const std::vector<std::string>& folders = {""});

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  const std::string& path() const { return path_; }

  // The address of symbol `name`; throws SharedLibraryError when missing.
  void* symbol(const char* name) const;

  // The function `name` as a pointer of type Fn (a function type).
  template <typename Fn>
  Fn* function(const char* name) const {
    return reinterpret_cast<Fn*>(symbol(name));
  }

 private:
  SharedLibrary(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}

  std::string path_;
  void* handle_ = nullptr;
};

// The file names a library of base name `base` has on this platform, the
// usual one first: "libX.so" on Linux; "libX.dylib", then "libX.so" on
// macOS; "X.dll", then "libX.dll" on Windows.
std::vector<std::string> shared_library_names(std::string_view base);

// Keeps a library open until the process ends, never closing it, not even
// at exit (its code may run until then), and reachable for the leak checker.
void keep_for_process(SharedLibrary library);

// Opens the first of `candidates`, calls its entry point `entry` (a function
// taking nothing and answering the plug-in's object) and keeps the library
// for the process. Throws SharedLibraryError when nothing opens, the entry
// is missing or it answers nothing.
template <typename T>
const T& open_plugin(const std::vector<std::string>& candidates, const char* entry) {
  SharedLibrary library = SharedLibrary::open_first(candidates);
  const T* object = library.function<const T*()>(entry)();
  if (!object) throw SharedLibraryError(library.path(), entry, "the entry point returned nothing");
  keep_for_process(std::move(library));
  return *object;
}

}  // namespace quorvel
