/*
 * Shows a copy of volume entries into a host folder, run by a worker thread that drives TCopyOut
 * over the items. The worker first measures every item and then copies each one under its last
 * path part, while an Observer hands progress, records, problems and clash questions to the window
 * under stateMutex_. A 100 ms timer on the window's thread moves pending records and problems into
 * the window's own lists and redraws the progress. A clash makes the worker wait on a condition
 * variable until AskClash, queued to the window's thread, sets an answer, or until a cancel wakes
 * it. The worker's last step queues Finished, which joins it, counts the records and switches to
 * the summary page.
 */
#include "ui/copy_window.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <csignal>

namespace vandrel {

namespace {

namespace fs = std::filesystem;

QString ToQString(const std::string& text) { return QString::fromStdString(text); }

QString Bytes(std::uint64_t bytes) {
  // Traditional format means 1024-based units with one decimal: 1572864 bytes shows as "1.5 MB".
  return QLocale().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeTraditionalFormat);
}

QString Duration(double seconds) {
  // Rounds to the nearest second: 59.6 becomes 60, shown as "1 min 0 s"; from an hour up the
  // seconds are dropped, so 3725 shows as "1 h 2 min".
  const auto total = static_cast<qint64>(seconds + 0.5);
  if (total < 60) return QStringLiteral("%1 s").arg(total);
  if (total < 3600) return QStringLiteral("%1 min %2 s").arg(total / 60).arg(total % 60);
  return QStringLiteral("%1 h %2 min").arg(total / 3600).arg(total % 3600 / 60);
}

// The last part of a volume path; the volume's name for its root.
std::string ItemName(const std::string& path, const QString& volumeName) {
  // A path ending in the delimiter gives an empty last part, which falls back to the volume's
  // name, or to "volume" when that is empty too.
  const std::size_t slash = path.rfind(kPathDelimiter);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) name = volumeName.isEmpty() ? std::string("volume") : volumeName.toStdString();
  return name;
}

QString UnreadText(const TCopyRecord& record) {
  std::uint64_t bytes = 0;
  // The lengths of all unread ranges are summed: ranges of 512 and 4096 bytes give "2 damaged
  // ranges, 4608 bytes unreadable (written as zeros)".
  for (const TUnreadRange& range : record.Unread) bytes += range.Length;
  const auto ranges = static_cast<qulonglong>(record.Unread.size());
  return QStringLiteral("%1 damaged range%2, %3 bytes unreadable (written as zeros)%4")
      .arg(ranges)
      .arg(ranges == 1 ? QString() : QStringLiteral("s"))
      .arg(bytes)
      .arg(record.Reason.empty() ? QString() : QStringLiteral(": ") + ToQString(record.Reason));
}

}  // namespace

// Its methods are called on the worker thread; each one reaches the window only under stateMutex_,
// through the atomic cancel_, or through a queued call.
class TCopyWindow::Observer : public TCopyObserver {
 public:
  explicit Observer(TCopyWindow& window) : window_(window) {}
  // All three overwrite a single snapshot, so the timer shows only the newest one and any
  // snapshots between two ticks are never shown.
  void FileStarted(const TCopyProgress& progress) override { Note(progress); }
  void FileProgress(const TCopyProgress& progress) override { Note(progress); }
  void FileFinished(const TCopyProgress& progress) override { Note(progress); }
  TClashAnswer Clash(const TCopyClash& clash) override {
    std::unique_lock lock(window_.stateMutex_);
    window_.clash_ = clash;
    window_.answer_.reset();
    // The call is queued while the lock is held, and AskClash must take the same lock, so it
    // cannot store an answer before wait has released the lock; the answer cannot arrive before
    // the worker is waiting.
    QMetaObject::invokeMethod(&window_, [window = &window_] { window->AskClash(); }, Qt::QueuedConnection);
    // A cancel (the window closing) answers for the user.
    window_.clashAnswered_.wait(lock, [this] { return window_.answer_.has_value() || window_.cancel_; });
    // With no answer, a cancel woke the wait, and the item is skipped.
    TClashAnswer answer = window_.answer_.value_or(TClashAnswer{TClashChoice::Skip, true, {}});
    // Both are cleared so an AskClash still in the queue finds no clash and returns without
    // asking.
    window_.clash_.reset();
    window_.answer_.reset();
    return answer;
  }
  void Record(const TCopyRecord& record) override {
    std::lock_guard lock(window_.stateMutex_);
    window_.pendingRecords_.push_back(record);
  }
  void Problem(const std::string& text) override {
    std::lock_guard lock(window_.stateMutex_);
    window_.pendingProblems_.push_back(text);
  }
  // The copy engine reads the window's flag directly; it is atomic, so no lock is needed.
  bool Cancelled() override { return window_.cancel_; }

 private:
  void Note(const TCopyProgress& progress) {
    std::lock_guard lock(window_.stateMutex_);
    window_.progress_ = progress;
  }
  TCopyWindow& window_;
};

TCopyWindow::TCopyWindow(std::vector<TCopyItem> items, const QString& folder, const QString& volumeName,
                         QWidget* parent)
    : QDialog(parent), items_(std::move(items)), folder_(folder), volumeName_(volumeName) {
  setObjectName(QStringLiteral("copyWindow"));
  setWindowTitle(QStringLiteral("Copy to %1").arg(folder));
  setAccessibleName(windowTitle());
  setMinimumWidth(560);
  auto* layout = new QVBoxLayout(this);
  pages = new QStackedWidget(this);
  layout->addWidget(pages);

  auto* progressPage = new QWidget(pages);
  auto* progressLayout = new QVBoxLayout(progressPage);
  lbWhat = new QLabel(progressPage);
  lbWhat->setObjectName(QStringLiteral("lbWhat"));
  lbWhat->setWordWrap(true);
  lbWhat->setTextFormat(Qt::PlainText);
  lbWhat->setText(QStringLiteral("Copying %1 item%2 to %3")
                      .arg(items_.size())
                      .arg(items_.size() == 1 ? QString() : QStringLiteral("s"))
                      .arg(folder));
  lbFile = new QLabel(progressPage);
  lbFile->setObjectName(QStringLiteral("lbFile"));
  lbFile->setTextFormat(Qt::PlainText);
  lbFile->setText(QStringLiteral("Counting what is to be copied…"));
  lbFile->setMinimumWidth(520);
  pbBytes = new QProgressBar(progressPage);
  pbBytes->setObjectName(QStringLiteral("pbBytes"));
  // A 0..0 range shows a busy bar while the items are measured; ShowProgress switches it to
  // 0..1000 once a total is known.
  pbBytes->setRange(0, 0);
  pbBytes->setAccessibleName(QStringLiteral("Bytes copied"));
  lbRate = new QLabel(progressPage);
  lbRate->setObjectName(QStringLiteral("lbRate"));
  lbRate->setTextFormat(Qt::PlainText);
  btCancel = new QPushButton(QStringLiteral("Cancel"), progressPage);
  btCancel->setObjectName(QStringLiteral("btCancel"));
  connect(btCancel, &QPushButton::clicked, this, [this] { Cancel(); });
  progressLayout->addWidget(lbWhat);
  progressLayout->addWidget(lbFile);
  progressLayout->addWidget(pbBytes);
  progressLayout->addWidget(lbRate);
  auto* cancelRow = new QHBoxLayout;
  cancelRow->addStretch(1);
  cancelRow->addWidget(btCancel);
  progressLayout->addLayout(cancelRow);
  pages->addWidget(progressPage);

  auto* summaryPage = new QWidget(pages);
  auto* summaryLayout = new QVBoxLayout(summaryPage);
  lbSummary = new QLabel(summaryPage);
  lbSummary->setObjectName(QStringLiteral("lbSummary"));
  lbSummary->setWordWrap(true);
  lbSummary->setTextFormat(Qt::PlainText);
  lbSummary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lvProblems = new QTreeWidget(summaryPage);
  lvProblems->setObjectName(QStringLiteral("lvProblems"));
  lvProblems->setAccessibleName(QStringLiteral("What was not copied whole"));
  lvProblems->setHeaderLabels({QStringLiteral("Item"), QStringLiteral("Result"), QStringLiteral("Why")});
  lvProblems->setRootIsDecorated(false);
  lvProblems->header()->resizeSection(0, 240);
  lvProblems->header()->resizeSection(1, 90);
  btClose = new QPushButton(QStringLiteral("Close"), summaryPage);
  btClose->setObjectName(QStringLiteral("btCloseSummary"));
  btClose->setDefault(true);
  connect(btClose, &QPushButton::clicked, this, &QDialog::accept);
  summaryLayout->addWidget(lbSummary);
  summaryLayout->addWidget(lvProblems, 1);
  auto* closeRow = new QHBoxLayout;
  closeRow->addStretch(1);
  closeRow->addWidget(btClose);
  summaryLayout->addLayout(closeRow);
  pages->addWidget(summaryPage);

  ticker_ = new QTimer(this);
  ticker_->setInterval(100);
  connect(ticker_, &QTimer::timeout, this, [this] { ShowProgress(); });
  // The worker reaches the observer through this pointer, so it must outlive the thread; the
  // destructor joins the thread before any member is destroyed.
  observer_ = std::make_unique<Observer>(*this);
}

TCopyWindow::~TCopyWindow() {
  // The flag is set and any clash wait woken before the join, so a running copy ends instead of
  // blocking the destruction; joining in the body happens before items_ and observer_, which the
  // thread uses, are destroyed.
  cancel_ = true;
  clashAnswered_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void TCopyWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The copy starts on a show only when no worker thread is attached.
  if (!worker_.joinable()) Start();
}

void TCopyWindow::Start() {
  // A file beyond the user's size limit fails as that file's error.
  std::signal(SIGXFSZ, SIG_IGN);
  clock_.start();
  ticker_->start();
  btCancel->setFocus();
  const fs::path folder(folder_.toStdString());
  worker_ = std::thread([this, folder] {
    TCopyOut copy(folder, *observer_);
    for (const TCopyItem& item : items_) {
      if (cancel_) break;
      // The first pass measures everything so TotalSize is known before any byte is copied;
      // ShowProgress draws nothing while measuring_ is true.
      copy.Measure(item.Entry);
    }
    {
      std::lock_guard lock(stateMutex_);
      measuring_ = false;
    }
    for (const TCopyItem& item : items_) {
      if (cancel_) break;
      // Each item lands under its last path part: "/docs/a.txt" copied to "/home/u/out" becomes
      // "/home/u/out/a.txt".
      copy.Copy(item.Entry, item.Path, folder / ItemName(item.Path, volumeName_));
    }
    // Queued, so Finished runs on the window's thread after the thread body has reached its end.
    QMetaObject::invokeMethod(this, [this] { Finished(); }, Qt::QueuedConnection);
  });
}

void TCopyWindow::Cancel() {
  if (finished_) return;
  cancel_ = true;
  clashAnswered_.notify_all();
  btCancel->setEnabled(false);
  lbRate->setText(QStringLiteral("Cancelling: the file under way is removed…"));
}

void TCopyWindow::reject() {
  // Escape and the close button cancel first; the summary then stays.
  if (!finished_) {
    // Escape or the close button while copying only cancels; the dialog closes only once the
    // summary is shown.
    Cancel();
    return;
  }
  QDialog::reject();
}

void TCopyWindow::ShowProgress() {
  TCopyProgress progress;
  bool measuring = false;
  {
    std::lock_guard lock(stateMutex_);
    progress = progress_;
    measuring = measuring_;
    // Moving the reports into window-owned lists under the lock lets the worker keep appending to
    // the pending lists while Finished and the accessors read records_ and problems_ without a
    // lock.
    for (TCopyRecord& record : pendingRecords_) records_.push_back(std::move(record));
    for (std::string& problem : pendingProblems_) problems_.push_back(std::move(problem));
    pendingRecords_.clear();
    pendingProblems_.clear();
  }
  // The reports above are drained even here; only the drawing stops, leaving the busy bar during
  // measuring and the cancelling text after a cancel.
  if (measuring || cancel_) return;
  if (!progress.SourcePath.empty())
    lbFile->setText(QStringLiteral("%1 (%2 of %3)")
                        .arg(ToQString(progress.SourcePath), Bytes(progress.FileDone), Bytes(progress.FileSize)));
  if (progress.TotalSize > 0) {
    pbBytes->setRange(0, 1000);
    // In thousandths and clamped to the total: 750 MB done of 3000 MB gives 250, a quarter of the
    // bar.
    pbBytes->setValue(static_cast<int>(std::min<std::uint64_t>(progress.TotalDone, progress.TotalSize) * 1000 /
                                       progress.TotalSize));
  }
  const double seconds = static_cast<double>(clock_.elapsed()) / 1000.0;
  QString rate = QStringLiteral("%1 of %2").arg(Bytes(progress.TotalDone), Bytes(progress.TotalSize));
  // The speed is shown only after half a second: 200 MB in 4 s gives 50 MB/s, and with 800 MB
  // still to go "about 16 s left".
  if (seconds >= 0.5 && progress.TotalDone > 0) {
    const double perSecond = static_cast<double>(progress.TotalDone) / seconds;
    rate += QStringLiteral(", %1/s").arg(Bytes(static_cast<std::uint64_t>(perSecond)));
    if (progress.TotalSize > progress.TotalDone)
      rate += QStringLiteral(", about %1 left")
                  .arg(Duration(static_cast<double>(progress.TotalSize - progress.TotalDone) / perSecond));
  }
  lbRate->setText(rate);
}

void TCopyWindow::AskClash() {
  TCopyClash clash;
  {
    std::lock_guard lock(stateMutex_);
    // A stale queued call whose clash was already cleared after a cancel asks nothing.
    if (!clash_) return;
    clash = *clash_;
  }
  QMessageBox box(QMessageBox::Question, QStringLiteral("Copy to"),
                  QStringLiteral("%1 already exists.").arg(ToQString(clash.Target)), QMessageBox::NoButton, this);
  box.setObjectName(QStringLiteral("clashQuestion"));
  box.setInformativeText(QStringLiteral("What should become of %1 from the volume?").arg(ToQString(clash.SourcePath)));
  QPushButton* skip = box.addButton(QStringLiteral("&Skip"), QMessageBox::RejectRole);
  QPushButton* rename = box.addButton(QStringLiteral("&Rename the copy"), QMessageBox::AcceptRole);
  QPushButton* overwrite = nullptr;
  // Overwrite is offered only when the clash says the target may be replaced.
  if (clash.Replaceable) overwrite = box.addButton(QStringLiteral("&Overwrite"), QMessageBox::DestructiveRole);
  QPushButton* stop = box.addButton(QStringLiteral("&Cancel the copy"), QMessageBox::NoRole);
  box.setDefaultButton(rename);
  box.setEscapeButton(skip);
  auto* forAll = new QCheckBox(QStringLiteral("Do the same for &all other clashes"), &box);
  forAll->setObjectName(QStringLiteral("cbForAll"));
  box.setCheckBox(forAll);
  // exec runs a nested event loop, so the timer keeps updating the progress behind the question.
  box.exec();
  TClashAnswer answer;
  answer.ForAll = forAll->isChecked();
  if (box.clickedButton() == stop) {
    // Cancelling the whole copy also answers this clash with Skip.
    Cancel();
    answer.Choice = TClashChoice::Skip;
  } else if (box.clickedButton() == overwrite && overwrite != nullptr) {
    answer.Choice = TClashChoice::Overwrite;
  } else if (box.clickedButton() == rename) {
    answer.Choice = TClashChoice::Rename;
  } else {
    answer.Choice = TClashChoice::Skip;
  }
  (void)skip;
  {
    std::lock_guard lock(stateMutex_);
    // Set under the lock so the worker's wait predicate sees it; the notify follows once the lock
    // is released.
    answer_ = answer;
  }
  clashAnswered_.notify_all();
}

void TCopyWindow::Finished() {
  // The worker queued this call as its last step, so the join returns promptly and all of its
  // reports are already pending.
  if (worker_.joinable()) worker_.join();
  finished_ = true;
  cancelled_ = cancel_;
  ticker_->stop();
  // This last call drains the final reports even after a cancel, because the drain comes before
  // its early return.
  ShowProgress();
  int copied = 0;
  int damaged = 0;
  int skipped = 0;
  int failed = 0;
  std::uint64_t bytes = 0;
  lvProblems->clear();
  for (const TCopyRecord& record : records_) {
    if (record.Size > 0) bytes += static_cast<std::uint64_t>(record.Size);
    QString result;
    QString why = ToQString(record.Reason);
    switch (record.Result) {
      // Copied files are only counted; the list holds only what was not copied whole.
      case TCopyResult::Copied: ++copied; continue;
      case TCopyResult::Damaged:
        ++damaged;
        result = QStringLiteral("Damaged");
        why = UnreadText(record);
        break;
      case TCopyResult::Skipped: ++skipped; result = QStringLiteral("Skipped"); break;
      case TCopyResult::Failed: ++failed; result = QStringLiteral("Not copied"); break;
    }
    auto* row = new QTreeWidgetItem(lvProblems, {ToQString(record.SourcePath), result, why});
    row->setToolTip(2, why);
    if (!record.Target.empty()) row->setToolTip(0, ToQString(record.Target));
  }
  for (const std::string& problem : problems_)
    new QTreeWidgetItem(lvProblems, {ToQString(problem), QStringLiteral("Not read"), QString()});
  QStringList lines;
  lines << (cancelled_ ? QStringLiteral("Cancelled. %1 item%2 (%3) were copied to %4 before; the file under way was removed.")
                       : QStringLiteral("%1 item%2 (%3) copied to %4."))
               .arg(copied)
               .arg(copied == 1 ? QString() : QStringLiteral("s"))
               .arg(Bytes(bytes))
               .arg(folder_);
  if (damaged > 0)
    lines << QStringLiteral("%1 copied with unreadable ranges written as zeros: the list says how many.").arg(damaged);
  if (skipped > 0) lines << QStringLiteral("%1 skipped.").arg(skipped);
  if (failed > 0) lines << QStringLiteral("%1 not copied.").arg(failed);
  if (!problems_.empty()) lines << QStringLiteral("%1 folder(s) could not be read whole.").arg(problems_.size());
  lbSummary->setText(lines.join(QLatin1Char('\n')));
  // With nothing to list, only the summary text is shown.
  lvProblems->setVisible(lvProblems->topLevelItemCount() > 0);
  // Page 1 is the summary page, added to the stacked widget after the progress page.
  pages->setCurrentIndex(1);
  btClose->setFocus();
  adjustSize();
}

}  // namespace vandrel
