#include "gui/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <QSocketNotifier>

#include "common/console.h"

namespace quorvel::gui {

static_assert(ExitSignals::SIGNALS[0] == SIGINT && ExitSignals::SIGNALS[1] == SIGTERM &&
              ExitSignals::SIGNALS[2] == SIGHUP);

namespace {

// The write end of the watch's pipe, -1 without a watch.
std::atomic<int> g_write_fd{-1};
// Set by the first signal until the GUI thread has taken it.
std::atomic<bool> g_pending{false};

void on_signal(int sig) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load();
  if (fd < 0 || g_pending.exchange(true)) {
    // Nobody to end the program the ordinary way, or it is already under way.
    write_printed_lines_from_signal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved_errno;
    return;
  }
  const char byte = static_cast<char>(sig);
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved_errno;
}

}  // namespace

ExitSignals::ExitSignals(std::function<void()> end, QObject* parent) : QObject(parent), end_(std::move(end)) {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "signal pipe");
  notifier_ = new QSocketNotifier(fds_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &ExitSignals::on_readable);
  g_pending = false;
  g_write_fd = fds_[1];
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : SIGNALS) ::sigaction(sig, &sa, nullptr);
}

ExitSignals::~ExitSignals() {
  // From here on a signal ends the process at once, its lines written. The
  // pipe stays open: a handler on another thread may be about to write.
  g_write_fd = -1;
  notifier_->setEnabled(false);
}

void ExitSignals::on_readable() {
  char bytes[16];
  while (::read(fds_[0], bytes, sizeof bytes) > 0) {
  }
  // One ending however many came; a later signal (the ending hung) ends the
  // process at once.
  if (end_) end_();
}

}  // namespace quorvel::gui
