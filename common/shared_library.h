// SharedLibrary: one dynamic library opened at run time (dlopen on Linux and
// macOS, LoadLibrary on Windows) and its symbols looked up by name.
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
#include <utility>
#include <stdexcept>
#include <string>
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

}  // namespace quorvel
