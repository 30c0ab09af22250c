// Copy to…: entries of a volume copied into a host folder off the window's
// thread by the engine `vandrel-cli cp` uses, with the bytes, speed, time
// left and file under way, the name-clash question, and a summary of what
// was copied and what was not, and why.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filesystems/file_system.h"
#include "mount/copy_out.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class QTreeWidget;

namespace vandrel {

// One selected entry and its path on the volume.
struct TCopyItem {
  TFileEntry Entry;
  std::string Path;
};

class TCopyWindow : public QDialog {
  Q_OBJECT

 public:
  // Copies `items` into `folder` (an existing folder) as soon as shown.
  TCopyWindow(std::vector<TCopyItem> items, const QString& folder, const QString& volumeName, QWidget* parent);
  // Cancels a copy still running and waits for its thread.
  ~TCopyWindow() override;

  bool Running() const { return worker_.joinable() && !finished_; }
  void Cancel();
  const std::vector<TCopyRecord>& Records() const { return records_; }
  const std::vector<std::string>& Problems() const { return problems_; }
  bool WasCancelled() const { return cancelled_; }

  QLabel* lbWhat = nullptr;
  QLabel* lbFile = nullptr;
  QProgressBar* pbBytes = nullptr;
  QLabel* lbRate = nullptr;
  QPushButton* btCancel = nullptr;
  QStackedWidget* pages = nullptr;
  QLabel* lbSummary = nullptr;
  QTreeWidget* lvProblems = nullptr;
  QPushButton* btClose = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void reject() override;

 private:
  class Observer;
  void Start();
  void ShowProgress();
  void Finished();
  // Asked on the window's thread for the worker, which waits.
  void AskClash();

  std::vector<TCopyItem> items_;
  QString folder_;
  QString volumeName_;
  std::thread worker_;
  std::unique_ptr<Observer> observer_;
  QTimer* ticker_ = nullptr;
  QElapsedTimer clock_;
  bool finished_ = false;
  bool cancelled_ = false;
  std::atomic<bool> cancel_{false};

  // What the worker reports, read by the window's timer.
  std::mutex stateMutex_;  // guards the fields below and the clash hand-over
  std::condition_variable clashAnswered_;
  std::optional<TCopyClash> clash_;
  std::optional<TClashAnswer> answer_;
  TCopyProgress progress_;
  bool measuring_ = true;
  std::vector<TCopyRecord> pendingRecords_;
  std::vector<std::string> pendingProblems_;

  std::vector<TCopyRecord> records_;
  std::vector<std::string> problems_;
};

}  // namespace vandrel
