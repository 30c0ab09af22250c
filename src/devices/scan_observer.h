// What a scan and the opening of volumes tell whoever started them. The
// layers below the programs never show anything themselves: the window
// turns these calls into its progress window, caption and message boxes,
// the command-line tool into lines on stderr, tests into records.
#pragma once

#include <string>

namespace vandrel {

class TScanObserver {
 public:
  virtual ~TScanObserver() = default;
  // A scan of the disks begins; `text` says what it looks for.
  virtual void ScanBegins(const std::string& text) { (void)text; }
  // The scan that began last is over (also when it failed).
  virtual void ScanEnds() {}
  // What the running scan is doing now.
  virtual void Status(const std::string& text) { (void)text; }
  // How far a long step is (0..100; -1 when it is over). False asks the
  // step to stop early.
  virtual bool Progress(int percent, const std::string& text) {
    (void)percent;
    (void)text;
    return true;
  }
  // Something the user should know of what was found or opened (an array
  // that is damaged). Answers nothing: the work goes on either way.
  virtual void Warning(const std::string& text) { (void)text; }
};

}  // namespace vandrel
