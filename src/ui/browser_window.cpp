/*
 * A top-level window that browses one volume through a TBrowsedVolume: a folder tree, an entry
 * list with a preview pane, a path box, a name filter, a search of the whole volume, copying out
 * and opening files. Go is the one way to show a folder. It resolves the path, lists the folder on
 * a worker thread while the window keeps painting, fills the entry model and syncs the tree. The
 * search walks the volume on its own thread and posts batches back tagged with a generation
 * number; batches from a stopped search are ignored. The destructor stops the search, ends the
 * copy window and removes the models before the volume goes.
 */
#include "ui/browser_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QEventLoop>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressDialog>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <chrono>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_set>

#include "common/log.h"
#include "common/user_prompt.h"
#include "filesystems/file_reader.h"
#include "ui/browsed_volume.h"
#include "ui/copy_window.h"
#include "ui/entry_models.h"
#include "ui/preview_pane.h"

namespace vandrel {

namespace {

// The search descends no deeper than this, whatever the volume claims.
constexpr int kMaxSearchDepth = 256;
// Found entries are handed to the window at least this often.
constexpr auto kSearchDelivery = std::chrono::milliseconds(150);
// Bytes read at a time when a file is copied for Open.
constexpr std::size_t kOpenChunk = 1 << 20;

QString ToQString(const std::string& text) { return QString::fromStdString(text); }

// Returns the text before the last delimiter. A path whose only delimiter is its first character,
// or that has none at all, gives the root.
std::string ParentPath(const std::string& path) {
  const std::size_t slash = path.rfind(kPathDelimiter);
  if (slash == std::string::npos || slash == 0) return std::string(1, kPathDelimiter);
  return path.substr(0, slash);
}

// Returns the text after the last delimiter, the whole path if there is none, and "" for a path
// that ends in the delimiter.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind(kPathDelimiter);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Files copied for Open live until the program ends: the program that
// shows them may still read them after the browser closed.
QTemporaryDir& OpenFolder() {
  // A function-local static: it is built on the first call and destroyed at program exit.
  // QTemporaryDir replaces the XXXXXX with unique characters, and isValid reports whether the
  // folder was created; OpenCopy checks this.
  static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/vandrel-open-XXXXXX"));
  return folder;
}

QLabel* LegendSwatch(const QColor& colour, const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::RichText);
  // The label is rich text, so the legend text is HTML-escaped. The accessible name carries the
  // plain text without the square glyph.
  label->setText(QStringLiteral("<span style=\"color:%1\">&#9632;</span> <span style=\"color:%1\">%2</span>")
                     .arg(colour.name(), text.toHtmlEscaped()));
  label->setAccessibleName(text);
  return label;
}

}  // namespace

TBrowserWindow::TBrowserWindow(TStorage* storage, std::unique_ptr<TBrowsedVolume> volume, const QString& title,
                               TBrowserOptions options, QWidget* parent)
    : QWidget(parent, Qt::Window),
      storage_(storage),
      volume_(std::move(volume)),
      options_(std::move(options)),
      title_(title) {
  // Without an opener from the caller, files are handed to the desktop's default program.
  if (!options_.openUrl) options_.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  // The window deletes itself when closed, so the destructor runs at close.
  setAttribute(Qt::WA_DeleteOnClose);
  BuildControls(title);
  // BuildControls must come first, because Go uses the widgets and both models.
  Go(std::string(1, kPathDelimiter));
}

void TBrowserWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The keys belong to the entries from the start.
  if (!shown_) lvEntries->setFocus();
  shown_ = true;
}

TBrowserWindow::~TBrowserWindow() {
  // The search thread captures this and the volume, so it is joined before anything else goes.
  StopSearch();
  // A copy reads through the volume: it ends (cancelled) first.
  delete copy_.data();
  // The models read through the volume: they go before it.
  lvEntries->setModel(nullptr);
  tvFolders->setModel(nullptr);
  delete entries;
  delete folders;
  entries = nullptr;
  folders = nullptr;
}

void TBrowserWindow::BuildControls(const QString& title) {
  setObjectName(QStringLiteral("browser"));
  setWindowTitle(QStringLiteral("%1 — Browse").arg(title));
  setAccessibleName(windowTitle());
  resize(1100, 720);
  auto* layout = new QVBoxLayout(this);

  auto* pathRow = new QHBoxLayout;
  btUp = new QToolButton(this);
  btUp->setObjectName(QStringLiteral("btUp"));
  btUp->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
  btUp->setText(QStringLiteral("Up"));
  btUp->setToolTip(QStringLiteral("Up one folder (Backspace, Alt+Up)"));
  btUp->setAccessibleName(QStringLiteral("Up one folder"));
  connect(btUp, &QToolButton::clicked, this, [this] { GoUp(); });
  auto* pathLabel = new QLabel(QStringLiteral("&Path:"), this);
  edPath = new QLineEdit(this);
  edPath->setObjectName(QStringLiteral("edPath"));
  edPath->setAccessibleName(QStringLiteral("Path"));
  edPath->setToolTip(QStringLiteral("Type a path and press Enter to go there (Ctrl+L)"));
  pathLabel->setBuddy(edPath);
  connect(edPath, &QLineEdit::returnPressed, this, [this] {
    // Focus moves to the list only when the path resolved. On failure it stays in the path box so
    // the path can be corrected.
    if (Go(edPath->text().toStdString())) lvEntries->setFocus();
  });
  auto* filterLabel = new QLabel(QStringLiteral("&Filter:"), this);
  edFilter = new QLineEdit(this);
  edFilter->setObjectName(QStringLiteral("edFilter"));
  edFilter->setAccessibleName(QStringLiteral("Filter by name"));
  edFilter->setPlaceholderText(QStringLiteral("Names containing…"));
  edFilter->setClearButtonEnabled(true);
  filterLabel->setBuddy(edFilter);
  connect(edFilter, &QLineEdit::textChanged, this, [this](const QString& text) {
    // The first match becomes current, which updates the preview; with no match the preview says
    // why it is empty.
    entries->SetFilter(text);
    if (entries->rowCount() > 0) lvEntries->setCurrentIndex(entries->index(0, 0));
    else preview->Clear(QStringLiteral("No entry's name holds “%1”.").arg(text));
    UpdateStatus();
  });
  connect(edFilter, &QLineEdit::returnPressed, this, [this] { lvEntries->setFocus(); });
  pathRow->addWidget(btUp);
  pathRow->addWidget(pathLabel);
  pathRow->addWidget(edPath, 3);
  pathRow->addSpacing(12);
  pathRow->addWidget(filterLabel);
  pathRow->addWidget(edFilter, 1);
  layout->addLayout(pathRow);

  auto* searchRow = new QHBoxLayout;
  auto* searchLabel = new QLabel(QStringLiteral("&Search the volume:"), this);
  edSearch = new QLineEdit(this);
  edSearch->setObjectName(QStringLiteral("edSearch"));
  edSearch->setAccessibleName(QStringLiteral("Search the volume by name"));
  edSearch->setPlaceholderText(QStringLiteral("Part of a name, in every folder"));
  searchLabel->setBuddy(edSearch);
  btSearch = new QPushButton(QStringLiteral("Search"), this);
  btSearch->setObjectName(QStringLiteral("btSearch"));
  btStop = new QPushButton(QStringLiteral("Stop"), this);
  btStop->setObjectName(QStringLiteral("btStop"));
  btStop->setEnabled(false);
  // Enter and the button both start a search; StartSearch ignores text that is blank once trimmed.
  connect(edSearch, &QLineEdit::returnPressed, this, [this] { StartSearch(edSearch->text()); });
  connect(btSearch, &QPushButton::clicked, this, [this] { StartSearch(edSearch->text()); });
  connect(btStop, &QPushButton::clicked, this, [this] { StopSearch(); });
  searchRow->addWidget(searchLabel);
  searchRow->addWidget(edSearch, 1);
  searchRow->addWidget(btSearch);
  searchRow->addWidget(btStop);
  layout->addLayout(searchRow);

  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setObjectName(QStringLiteral("split"));
  tvFolders = new QTreeView(split);
  tvFolders->setObjectName(QStringLiteral("tvFolders"));
  tvFolders->setAccessibleName(QStringLiteral("Folders"));
  tvFolders->setHeaderHidden(true);
  tvFolders->setUniformRowHeights(true);
  // Both models read through volume_, which is why the destructor removes them first.
  folders = new TFolderTreeModel(volume_.get(), title, this);
  tvFolders->setModel(folders);
  auto* right = new QSplitter(Qt::Vertical, split);
  right->setObjectName(QStringLiteral("splitRight"));
  lvEntries = new QTreeView(right);
  lvEntries->setObjectName(QStringLiteral("lvEntries"));
  lvEntries->setAccessibleName(QStringLiteral("Entries"));
  lvEntries->setAccessibleDescription(
      QStringLiteral("Enter opens a folder or a file, Backspace goes up, Ctrl+F filters, Ctrl+Shift+F searches"));
  lvEntries->setUniformRowHeights(true);
  lvEntries->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvEntries->setAllColumnsShowFocus(true);
  lvEntries->setExpandsOnDoubleClick(false);
  entries = new TEntryListModel(this);
  lvEntries->setModel(entries);
  lvEntries->setSortingEnabled(true);
  // This is only the initial order; folderSortColumn_ and folderSortOrder_ track the user's later
  // choice.
  lvEntries->sortByColumn(TEntryListModel::kName, Qt::AscendingOrder);
  lvEntries->header()->setSectionResizeMode(QHeaderView::Interactive);
  lvEntries->header()->resizeSection(TEntryListModel::kName, 320);
  lvEntries->header()->resizeSection(TEntryListModel::kSize, 90);
  lvEntries->header()->resizeSection(TEntryListModel::kModified, 130);
  lvEntries->header()->resizeSection(TEntryListModel::kKind, 170);
  preview = new TPreviewPane(right);
  // Open in the preview acts on the list's current row, if there is one.
  preview->OnOpen = [this] {
    if (const TEntryRow* row = entries->Row(lvEntries->currentIndex())) OpenCopy(*row);
  };
  right->addWidget(lvEntries);
  right->addWidget(preview);
  right->setStretchFactor(0, 1);
  right->setStretchFactor(1, 1);
  right->setSizes({360, 300});
  split->addWidget(tvFolders);
  split->addWidget(right);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 3);
  split->setSizes({260, 840});
  layout->addWidget(split, 1);

  auto* bottom = new QHBoxLayout;
  lbStatus = new QLabel(this);
  lbStatus->setObjectName(QStringLiteral("lbStatus"));
  lbStatus->setTextFormat(Qt::PlainText);
  lbStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bottom->addWidget(lbStatus, 1);
  lbLegend = LegendSwatch(RecoveredColour(), QStringLiteral("Recovered (deleted)"), this);
  lbLegend->setObjectName(QStringLiteral("lbLegendRecovered"));
  bottom->addWidget(lbLegend);
  auto* damaged = LegendSwatch(DamagedColour(), QStringLiteral("Damaged"), this);
  damaged->setObjectName(QStringLiteral("lbLegendDamaged"));
  bottom->addWidget(damaged);
  btCopy = new QPushButton(QStringLiteral("&Copy to…"), this);
  btCopy->setObjectName(QStringLiteral("btCopy"));
  btCopy->setToolTip(QStringLiteral("Copies the selected files and folders into a folder of this computer"));
  btCopy->setAutoDefault(false);
  connect(btCopy, &QPushButton::clicked, this, [this] { CopySelection(); });
  bottom->addWidget(btCopy);
  bottom->addSpacing(12);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("btClose"));
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  bottom->addWidget(close);
  layout->addLayout(bottom);

  connect(tvFolders->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) {
            // navigating_ is set while ShowFolderInTree moves the tree's current index. Without
            // it, that move would call Go again for the folder being shown.
            if (!navigating_ && current.isValid()) Go(folders->PathOf(current));
          });
  connect(lvEntries->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) { ShowPreview(current); });
  connect(lvEntries->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateStatus(); });
  connect(lvEntries->header(), &QHeaderView::sortIndicatorChanged, this, [this](int column, Qt::SortOrder order) {
    // Sort changes in search mode are not remembered, and neither is column -1, which StartSearch
    // sets to turn sorting off. The folder order chosen earlier is then restored by Go.
    if (entries->ShowsFolder() || column < 0) return;
    folderSortColumn_ = column;
    folderSortOrder_ = order;
  });
  connect(lvEntries, &QTreeView::activated, this, [this](const QModelIndex& index) { Activate(index); });
  lvEntries->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(lvEntries, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
    const TEntryRow* row = entries->Row(lvEntries->indexAt(point));
    // A click outside any row shows no menu.
    if (row == nullptr) return;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("entryMenu"));
    QAction* copy = menu.addAction(QStringLiteral("&Copy to…"));
    QAction* open = menu.addAction(row->Entry.IsDirectory() && row->Stream.empty() ? QStringLiteral("&Open folder")
                                                                                    : QStringLiteral("&Open"));
    QAction* chosen = menu.exec(lvEntries->viewport()->mapToGlobal(point));
    if (chosen == copy) CopySelection();
    else if (chosen == open) Activate(lvEntries->currentIndex());
  });
  // The filter handles Backspace in the list and Escape in the filter and path boxes; see
  // eventFilter.
  lvEntries->installEventFilter(this);
  edFilter->installEventFilter(this);
  edPath->installEventFilter(this);

  auto addKey = [this](const QKeySequence& keys, const std::function<void()>& act) {
    auto* action = new QAction(this);
    action->setShortcut(keys);
    // WindowShortcut makes each key work from any widget in this window.
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, act);
    addAction(action);
  };
  addKey(QKeySequence(Qt::ALT | Qt::Key_Up), [this] { GoUp(); });
  addKey(QKeySequence(Qt::CTRL | Qt::Key_L), [this] {
    edPath->setFocus();
    edPath->selectAll();
  });
  addKey(QKeySequence(Qt::CTRL | Qt::Key_F), [this] {
    edFilter->setFocus();
    edFilter->selectAll();
  });
  addKey(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F), [this] {
    edSearch->setFocus();
    edSearch->selectAll();
  });
  setTabOrder(edPath, edFilter);
  setTabOrder(edFilter, edSearch);
  setTabOrder(edSearch, btSearch);
  setTabOrder(btSearch, btStop);
  setTabOrder(btStop, tvFolders);
  setTabOrder(tvFolders, lvEntries);
}

bool TBrowserWindow::Go(const std::string& typed) {
  // The path is normalized first, so the cache key, the tree lookup and the path box all use one
  // spelling.
  std::string path = NormalizePath(typed);
  TFileEntry entry;
  if (!volume_->Lookup(path, entry)) {
    lbStatus->setText(QStringLiteral("Nothing is at %1 on this volume.").arg(ToQString(path)));
    edPath->setText(ToQString(path));
    return false;
  }
  std::string select;
  // A file's path shows its parent folder with the file selected.
  if (!entry.IsDirectory()) {
    select = path;
    path = ParentPath(path);
    if (!volume_->Lookup(path, entry)) return false;
    // The parent is forced to count as a directory for the listing and the model.
    entry.Attributes |= kAttrDirectory;
  }
  // A running search is stopped before the model leaves search mode.
  StopSearch();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const std::shared_ptr<const TFolderListing> listing = ListWhilePainting(entry, path);
  current_ = path;
  listingNote_.clear();
  // Only one note is kept: an unreadable folder outranks damaged entries, and damaged entries
  // outrank truncation.
  if (!listing->Readable)
    listingNote_ = QStringLiteral("This folder cannot be read%1.")
                       .arg(listing->Damage != TDamage::None
                                ? QStringLiteral(" (%1)").arg(QString::fromUtf8(DamageText(listing->Damage)))
                                : QString());
  else if (listing->Damage != TDamage::None)
    listingNote_ = QStringLiteral("Some entries of this folder cannot be read (%1).")
                       .arg(QString::fromUtf8(DamageText(listing->Damage)));
  else if (listing->Truncated)
    listingNote_ = QStringLiteral("More than %1 entries: the rest are left out.").arg(kMaxFolderEntries);
  {
    // The blocker keeps the textChanged handler from running on this clear, so it does not pick a
    // row or set the status early.
    const QSignalBlocker block(edFilter);
    edFilter->clear();
  }
  entries->SetFilter({});
  entries->SetEntries(volume_.get(), path, listing->Entries, false);
  // Search results come unsorted; a folder is sorted as the user chose.
  if (entries->SortColumn() < 0) lvEntries->sortByColumn(folderSortColumn_, folderSortOrder_);
  edPath->setText(ToQString(path));
  ShowFolderInTree(path);
  QApplication::restoreOverrideCursor();
  // The file named in the typed path is selected; otherwise the first row is.
  QModelIndex chosen = select.empty() ? QModelIndex() : entries->Find(select);
  if (!chosen.isValid() && entries->rowCount() > 0) chosen = entries->index(0, 0);
  if (chosen.isValid()) {
    lvEntries->setCurrentIndex(chosen);
    lvEntries->scrollTo(chosen);
  } else {
    // An empty list is explained as either an empty folder or the unreadable-folder note.
    preview->Clear(listing->Readable ? QStringLiteral("The folder is empty.") : listingNote_);
  }
  UpdateStatus();
  return true;
}

std::shared_ptr<const TFolderListing> TBrowserWindow::ListWhilePainting(const TFileEntry& folder,
                                                                       const std::string& path) {
  // A large folder takes a while: the windows keep painting meanwhile,
  // input waits.
  std::shared_ptr<const TFolderListing> listing;
  // The local loop runs until the worker posts quit through a queued call, which the loop handles
  // even when the worker ends before exec starts. User input is excluded meanwhile, so nothing can
  // navigate during the wait.
  QEventLoop loop;
  std::thread worker([&] {
    try {
      listing = volume_->List(folder, path);
    } catch (const std::exception& failure) {
      LogText(std::string("Browse: ") + failure.what());
      // A caught exception becomes an unreadable listing. An exception leaving a std::thread would
      // terminate the program.
      auto unreadable = std::make_shared<TFolderListing>();
      unreadable->Readable = false;
      listing = unreadable;
    }
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  // The worker captures by reference, so it is joined before listing and loop go out of scope.
  worker.join();
  return listing;
}

void TBrowserWindow::GoUp() {
  // StartSearch leaves current_ unchanged, so Up leaves the search results and shows that folder
  // again.
  if (entries->ShowsFolder()) {  // from search results back to the folder
    const std::string folder = current_;
    Go(folder);
    return;
  }
  if (current_ == std::string(1, kPathDelimiter)) return;
  const std::string child = current_;
  Go(ParentPath(child));
  // Go selected the first row; this selects the folder just left instead, when it is listed.
  const QModelIndex at = entries->Find(child);
  if (at.isValid()) {
    lvEntries->setCurrentIndex(at);
    lvEntries->scrollTo(at);
  }
}

void TBrowserWindow::ShowFolderInTree(const std::string& path) {
  navigating_ = true;
  const QModelIndex node = folders->Find(path);
  // The folder was just listed: its node knows whether it has subfolders.
  if (folders->canFetchMore(node)) folders->fetchMore(node);
  for (QModelIndex up = node.parent(); up.isValid(); up = up.parent()) tvFolders->expand(up);
  // The loop above expands only ancestors, and the root has none, so it is expanded here.
  if (node == folders->RootIndex()) tvFolders->expand(node);
  tvFolders->setCurrentIndex(node);
  tvFolders->scrollTo(node);
  navigating_ = false;
}

void TBrowserWindow::Activate(const QModelIndex& index) {
  const TEntryRow* row = entries->Row(index);
  if (row == nullptr) return;
  // A folder row that is not a stream row opens the folder. In search mode any other row goes to
  // its path, which Go turns into the parent folder with that row selected. Otherwise the file is
  // copied out and opened.
  if (row->Entry.IsDirectory() && row->Stream.empty()) {
    Go(row->Path);
  } else if (entries->ShowsFolder()) {
    Go(row->Path);  // a search result: its folder, the file selected
  } else {
    OpenCopy(*row);
  }
}

void TBrowserWindow::ShowPreview(const QModelIndex& index) {
  const TEntryRow* row = entries->Row(index);
  if (row == nullptr) {
    preview->Clear();
    return;
  }
  preview->Show(volume_.get(), row->Entry, row->Path, row->Stream);
}

void TBrowserWindow::UpdateStatus() {
  QString text;
  if (entries->ShowsFolder()) {
    // QString::arg fills the lowest-numbered placeholder first, so the found count still lands in
    // %1 even where %2 comes first in the text.
    text = searchDone_ ? QStringLiteral("%1 found for “%2” in %3 folders.")
                       : QStringLiteral("Searching for “%2”… %1 found in %3 folders so far.");
    text = text.arg(searchFound_).arg(searchText_).arg(searchFolders_);
  } else {
    text = entries->TotalCount() == 1 ? QStringLiteral("1 entry")
                                      : QStringLiteral("%1 entries").arg(entries->TotalCount());
    // With a filter the status reads like "3 of 10 entries in …".
    if (!entries->Filter().isEmpty()) text = QStringLiteral("%1 of %2").arg(entries->MatchCount()).arg(text);
    text += QStringLiteral(" in %1").arg(ToQString(current_));
    if (!listingNote_.isEmpty()) text += QStringLiteral(". ") + listingNote_;
  }
  const int selected = static_cast<int>(lvEntries->selectionModel()->selectedRows().size());
  // The selection count appears only when more than one row is selected.
  if (selected > 1) text += QStringLiteral(" %1 selected.").arg(selected);
  lbStatus->setText(text);
}

bool TBrowserWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // The keypad modifier alone still counts as a plain key.
    const bool plain = key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier;
    if (watched == lvEntries && key->key() == Qt::Key_Backspace && plain) {
      GoUp();
      return true;
    }
    // Escape is consumed only when there is text to clear; otherwise it passes on to the window.
    if (watched == edFilter && key->key() == Qt::Key_Escape && !edFilter->text().isEmpty()) {
      edFilter->clear();
      return true;
    }
    if (watched == edPath && key->key() == Qt::Key_Escape) {
      // Escape drops the typed path, shows the current folder again and hands focus back to the
      // list.
      edPath->setText(ToQString(current_));
      lvEntries->setFocus();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TBrowserWindow::closeEvent(QCloseEvent* event) {
  // The destructor also calls StopSearch, which returns at once when search_ is already null.
  StopSearch();
  QWidget::closeEvent(event);
}

void TBrowserWindow::StartSearch(const QString& typed) {
  const QString text = typed.trimmed();
  if (text.isEmpty()) return;
  StopSearch();
  searchText_ = text;
  searchFolders_ = 0;
  searchFound_ = 0;
  searchDone_ = false;
  // Every batch the new worker posts carries this number, and SearchDelivered drops batches with
  // any other.
  const std::uint64_t generation = ++searchGeneration_;
  {
    const QSignalBlocker block(edFilter);
    edFilter->clear();
  }
  entries->SetFilter({});
  // The model is emptied in search mode; current_ stays on the folder, for GoUp.
  entries->SetEntries(volume_.get(), current_, {}, true);
  // Column -1 turns sorting off, so results keep the order found, and Go reads the -1 to restore
  // the folder order later.
  lvEntries->sortByColumn(-1, Qt::AscendingOrder);
  lvEntries->header()->resizeSection(TEntryListModel::kName, 240);
  preview->Clear(QStringLiteral("Select a found entry to see its contents; Enter shows it in its folder."));
  btStop->setEnabled(true);
  UpdateStatus();
  search_ = std::make_unique<Search>();
  Search* search = search_.get();
  TBrowsedVolume* volume = volume_.get();
  // The raw search pointer stays valid for the thread's life, because StopSearch joins before it
  // resets search_.
  search->worker = std::thread([this, search, volume, text, generation] {
    struct Folder {
      TFileEntry Entry;
      std::string Path;
      int Depth;
    };
    std::deque<Folder> queue;
    // A breadth-first walk from the root at depth 0.
    queue.push_back({volume->Root(), std::string(1, kPathDelimiter), 0});
    std::unordered_set<std::int64_t> seen;
    std::vector<std::pair<std::string, TFileEntry>> found;
    int folderCount = 0;
    auto last = std::chrono::steady_clock::now();
    // found is moved into a queued call that runs on the window's thread. clear() leaves the
    // moved-from vector empty for the next batch. folderCount is a running total, so
    // SearchDelivered assigns it rather than adding.
    auto deliver = [&](bool done) {
      QMetaObject::invokeMethod(
          this,
          [this, generation, batch = std::move(found), folderCount, done]() mutable {
            SearchDelivered(generation, std::move(batch), folderCount, done);
          },
          Qt::QueuedConnection);
      found.clear();
      last = std::chrono::steady_clock::now();
    };
    // The stop flag is checked once per folder, so a large folder is listed in full before a stop
    // takes effect.
    while (!queue.empty() && !search->stop) {
      Folder folder = std::move(queue.front());
      queue.pop_front();
      // One visit per folder: junctions and damage can reach one many times.
      if (folder.Entry.ObjectId != 0 && !seen.insert(folder.Entry.ObjectId).second) continue;
      // This reads through Reader directly instead of List, so search listings are neither cached
      // nor evict the browser's entries.
      TFolderListing listing = volume->Reader().ListFolder(folder.Entry);
      ++folderCount;
      for (TFileEntry& entry : listing.Entries) {
        // Parent links are skipped so the walk never climbs back up.
        if ((entry.Attributes & kAttrParentLink) != 0) continue;
        if (entry.Storage == nullptr) entry.Storage = volume->Volume();
        if (entry.Fs == nullptr) entry.Fs = &volume->Reader();
        // A case-insensitive substring match, with the name read as UTF-8.
        if (QString::fromStdString(entry.Name).contains(text, Qt::CaseInsensitive)) found.emplace_back(folder.Path, entry);
        // Symbolic-link folders are not followed, and no folder is queued below depth 256.
        if (entry.IsDirectory() && (entry.Attributes & kAttrSymlink) == 0 && folder.Depth < kMaxSearchDepth)
          queue.push_back({entry, JoinPath(folder.Path, entry.Name), folder.Depth + 1});
      }
      // Time is checked after each folder, so a batch can be empty and still report the folder
      // count.
      if (std::chrono::steady_clock::now() - last >= kSearchDelivery) deliver(false);
    }
    // The final batch is posted even after a stop. StopSearch bumps the generation after its join,
    // so that batch is dropped when it arrives.
    deliver(true);
  });
}

void TBrowserWindow::SearchDelivered(std::uint64_t generation, std::vector<std::pair<std::string, TFileEntry>> found,
                                     int folderCount, bool done) {
  // The batch belongs to a search that was stopped or replaced.
  if (generation != searchGeneration_) return;
  searchFound_ += static_cast<int>(found.size());
  searchFolders_ = folderCount;
  // Only the first batch that brings rows selects one, and only when nothing is current yet.
  const bool first = entries->rowCount() == 0;
  entries->AppendFound(found);
  if (first && entries->rowCount() > 0 && !lvEntries->currentIndex().isValid())
    lvEntries->setCurrentIndex(entries->index(0, 0));
  if (done) {
    searchDone_ = true;
    btStop->setEnabled(false);
  }
  UpdateStatus();
}

void TBrowserWindow::StopSearch() {
  if (!search_) return;
  search_->stop = true;
  // The join blocks the window until the worker finishes the folder it is listing.
  if (search_->worker.joinable()) search_->worker.join();
  search_.reset();
  // What it posted before it saw the flag is dropped.
  ++searchGeneration_;
  // Only an interrupted search gets the "Stopped" status, counted from the rows the model holds.
  if (!searchDone_) {
    searchDone_ = true;
    if (entries != nullptr && entries->ShowsFolder())
      lbStatus->setText(QStringLiteral("Stopped: %1 found for “%2” in %3 folders.")
                            .arg(entries->TotalCount())
                            .arg(searchText_)
                            .arg(searchFolders_));
  }
  if (btStop != nullptr) btStop->setEnabled(false);
}

TCopyWindow* TBrowserWindow::Copy() const { return copy_.data(); }

void TBrowserWindow::CopySelection() {
  // A running copy is left alone; no second copy starts.
  if (copy_ != nullptr && copy_->Running()) return;
  std::vector<TCopyItem> items;
  std::set<std::string> seen;
  for (const QModelIndex& index : lvEntries->selectionModel()->selectedRows()) {
    const TEntryRow* row = entries->Row(index);
    // A named stream goes with its file.
    if (row != nullptr && row->Parent != nullptr) row = row->Parent;
    // Deduplicating by path means a file and its streams, selected together, are copied once.
    if (row == nullptr || !seen.insert(row->Path).second) continue;
    items.push_back({row->Entry, row->Path});
  }
  if (items.empty()) {
    CurrentPrompt().Show(PromptKind::kInformation, "Copy to", "Select the files and folders to copy first.");
    return;
  }
  // The title reads "Copy name to" for one item and "Copy 3 items to" for three.
  const QString what = items.size() == 1 ? QString::fromStdString(BaseName(items.front().Path))
                                         : QStringLiteral("%1 items").arg(items.size());
  QFileDialog dialog(this, QStringLiteral("Copy %1 to").arg(what));
  dialog.setObjectName(QStringLiteral("copyFolderDialog"));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Copy here"));
  // The last chosen folder is remembered for this window's life.
  dialog.setDirectory(lastCopyFolder_.isEmpty() ? QDir::homePath() : lastCopyFolder_);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  lastCopyFolder_ = dialog.selectedFiles().first();
  // The previous copy window, now finished, is deleted before the new one replaces it.
  delete copy_.data();
  auto* window = new TCopyWindow(std::move(items), lastCopyFolder_, title_, this);
  window->setAttribute(Qt::WA_DeleteOnClose);
  // Window modality blocks this browser while the copy window is open.
  window->setWindowModality(Qt::WindowModal);
  copy_ = window;
  window->show();
}

void TBrowserWindow::OpenCopy(const TEntryRow& row) {
  // A folder cannot be opened as a file, but a stream row of a folder can.
  if (row.Entry.IsDirectory() && row.Stream.empty()) return;
  // A stream's copy is named file:stream.
  const QString name = ToQString(row.Stream.empty() ? BaseName(row.Path) : BaseName(row.Path) + ":" + row.Stream);
  std::unique_ptr<FileReader> file = volume_->OpenData(row.Entry, row.Stream);
  if (!file || !OpenFolder().isValid()) {
    CurrentPrompt().Show(PromptKind::kError, "Open", name.toStdString() + " cannot be opened.");
    return;
  }
  // A folder of its own per copy: two files of one name never meet.
  static int copies = 0;
  // The counter is shared by every browser window in the process, so copies land in folders 1, 2,
  // 3 and so on.
  const QString folder = OpenFolder().filePath(QString::number(++copies));
  QDir().mkpath(folder);
  const QString target = folder + QLatin1Char('/') + name;
  QFile out(target);
  if (!out.open(QIODevice::WriteOnly)) {
    CurrentPrompt().Show(PromptKind::kError, "Open",
                         "A copy of " + name.toStdString() + " cannot be written to " + folder.toStdString() + ": " +
                             out.errorString().toStdString());
    return;
  }
  // A negative size is treated as 0: the loop is skipped and an empty copy is opened.
  const std::int64_t size = std::max<std::int64_t>(file->Size(), 0);
  QProgressDialog progress(QStringLiteral("Copying %1 to open it…").arg(name), QStringLiteral("Cancel"), 0, 1000, this);
  progress.setWindowTitle(QStringLiteral("Open"));
  progress.setMinimumDuration(500);
  progress.setWindowModality(Qt::WindowModal);
  std::vector<std::uint8_t> buffer(kOpenChunk);
  std::int64_t done = 0;
  QString failure;
  while (done < size) {
    // Each read is the smaller of the remainder and 1 MiB, so 2.5 MiB is read as 1, 1 and 0.5 MiB.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - done, static_cast<std::int64_t>(kOpenChunk)));
    const TReadResult got = ReadFully(*file, done, buffer.data(), want);
    // Bytes are written before the read result is checked, so what a failing read delivered is
    // still counted in done.
    if (got.Bytes > 0 && out.write(reinterpret_cast<const char*>(buffer.data()), got.Bytes) != got.Bytes) {
      failure = QStringLiteral("the copy could not be written (%1)").arg(out.errorString());
      break;
    }
    done += got.Bytes;
    // A successful read of zero bytes also ends the loop. done then stays below size, and the
    // check after the loop reports that the file ended early.
    if (!got.Ok() || got.Bytes == 0) {
      if (!got.Ok())
        failure = QStringLiteral("the read failed at byte %1 (%2)")
                      .arg(QString::number(done),
                           got.Damage != TDamage::None ? QString::fromUtf8(DamageText(got.Damage))
                                                       : QString::fromLocal8Bit(std::strerror(got.OsError)));
      break;
    }
    // Progress is scaled to 0..1000 so a large size fits an int: 512 MiB of 2 GiB gives 250.
    progress.setValue(static_cast<int>(done * 1000 / std::max<std::int64_t>(size, 1)));
    if (progress.wasCanceled()) {
      failure = QStringLiteral("cancelled");
      break;
    }
  }
  out.close();
  progress.reset();
  // A failure, a cancel or a short copy deletes the partial file. A cancel shows no message.
  if (!failure.isEmpty() || done < size) {
    // Never a file that looks whole but is not.
    QFile::remove(target);
    if (failure != QStringLiteral("cancelled"))
      CurrentPrompt().Show(PromptKind::kError, "Open",
                           name.toStdString() + " cannot be opened: " +
                               (failure.isEmpty() ? std::string("it ended early") : failure.toStdString()) +
                               ". Copy to… copies what can be read.");
    return;
  }
  // The copy keeps only read permission for its owner.
  QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::ReadUser);
  // When no program starts, the message gives the copy's path so it can be opened by hand.
  if (!options_.openUrl(QUrl::fromLocalFile(target)))
    CurrentPrompt().Show(PromptKind::kError, "Open",
                         "No program could be started to open " + name.toStdString() + ". The copy is " +
                             target.toStdString() + ".");
}

}  // namespace vandrel
