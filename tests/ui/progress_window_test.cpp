// The scan progress window's timing and the caption variant of the
// taskbar progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "ui/task_bar_progress.h"
#include "ui/thread_window.h"
#include "platform/clock.h"

namespace vandrel {
namespace {

// Every read and write goes through the mutex, so additions made by the window's side and counts
// taken by the test cannot race on the vector or on shownAt.
struct ViewLog {
  std::mutex lock;
  std::vector<std::string> calls;
  std::uint64_t shownAt = 0;
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
    // Records when "show" was logged, so a test can measure the delay from the window's creation;
    // a second "show" would overwrite the first time.
    if (call == "show") shownAt = platform::TickMs();
  }
  int Count(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock);
    // Counts only entries equal to the whole string, so "text:Disk 1" does not match "text:Disk
    // 10".
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

// Turns each view call into a log entry. It keeps only a reference, so the log must outlive every
// view; the fixture's log_ member does.
class RecordingView : public TThreadWindowView {
 public:
  explicit RecordingView(ViewLog& log) : log_(log) {}
  void SetText(const std::string& text) override { log_.Add("text:" + text); }
  void Show() override { log_.Add("show"); }
  void CentreOverOwner() override { log_.Add("centre"); }
  void Destroy() override { log_.Add("destroy"); }

 private:
  ViewLog& log_;
};

class ThreadWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logs the starting text as a "text:" entry, the same form SetText uses, so a text counts once
    // whether it arrived at creation or later. The replaced factory is kept for TearDown.
    previous_ = SetThreadWindowFactory([this](const std::string& text, void*) -> std::unique_ptr<TThreadWindowView> {
      log_.Add("text:" + text);  // the view starts with the current text
      return std::make_unique<RecordingView>(log_);
    });
  }
  // Puts back the factory that was there before, so other tests do not inherit the recording one.
  void TearDown() override { SetThreadWindowFactory(previous_); }
  ViewLog log_;
  ThreadWindowFactory previous_;
};

// 100 ms of work ends before the show delay, so no view is shown. Close must return within 600 ms,
// which rules out any linger when nothing appeared, yet it still destroys the view exactly once.
TEST_F(ThreadWindowTest, ShortWorkNeverShowsTheWindowAndClosesAtOnce) {
  TDeviceEnumWindow window("Searching", nullptr);
  platform::SleepMs(100);
  const std::uint64_t closing = platform::TickMs();
  window.Close();
  EXPECT_LT(platform::TickMs() - closing, 600u);
  EXPECT_FALSE(window.WasShown());
  EXPECT_EQ(log_.Count("show"), 0);
  EXPECT_EQ(log_.Count("destroy"), 1);
}

// The window must appear between 300 and 800 ms after it is built, and once shown, Close blocks
// for at least 700 ms.
TEST_F(ThreadWindowTest, LongWorkShowsAfterTheDelayFollowsTheOwnerAndLingers) {
  const std::uint64_t start = platform::TickMs();
  TDeviceEnumWindow window("Searching", nullptr);
  window.StatusText("Disk 1");
  platform::SleepMs(900);
  ASSERT_TRUE(window.Visible());
  EXPECT_EQ(log_.Count("show"), 1);
  EXPECT_GE(log_.shownAt - start, 300u);
  // Generous upper bounds: the machine may be busy.
  EXPECT_LT(log_.shownAt - start, 800u);
  EXPECT_GE(log_.Count("centre"), 1);  // every 100 ms while shown
  // The view learns the new text, either at its creation or afterwards.
  EXPECT_EQ(log_.Count("text:Disk 1"), 1);
  const std::uint64_t closing = platform::TickMs();
  window.Close();
  EXPECT_GE(platform::TickMs() - closing, 700u);
  EXPECT_FALSE(window.Visible());
  EXPECT_EQ(log_.Count("destroy"), 1);
  window.Close();  // a second close does nothing
  EXPECT_EQ(log_.Count("destroy"), 1);
}

// With an empty factory no view is ever built, yet WasShown still turns true within 400 ms, so the
// timing does not depend on a view. The inner block destroys the window before the factory is
// restored.
TEST(ThreadWindowWithoutView, KeepsItsTimingWithNothingToShow) {
  const ThreadWindowFactory previous = SetThreadWindowFactory({});
  {
    TThreadWindow window("x", nullptr);
    platform::SleepMs(400);
    EXPECT_TRUE(window.WasShown());
  }
  SetThreadWindowFactory(previous);
}

class CaptionWindow : public TCaptionWindow {
 public:
  std::string Caption() const override { return caption; }
  void SetCaption(const std::string& text) override { caption = text; }
  std::string caption = "Vandrel 0.1";
};

// The caption gets "(*) " while busy, "40% - " for 40 of 100 and "(Paused) " while paused. An
// error state leaves the caption unchanged, and each Reset brings back the stored "Vandrel 0.1".
TEST(CaptionTaskBarProgress, BusyPositionPausedAndResetRestoreTheCaption) {
  CaptionWindow form;
  TXpTaskBarProgress progress(&form);
  EXPECT_EQ(progress.Maximum(), 100);
  EXPECT_EQ(progress.Position(), -1);
  progress.SetBusy();
  EXPECT_EQ(form.caption, "(*) Vandrel 0.1");
  progress.Reset();
  EXPECT_EQ(form.caption, "Vandrel 0.1");
  progress.SetProgress(40, 100);
  EXPECT_EQ(form.caption, "40% - Vandrel 0.1");
  progress.SetState(tbsPaused);
  EXPECT_EQ(form.caption, "(Paused) Vandrel 0.1");
  progress.SetState(tbsError);  // leaves the caption
  EXPECT_EQ(form.caption, "(Paused) Vandrel 0.1");
  progress.Reset();
  EXPECT_EQ(form.caption, "Vandrel 0.1");
}

// With a null window, each call returns without effect and the state stays tbsNone.
TEST(CaptionTaskBarProgress, WithoutAWindowDoesNothing) {
  TXpTaskBarProgress progress(nullptr);
  progress.SetBusy();
  progress.SetProgress(10, 100);
  progress.Reset();
  EXPECT_EQ(progress.State(), tbsNone);
  EXPECT_EQ(TaskBarFlag(tbsPaused), 8u);
  EXPECT_EQ(TaskBarFlag(tbsError), 4u);
}

}  // namespace
}  // namespace vandrel
