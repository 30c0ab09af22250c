/*
 * Turns SIGTERM, SIGHUP and SIGINT into the Qt signal `received` on the relay's thread through a
 * self-pipe. The handler writes the signal number as one byte into the pipe, and a socket notifier
 * on the read end drains it and emits each byte. The pipe ends live in a file-wide array, so only
 * one relay can work at a time.
 */
#include "ui/signal_relay.h"

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace vandrel {
namespace {

constexpr std::array<int, 3> kEndingSignals = {SIGTERM, SIGHUP, SIGINT};
// Written by the handler, read on the window's thread: a handler may only
// write to a pipe.
int relayPipe[2] = {-1, -1};

void OnSignal(int number) {
  const unsigned char byte = static_cast<unsigned char>(number);
  // write may change errno, so it is restored for the code the signal interrupted.
  const int saved = errno;
  [[maybe_unused]] const ssize_t written = ::write(relayPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

TSignalRelay::TSignalRelay(QObject* parent) : QObject(parent) {
  // Non-blocking ends keep the handler from stalling on a full pipe, and let the drain loop stop
  // once the pipe is empty. If the pipe cannot be made, neither the notifier nor the handlers are
  // installed.
  if (::pipe2(relayPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(relayPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    unsigned char byte = 0;
    while (::read(relayPipe[0], &byte, 1) == 1) emit received(byte);
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND puts the default action back after the first delivery, so a second signal of the
  // same kind ends the program.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int number : kEndingSignals) ::sigaction(number, &action, nullptr);
}

TSignalRelay::~TSignalRelay() {
  for (int number : kEndingSignals) std::signal(number, SIG_DFL);
  delete notifier_;
  for (int& end : relayPipe) {
    if (end >= 0) ::close(end);
    end = -1;
  }
}

}  // namespace vandrel
