// The real operating system behind the updater's System interface.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "cloud/cloud_config.h"
#include "common/utf8.h"
#include "foundation/file_read.h"
#include "updater/updater.h"
#include "updater/updater_internal.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quorvel::updater {

namespace {

// Text decoded as UTF-8 with every invalid byte replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (next_code_point(bytes, i)) {
      out.append(bytes.substr(start, i - start));
    } else {
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

#if !defined(_WIN32)

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The program's path: argv0 itself when it holds a slash, else the first
// executable of that name on PATH.
std::string resolve_program(const std::string& argv0) {
  if (argv0.find('/') != std::string::npos) return argv0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + argv0;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return argv0;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs argv with standard output (and, when merge_err, standard error) read
// back; standard error otherwise goes nowhere.
ToolResult run_posix(const std::vector<std::string>& argv_in, std::chrono::seconds timeout, bool merge_err) {
  if (argv_in.empty()) return {-1, "no program"};
  std::vector<std::string> argv = argv_in;
  const std::string program = resolve_program(argv[0]);
  std::vector<char*> cargv = c_strings(argv);
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0) return {-1, errno_text(errno)};
  if (::pipe(err_pipe) != 0) {
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return {-1, errno_text(e)};
  }
  for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return {-1, errno_text(e)};
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(merge_err ? out_pipe[1] : devnull, 2);
    ::execv(program.c_str(), cargv.data());
    const int e = errno;
    [[maybe_unused]] auto n = ::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  int exec_errno = 0;
  const auto got = ::read(err_pipe[0], &exec_errno, sizeof exec_errno);
  ::close(err_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    ::close(out_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {-1, errno_text(exec_errno)};
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left_ms = [&] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return ms > 0 ? static_cast<int>(std::min<long long>(ms, 1000)) : 0;
  };
  const auto give_up = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out_pipe[0]);
    return ToolResult{-2, "timeout"};
  };
  std::string output;
  char buf[65536];
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) return give_up();
    pollfd p{out_pipe[0], POLLIN, 0};
    const int r = ::poll(&p, 1, left_ms());
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    const auto n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (true) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return {-1, errno_text(errno)};
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {-2, "timeout"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {code, valid_utf8(output)};
}

std::optional<std::string> start_posix(const DetachedStart& start) {
  if (start.argv.empty()) return "no program";
  std::vector<std::string> argv = start.argv;
  const std::string program = resolve_program(argv[0]);
  std::vector<char*> cargv = c_strings(argv);
  std::vector<std::string> env;
  if (start.environment) env = *start.environment;
  std::vector<char*> cenv = c_strings(env);
  const std::string cwd = start.working_dir.string();
  const bool own_env = start.environment.has_value();
  const long max_fd = std::min<long>(::sysconf(_SC_OPEN_MAX) > 0 ? ::sysconf(_SC_OPEN_MAX) : 1024, 65536);

  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return errno_text(errno);
  ::fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return errno_text(e);
  }
  if (pid == 0) {
    // The middle child starts the program and ends at once, so the program
    // belongs to no one here and outlives this process.
    if (start.new_session) ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int e = 0;
    if (::chdir(cwd.c_str()) != 0) e = errno;
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    for (long fd = 3; fd < max_fd; ++fd) {
      if (fd != err_pipe[1]) ::close(static_cast<int>(fd));
    }
    if (e == 0) {
      if (own_env) {
        ::execve(program.c_str(), cargv.data(), cenv.data());
      } else {
        ::execv(program.c_str(), cargv.data());
      }
      e = errno;
    }
    [[maybe_unused]] auto n = ::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  int exec_errno = 0;
  const auto got = ::read(err_pipe[0], &exec_errno, sizeof exec_errno);
  ::close(err_pipe[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("could not start the program");
  if (got == static_cast<ssize_t>(sizeof exec_errno)) return errno_text(exec_errno);
  return std::nullopt;
}

#endif

class HostSystem : public System {
 public:
  explicit HostSystem(HostSystemOptions options) : options_(std::move(options)) {}

  std::string machine_identifier() override {
#if defined(_WIN32)
    wchar_t value[256];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) != ERROR_SUCCESS) {
      return "";
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return "";
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value, -1, out.data(), n, nullptr, nullptr);
    return out;
#elif defined(__APPLE__)
    const ToolResult r = run_posix({options_.tools.ioreg, "-rd1", "-c", "IOPlatformExpertDevice"},
                                   std::chrono::seconds(5), false);
    return r.code == 0 ? parse_ioreg_uuid(r.output) : std::string();
#else
    for (const auto& file : options_.machine_id_files) {
      const auto text = read_file_bytes(file);
      if (text && !trimmed(*text).empty()) return trimmed(*text);
    }
    return "";
#endif
  }

  bool write_probe(const fs::path& dir) override {
    const fs::path probe = dir / WRITE_PROBE_NAME;
    bool ok = false;
    {
      std::ofstream out(probe, std::ios::binary | std::ios::trunc);
      out << "1";
      out.flush();
      ok = static_cast<bool>(out);
    }
    std::error_code ec;
    const bool existed = fs::remove(probe, ec);
    return ok && existed && !ec;
  }

  std::optional<std::uint64_t> free_bytes(const fs::path& dir) override {
#if defined(_WIN32)
    std::error_code ec;
    const auto info = fs::space(dir, ec);
    if (ec) return std::nullopt;
    return info.available;
#else
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
#endif
  }

  ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::seconds timeout) override {
#if defined(_WIN32)
    (void)argv;
    (void)timeout;
    return {-1, "tools are not run on this system"};
#else
    return run_posix(argv, timeout, true);
#endif
  }

  std::optional<std::string> start_detached(const DetachedStart& start) override {
#if defined(_WIN32)
    (void)start;
    return std::string("not supported on this system");
#else
    return start_posix(start);
#endif
  }

  std::optional<std::string> rename_path(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return ec.message();
    return std::nullopt;
  }

  long process_id() override {
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
  }

  const ToolPaths& tools() const override { return options_.tools; }

 private:
  HostSystemOptions options_;
};

}  // namespace

std::shared_ptr<System> host_system(HostSystemOptions options) {
  return std::make_shared<HostSystem>(std::move(options));
}

HttpFn default_http() {
  return [](const HttpRequest& r) { return cloud::http_request(r); };
}

std::int64_t default_cloud_uid() {
  try {
    const cloud::CloudConfig cfg = cloud::load_config();
    return cloud::is_logged_in(cfg) ? cfg.uid : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace quorvel::updater
