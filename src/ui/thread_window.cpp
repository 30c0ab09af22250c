/*
 * Runs each progress window's timing on a thread of its own. The constructor starts Run, which
 * builds the view from the installed factory and then wakes every 50 ms: it shows the view once
 * the delay has passed and centres it every 100 ms. Close marks the window closed, lingers if the
 * window was shown, sets stop_ and joins the thread. lock_ guards the text, the view and the stop
 * flag between the two threads.
 */
#include "ui/thread_window.h"

#include "platform/clock.h"

namespace vandrel {
namespace {

std::mutex gFactoryLock;
ThreadWindowFactory gFactory;

// Copies the factory under its own lock, so a concurrent SetThreadWindowFactory cannot change it
// while it is being called.
ThreadWindowFactory CurrentFactory() {
  std::lock_guard<std::mutex> guard(gFactoryLock);
  return gFactory;
}

}  // namespace

ThreadWindowFactory SetThreadWindowFactory(ThreadWindowFactory factory) {
  std::lock_guard<std::mutex> guard(gFactoryLock);
  ThreadWindowFactory previous = std::move(gFactory);
  gFactory = std::move(factory);
  return previous;
}

TThreadWindow::TThreadWindow(const std::string& text, void* owner)
    : owner_(owner), startTick_(platform::TickMs()), text_(text) {
  thread_ = std::thread([this] { Run(); });
}

TThreadWindow::~TThreadWindow() { Close(); }

void TThreadWindow::StatusText(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  text_ = text;
  if (view_) view_->SetText(text);
}

std::string TThreadWindow::Text() const {
  std::lock_guard<std::mutex> guard(lock_);
  return text_;
}

void TThreadWindow::Close() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A second Close returns here, including the destructor's call after an explicit Close.
    if (closed_) return;
    closed_ = true;
  }
  // A window that was seen stays long enough to be read.
  if (visible_.load()) platform::SleepMs(kThreadWindowLingerMs);
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  // Wakes Run from its wait at once instead of after up to 50 ms.
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TThreadWindow::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  if (ThreadWindowFactory factory = CurrentFactory()) view_ = factory(text_, owner_);
  std::uint64_t nextCentre = platform::TickMs() + kThreadWindowCentreTimerMs;
  while (!stop_) {
    // wait_for releases lock_ while it waits, and that is when StatusText and Close can take the
    // lock.
    wake_.wait_for(guard, std::chrono::milliseconds(kThreadWindowShowTimerMs));
    if (stop_) break;
    const std::uint64_t now = platform::TickMs();
    // Checks come about every 50 ms, so the view appears at the first check after more than 300 ms
    // have passed since construction.
    if (delayedShow_ && !visible_.load() && now - startTick_ > static_cast<std::uint64_t>(delay_)) {
      if (view_) view_->Show();
      visible_ = true;
      wasShown_ = true;
    }
    if (now >= nextCentre) {
      nextCentre = now + kThreadWindowCentreTimerMs;
      if (centring_ && visible_.load() && view_) view_->CentreOverOwner();
    }
  }
  if (view_) {
    view_->Destroy();
    view_.reset();
  }
  visible_ = false;
}

}  // namespace vandrel
