/*
 * The main window of the volume reader: a stacked notebook with a welcome page, a grouped list of
 * volumes and an empty third page, with a bottom row of buttons and links, menus and a tray icon
 * around it. The constructor builds these widgets and then creates the task-bar progress, scan
 * observer, device manager and mount provider. RefreshDiskList scans on a worker thread while the
 * event loop keeps painting. It then refills the list, marks rows that have a mount in FMounts,
 * and restores the current row. Refresh, mount and image removal clear FReady while they run, and
 * input handlers check it before acting. Mounts in FMounts and browser windows in browsers_ read
 * storage that the device manager owns, so they are finished or closed before that storage is
 * removed or formed anew.
 */
#include "ui/main.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QTimer>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <exception>
#include <thread>

#include "common/func.h"
#include "common/log.h"
#include "common/user_prompt.h"
#include "ui/progress_window.h"
#include "ui/thread_window.h"
#include "mount/mount2_system.h"
#include "platform/mount_points.h"
#include "storage/hdd_manager.h"
#include "ui/about.h"
#include "ui/browsed_volume.h"
#include "ui/browser_window.h"
#include "ui/connect_image.h"
#include "ui/drive_properties.h"
#include "ui/driver_status.h"
#include "ui/list_view_func.h"
#include "ui/mount_users.h"
#include "ui/product_name.h"
#include "volumes/raid/raid_manager.h"

namespace vandrel {
namespace {

// Smallest client size of the window; the constructor opens it 300 pixels wider and 60 taller, at
// 938 by 554.
constexpr int kClientWidth = 638;
constexpr int kClientHeight = 494;
// One margin shared by the header row, the list body and the bottom panel, so their left and right
// edges line up.
constexpr int kListMargin = 16;

// Rich text for the welcome page, loaded into Memo1 with setHtml after a UTF-8 conversion.
const char* kIntroduction =
    "<h2>Welcome to Vandrel</h2>"
    "<p>Vandrel reads disks that this computer cannot read by itself: hard disks, USB sticks, memory "
    "cards, disk-image files, RAID sets, LVM and dynamic disks. It understands MBR and GPT partition "
    "tables and the NTFS, FAT, exFAT and Ext2/3/4 file systems.</p>"
    "<p>Choose a volume in the list, pick a drive letter and click <b>Mount</b>: the volume's files then "
    "appear read-only in a folder of its own, and any program can copy them from there.</p>"
    "<p><b>Vandrel never writes to a disk.</b> Everything it opens, it opens for reading only, so it is "
    "safe to use on a damaged disk whose data you want to rescue.</p>"
    "<p>Click <b>Next &gt;</b> to see this computer's storage.</p>";

// A button drawn as a link: reached by Tab, pressed by Space or its
// Alt key, and a push button with a Press action to a screen reader. Its
// colour is set by ApplyPalette, in the palette's link colour.
QPushButton* MakeLink(const QString& text, QWidget* parent) {
  auto* link = new QPushButton(text, parent);
  link->setFlat(true);
  link->setCursor(Qt::PointingHandCursor);
  link->setFocusPolicy(Qt::StrongFocus);
  // A copy of the button's own font with the underline added, so its size and family still follow
  // the style.
  QFont font = link->font();
  font.setUnderline(true);
  link->setFont(font);
  return link;
}

// The main window is a window to a screen reader, not a bare "filler".
QAccessibleInterface* MainWindowAccessible(const QString& className, QObject* object) {
  // Qt asks each installed factory for every object that needs an accessible interface; returning
  // nullptr for anything but a main-window widget leaves those objects to Qt's default handling.
  if (className != QLatin1String("vandrel::TfmMain") || !object->isWidgetType()) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
}

}  // namespace

// Closes the list first and only then emits closedUp, so receivers see the popup already hidden;
// BuildListPage defers its handling of this signal for one pass of the event loop.
void TLetterBox::hidePopup() {
  QComboBox::hidePopup();
  emit closedUp();
}

// Each hook passed in the options is moved into a member; openFolder_ and mountProvider_ receive
// defaults further down when the options left them empty.
TfmMain::TfmMain(TfmMainOptions options)
    : QWidget(nullptr),
      mountProvider_(std::move(options.mounts)),
      prepareConnectDialog_(std::move(options.prepareConnectDialog)),
      openFolder_(std::move(options.openFolder)),
      openUrl_(std::move(options.openUrl)) {
  setObjectName(QStringLiteral("fmMain"));
  const std::string caption = ProductCaption();
  setWindowTitle(QString::fromStdString(caption));
  QApplication::setApplicationName(QString::fromStdString(caption));
  setMinimumSize(kClientWidth, kClientHeight);
  resize(kClientWidth + 300, kClientHeight + 60);
  // Enables dragEnterEvent and dropEvent, through which image files dropped on the window are
  // added.
  setAcceptDrops(true);
  setWindowIcon(QIcon(RenderPicture("disk_0", 48, 48)));
  // Starts true, because the guards in the handlers refuse to act while it is false.
  FReady = true;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Pages are added in order, so index 0 is the welcome page and 1 is the volume list; the
  // handlers compare currentIndex against these numbers.
  NoteBook = new QStackedWidget(this);
  NoteBook->setObjectName(QStringLiteral("NoteBook"));
  layout->addWidget(NoteBook, 1);
  BuildWelcomePage();
  BuildListPage();
  NoteBook->addWidget(new QWidget(NoteBook));  // page 2 stays empty
  // The bottom panel sits below the notebook, outside its pages, so its buttons stay visible on
  // every page.
  BuildBottomPanel();
  layout->addWidget(pnlBottom);
  // Must follow BuildListPage, because btRecoveryTools, which it gives a menu, is created there.
  BuildMenus();
  // Needs img_logo, lnkMenu and lnkRefresh, which the build steps above create.
  ApplyPalette();

  // The program keeps no log; the last line is the reason a failed open
  // shows.
  SetLogSink([last = lastLog_](const std::string& line, int) {
    std::lock_guard<std::mutex> guard(last->lock);
    last->text = line;
  });
  // The default asks the desktop to open the folder as a local-file URL; its boolean result lets
  // OpenMountFolder offer the clipboard when nothing opens.
  if (!openFolder_)
    openFolder_ = [](const QString& folder) { return QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
  // Each of these three is built from the one before it, since the observer takes the task bar and
  // the device manager takes the observer, so this order is required.
  taskBar_ = std::make_unique<TXpTaskBarProgress>(this);
  scanObserver_ = std::make_unique<TWindowScanObserver>(this, taskBar_.get());
  devices_ = std::make_unique<TDeviceManager>(options.devices, scanObserver_.get());
  // A mount provider passed in the options is kept; otherwise the platform's own provider is
  // created here.
  if (!mountProvider_) mountProvider_ = CreateMountProvider();
  // The window opens on the welcome page, with focus on Next > so that the keyboard starts there.
  NoteBook->setCurrentIndex(0);
  UpdatePageControls();
  btnNext->setFocus();
  if (QSystemTrayIcon::isSystemTrayAvailable()) tray->show();
  // A function-local static runs its initializer only once per process, so a second main window
  // does not install the factory twice.
  static const bool accessibleInstalled = [] {
    QAccessible::installFactory(MainWindowAccessible);
    return true;
  }();
  (void)accessibleInstalled;
}

TfmMain::~TfmMain() {
  // Browsers read the volumes the device manager owns: they go first.
  for (const QPointer<TBrowserWindow>& browser : browsers_) delete browser.data();
  browsers_.clear();
  // Services first (each removes its mount), then the storage they read.
  for (auto& mount : FMounts) mount->Finish();
  FMounts.clear();
  devices_.reset();
}

// The welcome page is a 200-pixel picture strip on the left and the introduction text, which takes
// all the remaining width.
void TfmMain::BuildWelcomePage() {
  pnlWelcome = new QWidget(NoteBook);
  pnlWelcome->setObjectName(QStringLiteral("pnlWelcome"));
  pnlWelcome->setAutoFillBackground(true);
  // The text's colours come from the palette, so dark themes read well.
  pnlWelcome->setBackgroundRole(QPalette::Base);
  auto* row = new QHBoxLayout(pnlWelcome);
  row->setContentsMargins(0, 0, 0, 0);
  ImgWelcome = new QLabel(pnlWelcome);
  ImgWelcome->setObjectName(QStringLiteral("ImgWelcome"));
  ImgWelcome->setPixmap(RenderPicture("welcome", 200, 400));
  ImgWelcome->setFixedWidth(200);
  ImgWelcome->setAlignment(Qt::AlignTop);
  // The picture strip keeps a fixed dark background whatever the palette, unlike the text beside
  // it.
  ImgWelcome->setStyleSheet(QStringLiteral("background:#0b3d73"));
  row->addWidget(ImgWelcome);
  Memo1 = new QTextBrowser(pnlWelcome);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setFrameShape(QFrame::NoFrame);
  // Enter belongs to Next >, not to the text.
  Memo1->setFocusPolicy(Qt::NoFocus);
  Memo1->setHtml(QString::fromUtf8(kIntroduction));
  QFont font = Memo1->font();
  font.setPixelSize(16);
  Memo1->setFont(font);
  // Margins, not a style sheet: a styled widget keeps the palette it had
  // when it was styled.
  Memo1->document()->setDocumentMargin(16);
  row->addWidget(Memo1, 1);
  NoteBook->addWidget(pnlWelcome);
}

// The list page stacks a header holding the logo and Recovery Tools, a separator, then the access
// notice, the volume list and the mount-location line. The letter combo box floats over the page
// and is not part of any layout.
void TfmMain::BuildListPage() {
  auto* page = new QWidget(NoteBook);
  page->setObjectName(QStringLiteral("tsMain"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget(page);
  header->setObjectName(QStringLiteral("pnlHeader"));
  header->setAutoFillBackground(true);
  header->setBackgroundRole(QPalette::Base);
  header->setFixedHeight(64);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(kListMargin, 8, kListMargin, 8);
  img_logo = new QLabel(header);
  img_logo->setObjectName(QStringLiteral("img_logo"));
  // The logo acts as a button through the event filter: releasing the mouse over it opens About.
  img_logo->setCursor(Qt::PointingHandCursor);
  img_logo->setAccessibleName(QStringLiteral("Vandrel"));
  img_logo->setToolTip(QStringLiteral("About Vandrel (F1)"));
  img_logo->installEventFilter(this);
  headerRow->addWidget(img_logo);
  headerRow->addStretch(1);
  btRecoveryTools = new QToolButton(header);
  btRecoveryTools->setObjectName(QStringLiteral("btRecoveryTools"));
  btRecoveryTools->setText(QStringLiteral("Recovery Tools"));
  QFont bold = btRecoveryTools->font();
  bold.setBold(true);
  btRecoveryTools->setFont(bold);
  // InstantPopup opens the menu that BuildMenus attaches as soon as the button is pressed, with no
  // separate arrow.
  btRecoveryTools->setPopupMode(QToolButton::InstantPopup);
  headerRow->addWidget(btRecoveryTools);
  column->addWidget(header);
  auto* line = new QFrame(page);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  column->addWidget(line);

  auto* body = new QVBoxLayout();
  body->setContentsMargins(kListMargin, kListMargin, kListMargin, kListMargin);
  body->setSpacing(8);
  // Stays hidden until ShowAccessNotice finds disks that could not be opened; tooltip colours set
  // it apart from the list.
  lbAccess = new QLabel(page);
  lbAccess->setObjectName(QStringLiteral("lbAccess"));
  lbAccess->setWordWrap(true);
  lbAccess->setFrameShape(QFrame::StyledPanel);
  lbAccess->setMargin(6);
  lbAccess->setBackgroundRole(QPalette::ToolTipBase);
  lbAccess->setForegroundRole(QPalette::ToolTipText);
  lbAccess->setAutoFillBackground(true);
  lbAccess->hide();
  body->addWidget(lbAccess);
  lvDisk = new TGroupedListView(page);
  lvDisk->setObjectName(QStringLiteral("lvDisk"));
  lvDisk->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("File System"),
                           QStringLiteral("Letter"), QStringLiteral("Mount"), QStringLiteral("Status"),
                           QStringLiteral("Source")});
  // Starting widths add up to 762 pixels; the Name column then stretches to take any room beyond
  // that.
  const int widths[] = {202, 100, 100, 50, 75, 75, 160};
  for (int i = 0; i < kColumnCount; ++i) lvDisk->setColumnWidth(i, widths[i]);
  // The names take the room a wider window gives: they are what is cut
  // first, and the source has its whole path in a tooltip.
  lvDisk->header()->setStretchLastSection(false);
  lvDisk->header()->setSectionResizeMode(kColumnName, QHeaderView::Stretch);
  lvDisk->headerItem()->setTextAlignment(kColumnSize, Qt::AlignRight | Qt::AlignVCenter);
  lvDisk->setContextMenuPolicy(Qt::CustomContextMenu);
  // The viewport's filter receives mouse presses, double-clicks, moves and resizes, while the
  // list's own filter receives key presses; eventFilter tells them apart by the watched object.
  lvDisk->viewport()->installEventFilter(this);
  lvDisk->installEventFilter(this);
  // Without mouse tracking, MouseMove arrives only while a button is held, and the hand cursor
  // over the Mount link would not follow the pointer.
  lvDisk->viewport()->setMouseTracking(true);
  body->addWidget(lvDisk, 1);
  // Shown by ShowWhere only while the selected volume is mounted; the text can be selected so its
  // folder path can be copied.
  lbWhere = new QLabel(page);
  lbWhere->setObjectName(QStringLiteral("lbWhere"));
  lbWhere->setWordWrap(true);
  lbWhere->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lbWhere->hide();
  body->addWidget(lbWhere);
  column->addLayout(body, 1);

  // Parented to the page, not to the list viewport; PlaceLetterBox maps the Letter cell's viewport
  // position into page coordinates.
  cbLetter = new TLetterBox(page);
  cbLetter->setObjectName(QStringLiteral("cbLetter"));
  cbLetter->setEditable(false);
  // 26 visible entries leaves room for every letter from A: to Z: without a scroll bar.
  cbLetter->setMaxVisibleItems(26);
  // Only the height set here lasts: PlaceLetterBox uses it to centre the box and replaces the
  // width with the Letter column's width.
  cbLetter->resize(44, 21);
  cbLetter->hide();
  cbLetter->installEventFilter(this);
  // Mouse, keys and wheel all change the current entry; the popup closes
  // before Qt sets it, so leaving the box waits for the event loop.
  connect(cbLetter, &QComboBox::currentIndexChanged, this, [this] { CommitLetter(); });
  connect(cbLetter, &TLetterBox::closedUp, this, [this] {
    QTimer::singleShot(0, this, [this] {
      if (cbLetter->isVisible() && !cbLetter->view()->isVisible()) cbLetterExit();
    });
  });

  // Losing the selection closes the letter box, committing its entry; the location line and the
  // Browse button follow the new selection either way.
  connect(lvDisk, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (lvDisk->selectedItems().isEmpty()) cbLetterExit();
    ShowWhere();
    UpdateBrowseButton();
  });
  // The box follows its cell while the list scrolls, and goes once the
  // cell leaves the visible part.
  auto follow = [this] {
    // PlaceLetterBox both moves the box and reports whether its cell can still be seen, so a
    // single call handles following and hiding.
    if (cbLetter->isVisible() && !PlaceLetterBox()) cbLetter->hide();
  };
  connect(lvDisk->verticalScrollBar(), &QScrollBar::valueChanged, this, follow);
  connect(lvDisk->horizontalScrollBar(), &QScrollBar::valueChanged, this, follow);
  // A column resize hides the box instead of moving it, so the box never keeps the width of a
  // column that changed under it.
  connect(lvDisk->header(), &QHeaderView::sectionResized, this, [this] { cbLetter->hide(); });
  // A right-click on a volume row makes it current, so the menu acts on that row. Clicks on
  // captions or empty space leave the current row as it was, and ShowRowMenu then hides the items
  // that need a selection.
  connect(lvDisk, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
    if (!FReady) return;
    QTreeWidgetItem* row = lvDisk->itemAt(point);
    if (row != nullptr && !lvDisk->IsGroupRow(row)) lvDisk->setCurrentItem(row);
    ShowRowMenu(point);
  });
  lvDisk->setAccessibleName(QStringLiteral("Volumes"));
  lvDisk->setAccessibleDescription(
      QStringLiteral("Enter mounts or dismounts the selected volume, F2 chooses its letter, Delete dismounts, "
                     "Shift+F10 opens its menu"));
  cbLetter->setAccessibleName(QStringLiteral("Drive letter"));
  // The letter text of the row is passed as it stands; an empty Letter cell makes MountOrDismount
  // choose a free letter itself.
  lvDisk->OnRowMount = [this](QTreeWidgetItem* row) {
    if (FReady && TGroupedListView::RowMountable(row))
      MountOrDismount(TGroupedListView::RowStorage(row), row->text(kColumnLetter).toStdString());
  };
  lvDisk->OnRowMenu = [this](QTreeWidgetItem* row) { ShowRowMenuAt(row); };
  NoteBook->addWidget(page);
}

void TfmMain::BuildBottomPanel() {
  pnlBottom = new QWidget(this);
  pnlBottom->setObjectName(QStringLiteral("pnlBottom"));
  auto* row = new QHBoxLayout(pnlBottom);
  row->setContentsMargins(kListMargin, 8, kListMargin, 10);
  // The ampersand makes Alt+M press the link, as its tooltip names.
  lnkMenu = MakeLink(QStringLiteral("&Menu"), pnlBottom);
  lnkMenu->setObjectName(QStringLiteral("lnkMenu"));
  lnkMenu->setToolTip(QStringLiteral("Menu (F10, Alt+M)"));
  lnkRefresh = MakeLink(QStringLiteral("&Refresh"), pnlBottom);
  lnkRefresh->setObjectName(QStringLiteral("lnkRefresh"));
  lnkRefresh->hide();
  row->addWidget(lnkMenu);
  row->addWidget(lnkRefresh);
  row->addStretch(1);
  btnBrowse = new QPushButton(QStringLiteral("&Browse…"), pnlBottom);
  btnBrowse->setObjectName(QStringLiteral("btnBrowse"));
  btnBrowse->setToolTip(QStringLiteral("Shows the selected volume's files without mounting it (Ctrl+B)"));
  btnBrowse->setAutoDefault(false);
  row->addWidget(btnBrowse);
  row->addSpacing(10);
  btnBack = new QPushButton(QStringLiteral("< Back"), pnlBottom);
  btnBack->setObjectName(QStringLiteral("btnBack"));
  btnNext = new QPushButton(QStringLiteral("Next >"), pnlBottom);
  btnNext->setObjectName(QStringLiteral("btnNext"));
  btnNext->setDefault(true);
  btnClose = new QPushButton(QStringLiteral("Close"), pnlBottom);
  btnClose->setObjectName(QStringLiteral("btnClose"));
  // The three navigation buttons share one minimum width of 80 pixels, so they look alike whatever
  // their text.
  for (QPushButton* button : {btnBack, btnNext, btnClose}) {
    button->setMinimumWidth(80);
    row->addWidget(button);
  }
  // Eight items are in the row at this point, so inserting at index 7 puts 10 pixels between Next
  // > and Close.
  row->insertSpacing(row->count() - 1, 10);
  connect(btnBack, &QPushButton::clicked, this, [this] { btnBackClick(); });
  connect(btnNext, &QPushButton::clicked, this, [this] { btnNextClick(); });
  // Goes through closeEvent, which may refuse while work runs or while the user keeps the mounts.
  connect(btnClose, &QPushButton::clicked, this, [this] { close(); });
  connect(lnkMenu, &QPushButton::clicked, this, [this] { ShowMainMenu(); });
  connect(btnBrowse, &QPushButton::clicked, this, [this] { Browse(SelectedStorage()); });
  connect(lnkRefresh, &QPushButton::clicked, this, [this] { RefreshDiskList(false); });
}

// Builds the row menu, the main menu, the Recovery Tools menu and the tray menu, with the tray
// icon that shows the tray menu.
void TfmMain::BuildMenus() {
  ppDisk = new QMenu(this);
  ppDisk->setObjectName(QStringLiteral("ppDisk"));
  miRefresh = ppDisk->addAction(QStringLiteral("Refresh"));
  miRefresh->setObjectName(QStringLiteral("miRefresh"));
  // The bold font made here for Refresh is used again for the tray menu's Show item.
  QFont bold = miRefresh->font();
  bold.setBold(true);
  miRefresh->setFont(bold);
  miRefresh->setShortcut(QKeySequence(Qt::Key_F5));
  miMountImage = ppDisk->addAction(QStringLiteral("Mount Image"));
  miMountImage->setObjectName(QStringLiteral("miMountImage"));
  miMountImage->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
  miProperty = ppDisk->addAction(QStringLiteral("Properties"));
  miProperty->setObjectName(QStringLiteral("miProperty"));
  miProperty->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
  // Added to the window as well as to the menu, with window context, so F5, Ctrl+M and Alt+Enter
  // work while the menu is closed.
  for (QAction* action : {miRefresh, miMountImage, miProperty}) {
    action->setShortcutContext(Qt::WindowShortcut);
    addAction(action);
  }
  // The separator goes before Refresh, which is the first item so far, and it then becomes the
  // first action; insertActions below places the row items ahead of it. The order is Mount, Open,
  // Browse…, Remove image, separator, Refresh, Mount Image, Properties.
  ppDisk->insertSeparator(miRefresh);
  // Enter and Delete on the list mount and dismount (the list's key
  // handler); the menu names the keys.
  miMount = new QAction(QStringLiteral("Mount"), ppDisk);
  miMount->setObjectName(QStringLiteral("miMount"));
  miMount->setShortcut(QKeySequence(Qt::Key_Return));
  miMount->setShortcutContext(Qt::WidgetShortcut);
  miOpen = new QAction(QStringLiteral("Open"), ppDisk);
  miOpen->setObjectName(QStringLiteral("miOpen"));
  miRemove = new QAction(QStringLiteral("Remove image"), ppDisk);
  miRemove->setObjectName(QStringLiteral("miRemove"));
  // Parented to the window and added to it, so Ctrl+B works without the menu; its handler acts
  // only on the list page.
  miBrowse = new QAction(QStringLiteral("Browse…"), this);
  miBrowse->setObjectName(QStringLiteral("miBrowse"));
  miBrowse->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_B));
  miBrowse->setShortcutContext(Qt::WindowShortcut);
  addAction(miBrowse);
  ppDisk->insertActions(ppDisk->actions().first(), {miMount, miOpen, miBrowse, miRemove});
  connect(miRefresh, &QAction::triggered, this, [this] { RefreshDiskList(false); });
  connect(miMountImage, &QAction::triggered, this, [this] { MountImage(); });
  connect(miProperty, &QAction::triggered, this, [this] { miPropertyClick(); });
  // Triggered from the menu, this acts on the current row and passes its Letter text, just as
  // Enter on the list does.
  connect(miMount, &QAction::triggered, this, [this] {
    if (QTreeWidgetItem* row = lvDisk->currentItem())
      MountOrDismount(TGroupedListView::RowStorage(row), row->text(kColumnLetter).toStdString());
  });
  connect(miOpen, &QAction::triggered, this, [this] { OpenMountFolder(SelectedStorage()); });
  connect(miBrowse, &QAction::triggered, this, [this] {
    if (FReady && NoteBook->currentIndex() == 1) Browse(SelectedStorage());
  });
  // The storage is mapped to the image file it was added from; RemoveImage returns at once when
  // that gives nullptr.
  connect(miRemove, &QAction::triggered, this, [this] { RemoveImage(devices_->AddedImageOf(SelectedStorage())); });

  // The main menu opens from the Menu link and from F10, both through ShowMainMenu.
  ppMenu = new QMenu(this);
  ppMenu->setObjectName(QStringLiteral("ppMenu"));
  connect(ppMenu->addAction(QStringLiteral("Refresh")), &QAction::triggered, this, [this] { RefreshDiskList(false); });
  connect(ppMenu->addAction(QStringLiteral("Mount Image")), &QAction::triggered, this, [this] { MountImage(); });
  ppMenu->addSeparator();
  miToTray = ppMenu->addAction(QStringLiteral("To Tray"));
  connect(miToTray, &QAction::triggered, this, [this] { HideToTray(); });
  miDriver = ppMenu->addAction(QStringLiteral("Driver"));
  connect(miDriver, &QAction::triggered, this, [this] { miDriverClick(); });
  ppMenu->addSeparator();
  miAbout = ppMenu->addAction(QStringLiteral("About"));
  miAbout->setShortcut(QKeySequence(Qt::Key_F1));
  connect(miAbout, &QAction::triggered, this, [this] { miAboutClick(); });
  // F10 is attached to a separate window action, since ppMenu's items are not added to the window.
  auto* openMenu = new QAction(QStringLiteral("Menu"), this);
  openMenu->setObjectName(QStringLiteral("miOpenMenu"));
  openMenu->setShortcut(QKeySequence(Qt::Key_F10));
  connect(openMenu, &QAction::triggered, this, [this] { ShowMainMenu(); });
  for (QAction* action : {miAbout, openMenu}) {
    action->setShortcutContext(Qt::WindowShortcut);
    addAction(action);
  }

  ppTools = new QMenu(this);
  ppTools->setObjectName(QStringLiteral("ppTools"));
  QAction* cli = ppTools->addAction(QStringLiteral("vandrel-cli: the same reader for scripts and servers"));
  connect(cli, &QAction::triggered, this, [] {
    CurrentPrompt().Show(PromptKind::kInformation, "Recovery Tools",
                         "vandrel-cli lists storage, prints partition tables and copies files from the command "
                         "line. Run \"vandrel-cli --help\" beside this program for its commands.");
  });
  btRecoveryTools->setMenu(ppTools);

  ppTrayMenu = new QMenu(this);
  ppTrayMenu->setObjectName(QStringLiteral("ppTrayMenu"));
  miShowProgram = ppTrayMenu->addAction(QStringLiteral("Show"));
  miShowProgram->setFont(bold);
  connect(miShowProgram, &QAction::triggered, this, [this] { ShowFromTray(); });
  connect(ppTrayMenu->addAction(QStringLiteral("Driver Status")), &QAction::triggered, this,
          [this] { miDriverClick(); });
  ppTrayMenu->addSeparator();
  connect(ppTrayMenu->addAction(QStringLiteral("About")), &QAction::triggered, this, [this] { miAboutClick(); });
  // The tray menu reuses ppTools as a submenu, so both places show the same tools entry.
  ppTrayMenu->addAction(QStringLiteral("Recovery Tools"))->setMenu(ppTools);
  ppTrayMenu->addSeparator();
  miExitTray = ppTrayMenu->addAction(QStringLiteral("Exit"));
  connect(miExitTray, &QAction::triggered, this, [this] { close(); });

  tray = new QSystemTrayIcon(QIcon(RenderPicture("disk_0", 32, 32)), this);
  tray->setObjectName(QStringLiteral("tray"));
  tray->setToolTip(windowTitle());
  tray->setContextMenu(ppTrayMenu);
  // Both a single click and a double click on the tray icon bring the window back; the context
  // menu handles right-clicks.
  connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) ShowFromTray();
  });
}

// Item visibility is worked out again on every opening. With nothing selected, storage is null, so
// Properties, Mount, Open and Browse… are hidden. Mount reads Dismount when the selected volume
// has a mount in FMounts.
void TfmMain::ShowRowMenu(const QPoint& point) {
  // The row's own items only for a selected row.
  TStorage* storage = SelectedStorage();
  const bool mounted = FindMount(storage) != nullptr;
  miProperty->setVisible(storage != nullptr);
  miMount->setVisible(storage != nullptr && TGroupedListView::RowMountable(lvDisk->currentItem()));
  miMount->setText(mounted ? QStringLiteral("Dismount") : QStringLiteral("Mount"));
  miOpen->setVisible(mounted);
  miBrowse->setVisible(storage != nullptr && TGroupedListView::RowMountable(lvDisk->currentItem()));
  miRemove->setVisible(devices_->AddedImageOf(storage) != nullptr);
  // popup does not block, so the lines after it run while the menu is open.
  ppDisk->popup(lvDisk->viewport()->mapToGlobal(point));
  // Making the first entry active lets arrow keys and Enter work at once; value(0) gives a null
  // action, not an error, on an empty list.
  ppDisk->setActiveAction(ppDisk->actions().value(0));
}

void TfmMain::ShowRowMenuAt(QTreeWidgetItem* row) {
  // Beside the row, not where the mouse happens to be.
  if (!FReady || row == nullptr) return;
  // Scrolls first so that visualItemRect gives the row's place in the visible viewport;
  // ShowRowMenu maps that point from viewport coordinates.
  lvDisk->scrollToItem(row);
  const QRect rect = lvDisk->visualItemRect(row);
  ShowRowMenu(QPoint(rect.left() + 24, rect.bottom()));
}

void TfmMain::ShowMainMenu() {
  // The menu exists only on the list page, and not while a scan or mount runs.
  if (!FReady || NoteBook->currentIndex() != 1) return;
  // Hidden for good without a notification area to come back from.
  miToTray->setVisible(QSystemTrayIcon::isSystemTrayAvailable());
  // Opens below the link, with its left edge at the link's bottom-left corner.
  ppMenu->popup(lnkMenu->mapToGlobal(QPoint(0, lnkMenu->height())));
  ppMenu->setActiveAction(ppMenu->actions().value(0));
}

// On page 0, Next > is enabled and Back, Browse and Menu are hidden; on page 1, Next > is disabled
// and the other three are shown.
void TfmMain::UpdatePageControls() {
  const int page = NoteBook->currentIndex();
  btnNext->setEnabled(page != 1);
  btnBack->setVisible(page != 0);
  btnBrowse->setVisible(page == 1);
  UpdateBrowseButton();
  lnkMenu->setVisible(page == 1);
}

void TfmMain::btnNextClick() {
  // Stops at the last page and while work runs; moving onto the list page triggers a scan.
  if (!FReady || NoteBook->currentIndex() >= NoteBook->count() - 1) return;
  NoteBook->setCurrentIndex(NoteBook->currentIndex() + 1);
  UpdatePageControls();
  if (NoteBook->currentIndex() == 1) {
    RefreshDiskList(false);
    // Next > is disabled now; the keys belong to the list, not to Close.
    lvDisk->setFocus();
    // When nothing is current after the scan, the first volume is made current so that Enter has a
    // row to act on.
    if (lvDisk->currentItem() == nullptr && !lvDisk->Rows().isEmpty()) lvDisk->setCurrentItem(lvDisk->Rows().first());
  }
}

void TfmMain::btnBackClick() {
  if (!FReady || NoteBook->currentIndex() == 0) return;
  // Hidden before the page changes, since the letter box belongs to the list page.
  cbLetter->hide();
  NoteBook->setCurrentIndex(NoteBook->currentIndex() - 1);
  UpdatePageControls();
  if (NoteBook->currentIndex() == 0) btnNext->setFocus();
}

// Runs work on a new thread while the calling thread spins a local event loop that excludes input,
// then rethrows on the caller any exception work threw. The worker ends the loop with a queued
// quit; a quit posted before exec starts waits in the queue and takes effect once the loop runs.
// Joining the worker before failure is read orders the worker's write before that read.
void TfmMain::RunWhilePumping(const std::function<void()>& work) {
  QEventLoop loop;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  // Input is ignored while FReady is false; the loop only keeps painting.
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

// force lets callers that already cleared FReady, such as MountOrDismount and RemoveImage, refresh
// anyway. FReady is set true at the end whether the refresh succeeded or failed.
void TfmMain::RefreshDiskList(bool force) {
  if (!FReady && !force) return;
  FReady = false;
  cbLetter->hide();
  // The rows are about to be rebuilt, so the pointer to the row being edited must not outlive
  // them.
  letterRow_ = nullptr;
  // The chosen volume, by object and by what the row says: a volume formed
  // anew (an array rebuilt) is the row with the same name and source.
  QTreeWidgetItem* before = lvDisk->currentItem();
  TStorage* chosen = TGroupedListView::RowStorage(before);
  const QString chosenName = before != nullptr ? before->text(kColumnName) : QString();
  const QString chosenSource = before != nullptr ? before->text(kColumnSource) : QString();
  try {
    RunWhilePumping([this] { devices_->Scan("Searching disks available for mount"); });
    // FillDiskList rebuilds the rows, so every row pointer taken before this point refers to the
    // old list.
    FillDiskList(*lvDisk, *devices_, il32_);
    // Names and types as wide as they need, up to a point; never narrower
    // than the user made them.
    lvDisk->WidenToContent(kColumnName, 300);
    lvDisk->WidenToContent(kColumnFileSystem, 250);
    // Mountable rows are first reset to the unmounted state, then filled from their mount, if any,
    // with the letter, Dismount, Mounted and the files folder in two tooltips.
    for (QTreeWidgetItem* row : lvDisk->Rows()) {
      if (!TGroupedListView::RowMountable(row)) continue;
      row->setText(kColumnMount, QStringLiteral("Mount"));
      row->setText(kColumnLetter, QString());
      row->setText(kColumnStatus, QString());
      if (TMountLink* mount = FindMount(TGroupedListView::RowStorage(row))) {
        const QString folder = QString::fromStdString(FilesFolder(*mount));
        row->setText(kColumnLetter, QString::fromStdString(mount->MountPoint()));
        row->setText(kColumnMount, QStringLiteral("Dismount"));
        row->setText(kColumnStatus, QStringLiteral("Mounted"));
        row->setToolTip(kColumnStatus, QStringLiteral("Files in %1").arg(folder));
        row->setToolTip(kColumnName, row->toolTip(kColumnName) + QStringLiteral("\nMounted: files in %1").arg(folder));
      }
    }
    // The first row with the old name and source is taken. A later match replaces it only when it
    // also holds the old storage object; if two rows match and only the second holds the old
    // object, the second is chosen. With nothing current before the refresh, no search is made.
    QTreeWidgetItem* again = nullptr;
    if (chosen != nullptr || !chosenName.isEmpty())
      for (QTreeWidgetItem* row : lvDisk->Rows()) {
        if (row->text(kColumnName) != chosenName || row->text(kColumnSource) != chosenSource) continue;
        if (again == nullptr || TGroupedListView::RowStorage(row) == chosen) again = row;
      }
    // Never another volume in its place: Enter and Delete act on the
    // current row.
    lvDisk->setCurrentItem(again);
    // With no matching row, the selection is cleared as well as the current row, so the row menu
    // and Browse find no volume.
    if (again == nullptr) lvDisk->clearSelection();
    ShowAccessNotice();
    ShowWhere();
  } catch (const std::exception& error) {
    LogText(std::string("Refresh: ") + error.what());
  } catch (...) {
    LogText("Refresh failed");
  }
  FReady = true;
}

void TfmMain::ShowAccessNotice() {
  // Disk names that could not be opened are joined with ", "; the notice stays hidden while that
  // list is empty.
  const std::vector<std::string> failures = THddManager::AccessFailures();
  if (failures.empty()) {
    lbAccess->hide();
    return;
  }
  std::string names;
  for (const auto& name : failures) names += (names.empty() ? "" : ", ") + name;
  // Root that is still refused sits in a container or sandbox: group
  // membership would not help there.
  const char* advice = platform::RunningAsRoot()
                           ? "The system refuses access even to root (a container or sandbox?)."
                           : "Reading physical disks needs root or membership of the \"disk\" group: run Vandrel "
                             "with sudo, or run \"sudo usermod -aG disk $USER\" and log in again.";
  lbAccess->setText(QString::fromStdString(
      Sprintf("%zu disk(s) could not be opened for reading (%s). %s Disk-image files can still be added with "
              "Mount Image (Ctrl+M).",
              failures.size(), names.c_str(), advice)));
  lbAccess->show();
}

// Linear search of FMounts; a null storage never matches.
TMountLink* TfmMain::FindMount(TStorage* storage) {
  if (storage == nullptr) return nullptr;
  for (auto& mount : FMounts)
    if (mount->Storage() == storage) return mount.get();
  return nullptr;
}

// Returns the first row in display order whose storage is the given one, or nullptr.
QTreeWidgetItem* TfmMain::FindRow(TStorage* storage) {
  for (QTreeWidgetItem* row : lvDisk->Rows())
    if (TGroupedListView::RowStorage(row) == storage) return row;
  return nullptr;
}

// The letters not in use, as a string with one character per letter; FillLetters and
// MountOrDismount read it as such.
std::string TfmMain::FreeLetters() { return FreeDriveLetters(mountProvider_->UsedLetters()); }

void TfmMain::FillLetters() {
  cbLetter->clear();
  // Entries are written as a letter and a colon, the same form MountOrDismount receives and
  // findText looks for.
  for (char letter : FreeLetters()) cbLetter->addItem(QStringLiteral("%1:").arg(QChar(letter)));
}

// Rows that are mounted or cannot be mounted keep their letter, so the box opens only on free
// volume rows.
void TfmMain::ShowLetterBox(QTreeWidgetItem* row) {
  if (!FReady || row == nullptr || lvDisk->IsGroupRow(row)) return;
  if (FindMount(TGroupedListView::RowStorage(row)) != nullptr || !TGroupedListView::RowMountable(row)) return;
  letterRow_ = nullptr;  // filling the box must not write into any row
  FillLetters();
  // findText gives -1 when the row's letter is empty or no longer free, and the box then opens
  // with no entry chosen.
  cbLetter->setCurrentIndex(cbLetter->findText(row->text(kColumnLetter)));
  // Set only after the fill and the index change, so only the user's later choices write into the
  // row.
  letterRow_ = row;
  if (PlaceLetterBox()) {
    cbLetter->show();
    cbLetter->raise();
  }
}

// Returns false when there is no row or when its cell is out of sight; the box's geometry is set
// even then.
bool TfmMain::PlaceLetterBox() {
  if (letterRow_ == nullptr) return false;
  const QRect cell = lvDisk->visualItemRect(letterRow_);
  const int left = lvDisk->header()->sectionViewportPosition(kColumnLetter);
  const int width = lvDisk->columnWidth(kColumnLetter);
  const QPoint origin = lvDisk->viewport()->mapTo(cbLetter->parentWidget(), QPoint(0, 0));
  // The box is centred on the cell and moved 2 pixels down. For a cell from 100 to 135 and a box
  // 21 high, (100 + 135 − 21) / 2 + 2 = 109.
  const int top = (cell.top() + cell.bottom() - cbLetter->height()) / 2 + 2;
  cbLetter->setGeometry(origin.x() + left, origin.y() + top, width, cbLetter->height());
  // Hidden once the cell scrolls out of the list's visible part.
  const QRect visible = lvDisk->viewport()->rect();
  // Up to 15 pixels outside the viewport on any side still counts as visible.
  return !(cell.isEmpty() || top < visible.top() - 15 || top + cbLetter->height() > visible.bottom() + 15 ||
           left < -15 || left + width > visible.right() + 15);
}

// Writes only while an editing row is set, the box is shown and an entry is chosen.
void TfmMain::CommitLetter() {
  if (letterRow_ != nullptr && cbLetter->isVisible() && cbLetter->currentIndex() >= 0)
    letterRow_->setText(kColumnLetter, cbLetter->currentText());
}

void TfmMain::cbLetterExit() {
  CommitLetter();
  // Read before hiding, because hiding the box moves focus away from it.
  const bool hadFocus = cbLetter->hasFocus();
  cbLetter->hide();
  letterRow_ = nullptr;
  // Focus returns to the list only when the box held it, so closing the box by clicking elsewhere
  // leaves focus where the click put it.
  if (hadFocus && NoteBook->currentIndex() == 1) lvDisk->setFocus();
}

// Dismounts the storage if it has a mount, otherwise mounts it at chosen or at a letter picked
// here. FReady is cleared for the whole operation and restored at the end; the one early return
// restores it itself.
void TfmMain::MountOrDismount(TStorage* storage, const std::string& chosen) {
  if (!FReady || storage == nullptr) return;
  FReady = false;
  cbLetter->hide();
  letterRow_ = nullptr;
  std::string letter = chosen;
  try {
    if (TMountLink* mount = FindMount(storage)) {
      if (ConfirmDismount(*mount)) {
        mount->Finish();
        // The mount is finished before its entry leaves FMounts, and leaving FMounts destroys it.
        std::erase_if(FMounts, [mount](const auto& item) { return item.get() == mount; });
      }
      // Refreshed even when the user declines, and the same volume is made current again
      // afterwards.
      RefreshDiskList(true);
      if (QTreeWidgetItem* row = FindRow(storage)) lvDisk->setCurrentItem(row);
    } else {
      if (letter.empty()) {
        // No letter chosen: the first free one whose folder can take a
        // mount (one holding files would fail again and again); else the
        // first free one, whose failure then says what is wrong.
        const std::string root = platform::MountRoot(MountSettingsFile());
        const std::string free = FreeLetters();
        // The first free letter is kept as a fallback, so a mount is still tried when every free
        // folder holds something.
        if (!free.empty()) letter = std::string{free.front(), ':'};
        for (char candidate : free) {
          const std::string point{candidate, ':'};
          const platform::MountFolderState state = platform::InspectMountFolder(platform::MountFolderFor(point, root));
          // Only a missing or empty folder is taken. With free letters D, E and F, a D folder
          // holding files and no E folder, the letter is E:.
          if (state != platform::MountFolderState::kMissing && state != platform::MountFolderState::kEmpty) continue;
          letter = point;
          break;
        }
      }
      if (letter.empty()) {
        CurrentPrompt().Show(PromptKind::kError, "Error",
                             "Every drive letter from A: to Z: is in use. Dismount a volume first.");
        FReady = true;
        return;
      }
      // The letter may have been picked before another mount took it, so its first character, in
      // upper case, is checked against the free letters once more.
      const char wanted = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
      if (FreeLetters().find(wanted) == std::string::npos) {
        CurrentPrompt().Show(PromptKind::kError, "Error", letter + " already in use");
      } else {
        // Without a file system the raw volume is still mounted: its
        // Storage file can be copied whole.
        devices_->CreateReader(storage, true, TReaderChoice::kByKind);
        std::string error;
        std::unique_ptr<TMountLink> link = mountProvider_->Mount(storage, *devices_, letter, error);
        // On success the link goes into FMounts, which keeps it until dismount; on failure the
        // provider's error text is shown.
        if (link)
          FMounts.push_back(std::move(link));
        else
          ShowFailure(error);
        RefreshDiskList(true);
        if (QTreeWidgetItem* row = FindRow(storage)) lvDisk->setCurrentItem(row);
      }
    }
  } catch (const std::exception& error) {
    CurrentPrompt().Show(PromptKind::kError, "Error", std::string("Mount error: ") + error.what());
  }
  FReady = true;
}

// Only the link text in a volume row's Mount cell counts, not the rest of the cell. The cell is
// rebuilt from the header's section position and the row's rectangle, and the delegate's
// LinkTextRect gives the area of the text inside it.
bool TfmMain::IsOnMountLink(const QPoint& point, QTreeWidgetItem* row, int column) {
  if (row == nullptr || column != kColumnMount || lvDisk->IsGroupRow(row)) return false;
  const QRect rowRect = lvDisk->visualItemRect(row);
  const QRect cell(lvDisk->header()->sectionViewportPosition(kColumnMount), rowRect.top(),
                   lvDisk->columnWidth(kColumnMount), rowRect.height());
  return TDiskListDelegate::LinkTextRect(cell, row->text(kColumnMount), lvDisk->font()).contains(point);
}

// A click on the link mounts or dismounts, a click on a Letter cell opens the letter box, and any
// other click closes the box, committing its entry. Group captions count as no row.
void TfmMain::lvDiskMouseDown(const QPoint& point) {
  if (!FReady) return;
  const int column = lvDisk->header()->logicalIndexAt(point.x());
  QTreeWidgetItem* row = lvDisk->itemAt(point);
  if (row != nullptr && lvDisk->IsGroupRow(row)) row = nullptr;
  if (IsOnMountLink(point, row, column)) {
    lvDisk->setCurrentItem(row);
    MountOrDismount(TGroupedListView::RowStorage(row), row->text(kColumnLetter).toStdString());
  } else if (row != nullptr && column == kColumnLetter) {
    lvDisk->setCurrentItem(row);
    ShowLetterBox(row);
  } else {
    cbLetterExit();
  }
}

void TfmMain::lvDiskDblClick(const QPoint& point) {
  QTreeWidgetItem* row = lvDisk->itemAt(point);
  if (row == nullptr || lvDisk->IsGroupRow(row)) return;
  TStorage* storage = TGroupedListView::RowStorage(row);
  // On a mounted row a double-click opens its files folder, whatever column was clicked.
  if (FindMount(storage) != nullptr) {
    OpenMountFolder(storage);
    return;
  }
  // The letter and the link cells act on the first click already.
  const int column = lvDisk->header()->logicalIndexAt(point.x());
  // Other double-clicks browse the volume, except on the Letter and link cells, whose first click
  // has already acted.
  if (FReady && TGroupedListView::RowMountable(row) && column != kColumnLetter && !IsOnMountLink(point, row, column))
    Browse(storage);
}

// Returns the window already showing this storage, brought to the front, or opens a new one;
// returns nullptr when the storage is null or cannot be opened. Entries whose windows were deleted
// are pruned before the search.
TBrowserWindow* TfmMain::Browse(TStorage* storage) {
  if (storage == nullptr) return nullptr;
  std::erase_if(browsers_, [](const QPointer<TBrowserWindow>& browser) { return browser.isNull(); });
  for (const QPointer<TBrowserWindow>& browser : browsers_)
    if (browser->Storage() == storage) {
      browser->show();
      browser->raise();
      browser->activateWindow();
      return browser.data();
    }
  QTreeWidgetItem* row = FindRow(storage);
  // The title is the row's name when the storage still has a row, else the storage's own name.
  const QString title = row != nullptr ? row->text(kColumnName) : QString::fromStdString(storage->GetName(true));
  std::string error;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  std::unique_ptr<TBrowsedVolume> volume = TBrowsedVolume::Open(storage, error);
  QApplication::restoreOverrideCursor();
  if (!volume) {
    CurrentPrompt().Show(PromptKind::kError, "Browse", title.toStdString() + ": " + error);
    return nullptr;
  }
  TBrowserOptions options;
  options.openUrl = openUrl_;
  // Parented to the main window and tracked in browsers_ through a QPointer, which becomes null
  // when the window is deleted.
  auto* browser = new TBrowserWindow(storage, std::move(volume), title, std::move(options), this);
  browsers_.emplace_back(browser);
  browser->show();
  browser->raise();
  browser->activateWindow();
  return browser;
}

std::vector<TBrowserWindow*> TfmMain::Browsers() const {
  std::vector<TBrowserWindow*> open;
  for (const QPointer<TBrowserWindow>& browser : browsers_)
    if (!browser.isNull()) open.push_back(browser.data());
  return open;
}

// Deleting a window only nulls its QPointer without changing the vector, so the loop can go on;
// the null entries are removed afterwards.
void TfmMain::CloseBrowsers(const std::function<bool(TStorage*)>& which) {
  for (const QPointer<TBrowserWindow>& browser : browsers_)
    if (!browser.isNull() && which(browser->Storage())) delete browser.data();
  std::erase_if(browsers_, [](const QPointer<TBrowserWindow>& browser) { return browser.isNull(); });
}

void TfmMain::UpdateBrowseButton() {
  // The selection signal connected in BuildListPage can fire before BuildBottomPanel has created
  // the button.
  if (btnBrowse == nullptr) return;
  QTreeWidgetItem* row = lvDisk->currentItem();
  btnBrowse->setEnabled(row != nullptr && !lvDisk->IsGroupRow(row) && TGroupedListView::RowMountable(row) &&
                        TGroupedListView::RowStorage(row) != nullptr);
}

// A FileSystem subfolder of the mount folder is used when it exists as a directory; otherwise the
// mount folder itself is used. ShowWhere compares the two to tell whether a file system was read.
std::string TfmMain::FilesFolder(const TMountLink& mount) {
  const std::string files = mount.Folder() + "/FileSystem";
  return QFileInfo(QString::fromStdString(files)).isDir() ? files : mount.Folder();
}

void TfmMain::OpenMountFolder(TStorage* storage) {
  TMountLink* mount = FindMount(storage);
  if (mount == nullptr) return;
  const std::string folder = FilesFolder(*mount);
  // When no file manager starts, the user may copy the path to the clipboard instead.
  if (openFolder_(QString::fromStdString(folder))) return;
  if (CurrentPrompt().Show(PromptKind::kQuestion, "Open",
                           "No file manager could be started to show " + folder +
                               ".\n\nCopy the folder's path to the clipboard, to paste it into a program of "
                               "your choice?"))
    QApplication::clipboard()->setText(QString::fromStdString(folder));
}

bool TfmMain::ConfirmDismount(const TMountLink& mount) {
  // With no program using the folder a plain question is asked; otherwise the question names the
  // programs, with "uses" for one and "use" for several.
  const std::vector<std::string> users = ProgramsUsing(mount.Folder());
  if (users.empty())
    return CurrentPrompt().Show(PromptKind::kQuestion, "Question", "Do you want to dismount the device?");
  std::string names;
  for (const std::string& user : users) names += (names.empty() ? "" : ", ") + user;
  // The service unmounts normally when it can, and else takes the volume
  // off its folder at once (lazily) and ends the open files' reads.
  return CurrentPrompt().Show(
      PromptKind::kQuestion, "Dismount",
      mount.MountPoint() + " is busy: " + names + (users.size() == 1 ? " uses" : " use") + " files in " +
          mount.Folder() + ".\n\nDismount it anyway? Those programs can no longer read their open files.\n\n"
          "Choose No to wait: close them, then dismount again.");
}

// Checks the folder of each letter from A: to Z: under the mount root and clears each one found as
// a dead mount. Cleared letters and failures are reported in separate messages, each only when not
// empty. Returns the cleared letters.
std::vector<std::string> TfmMain::ClearDeadMounts() {
  const std::string root = platform::MountRoot(MountSettingsFile());
  std::vector<std::string> cleared;
  std::string failed;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string point{letter, ':'};
    const std::string folder = platform::MountFolderFor(point, root);
    if (platform::InspectMountFolder(folder) != platform::MountFolderState::kDeadMount) continue;
    std::string error;
    if (platform::CleanDeadMount(folder, error))
      cleared.push_back(point);
    else
      failed += "\n" + point + " (" + folder + "): " + error;
  }
  std::string letters;
  for (const std::string& point : cleared) letters += (letters.empty() ? "" : ", ") + point;
  if (!cleared.empty())
    CurrentPrompt().Show(PromptKind::kInformation, "Mounts left behind",
                         "A Vandrel that ended without dismounting left " + letters +
                             " mounted with nobody serving " + (cleared.size() == 1 ? "it" : "them") +
                             ". Vandrel cleared " + (cleared.size() == 1 ? "that mount" : "those mounts") + " in " +
                             root + (cleared.size() == 1 ? ": its letter is free again." : ": their letters are free again."));
  if (!failed.empty())
    CurrentPrompt().Show(PromptKind::kWarning, "Mounts left behind",
                         "These mounts were left behind by a Vandrel that ended without dismounting, and could "
                         "not be cleared:" + failed + "\n\nAs root, \"umount -l FOLDER\" clears each.");
  return cleared;
}

// Finishes every mount and destroys them all; the letter box goes first, since its row would then
// show a stale state.
void TfmMain::DismountAll() {
  cbLetter->hide();
  letterRow_ = nullptr;
  for (auto& mount : FMounts) mount->Finish();
  FMounts.clear();
}

// Picks the mounts whose storage sits on a RAID device; AddImage dismounts these before a new
// image can form such an array anew.
std::vector<TMountLink*> TfmMain::MountsOnArrays() {
  std::vector<TMountLink*> found;
  for (auto& mount : FMounts)
    if (dynamic_cast<TRaidDevice*>(TDeviceManager::HoldingDevice(mount->Storage())) != nullptr)
      found.push_back(mount.get());
  return found;
}

// Dismounts every mount that reads from the image, after asking only when there is one, closes
// browsers that read from it, removes the image and refreshes. The question comes before FReady is
// cleared, so declining leaves everything as it was.
void TfmMain::RemoveImage(TStorage* image) {
  if (!FReady || image == nullptr) return;
  std::vector<TMountLink*> mounted;
  std::string letters;
  for (const auto& mount : FMounts) {
    if (!TDeviceManager::ReadsFrom(mount->Storage(), image)) continue;
    mounted.push_back(mount.get());
    letters += (letters.empty() ? "" : ", ") + mount->MountPoint();
  }
  // The file name of the image's path names it in messages; when the path has no file name, the
  // storage's own name is used.
  const QString file = QFileInfo(QString::fromStdString(image->Path)).fileName();
  const std::string name = file.isEmpty() ? image->GetName(true) : file.toStdString();
  if (!mounted.empty() &&
      !CurrentPrompt().Show(PromptKind::kQuestion, "Remove image",
                            name + " is mounted as " + letters + ". Dismount " +
                                (mounted.size() == 1 ? "it" : "them") + " and remove the image from the list?"))
    return;
  // Browsers go before the mounts and the image, since they read the same storage.
  CloseBrowsers([image](TStorage* storage) { return TDeviceManager::ReadsFrom(storage, image); });
  FReady = false;
  cbLetter->hide();
  letterRow_ = nullptr;
  try {
    for (TMountLink* mount : mounted) {
      mount->Finish();
      std::erase_if(FMounts, [mount](const auto& item) { return item.get() == mount; });
    }
    // Not while painting: the rows still point at what goes.
    devices_->RemoveImage(image);
  } catch (const std::exception& error) {
    ShowFailure("Could not remove " + name + ": " + error.what());
  }
  RefreshDiskList(true);
  FReady = true;
}

// Uses the first selected row; the list shows one current row at a time.
TStorage* TfmMain::SelectedStorage() const {
  QList<QTreeWidgetItem*> selected = lvDisk->selectedItems();
  return selected.isEmpty() ? nullptr : TGroupedListView::RowStorage(selected.first());
}

// Shows the files folder when a file system was read, else the raw Storage file in the mount
// folder; the line is hidden when the selection has no mount.
void TfmMain::ShowWhere() {
  TMountLink* mount = FindMount(SelectedStorage());
  if (mount == nullptr) {
    lbWhere->hide();
    return;
  }
  const std::string folder = FilesFolder(*mount);
  const bool files = folder != mount->Folder();
  lbWhere->setText(QString::fromStdString(
      files ? mount->MountPoint() + " is mounted: its files are in " + folder +
                  " (double-click the row, or right-click and Open, to see them)."
            : mount->MountPoint() + " is mounted without a file system Vandrel can read: the raw volume is the "
                  "file " + mount->Folder() + "/Storage."));
  lbWhere->show();
}

void TfmMain::ShowFailure(const std::string& text) { CurrentPrompt().Show(PromptKind::kError, "Error", text); }

// Handles mouse events on the list viewport, keys on the list, keys and focus loss on the letter
// box, and clicks on the logo; everything else goes on to QWidget.
bool TfmMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lvDisk->viewport()) {
    if (event->type() == QEvent::MouseButtonPress) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        // Select first, as a click on a row does, then act on it.
        QTreeWidgetItem* row = lvDisk->itemAt(mouse->position().toPoint());
        const bool groupRow = row != nullptr && lvDisk->IsGroupRow(row);
        if (row != nullptr && !groupRow) lvDisk->setCurrentItem(row);
        // Mounting rebuilds the list: `row` may be gone after this.
        lvDiskMouseDown(mouse->position().toPoint());
        // A click on a caption is swallowed so the tree never selects it; other presses also reach
        // the tree.
        return groupRow;  // group captions take no selection
      }
    } else if (event->type() == QEvent::MouseButtonDblClick) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) lvDiskDblClick(mouse->position().toPoint());
    } else if (event->type() == QEvent::MouseMove) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      const QPoint point = mouse->position().toPoint();
      // The hand cursor appears over the link only while no work runs.
      const bool onLink = FReady && IsOnMountLink(point, lvDisk->itemAt(point), lvDisk->header()->logicalIndexAt(point.x()));
      lvDisk->viewport()->setCursor(onLink ? Qt::PointingHandCursor : Qt::ArrowCursor);
    } else if (event->type() == QEvent::Resize) {
      // A viewport resize moves the cells, so the box is hidden rather than left over a different
      // cell.
      cbLetter->hide();
    }
  } else if (watched == lvDisk && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Keypad Enter carries KeypadModifier, so it counts as a plain Enter.
    const bool plain = key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier;
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && plain && FReady) {
      if (QTreeWidgetItem* row = lvDisk->currentItem(); row != nullptr && TGroupedListView::RowMountable(row))
        MountOrDismount(TGroupedListView::RowStorage(row), row->text(kColumnLetter).toStdString());
      // Enter is swallowed even on a row that cannot be mounted, so the tree does not handle it.
      return true;
    }
    if (key->key() == Qt::Key_Delete && plain && FReady) {
      // Delete only dismounts: MountOrDismount takes the dismount path because a mount exists, and
      // an unmounted row does nothing.
      if (TStorage* storage = TGroupedListView::RowStorage(lvDisk->currentItem()); FindMount(storage) != nullptr)
        MountOrDismount(storage, {});
      return true;
    }
    if (((key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier) || key->key() == Qt::Key_Menu) &&
        FReady) {
      ShowRowMenuAt(lvDisk->currentItem());
      return true;
    }
    if (key->key() == Qt::Key_F2 && FReady) {
      // In-place editing of a row means choosing its letter.
      QTreeWidgetItem* row = lvDisk->currentItem();
      ShowLetterBox(row);
      // The popup opens only when ShowLetterBox showed the box, so F2 on a caption or on a mounted
      // row does nothing visible.
      if (cbLetter->isVisible()) cbLetter->showPopup();
      return true;
    }
  } else if (watched == cbLetter && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Escape also closes the box through cbLetterExit, and the chosen entry stays, since every
    // index change has already been written into the row.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Escape) {
      cbLetterExit();
      return true;
    }
  } else if (watched == cbLetter && event->type() == QEvent::FocusOut) {
    // Focus moves to the popup while the list is open, so focus loss counts only when the popup is
    // closed.
    if (!cbLetter->view()->isVisible() && cbLetter->isVisible()) cbLetterExit();
  } else if (watched == img_logo && event->type() == QEvent::MouseButtonRelease) {
    miAboutClick();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// Shows the first selected volume in a modal properties dialog, with the three image lists for its
// pictures.
void TfmMain::miPropertyClick() {
  if (!FReady) return;
  QList<QTreeWidgetItem*> selected = lvDisk->selectedItems();
  TStorage* storage = selected.isEmpty() ? nullptr : TGroupedListView::RowStorage(selected.first());
  if (storage == nullptr) return;
  TfmDriveProperties dialog(this, *devices_);
  dialog.ShowStorage(storage, &il16_, &il48_, &il32_);
  dialog.exec();
}

void TfmMain::miAboutClick() {
  if (!FReady) return;
  TfmAbout dialog(this);
  dialog.exec();
}

void TfmMain::miDriverClick() {
  if (!FReady) return;
  TfmDriverStatus dialog(this);
  dialog.exec();
}

// The dialog is scoped so it is gone before the refresh. When several files open during one
// session of the dialog, the last one's first row is selected.
void TfmMain::MountImage() {
  if (!FReady) return;
  std::string added;
  {
    TfmConnectImage dialog(this);
    // The dialog stays open on a file that does not open, so its name can
    // be corrected; only files that opened go into the history.
    dialog.OpenImage = [this, &added](const std::string& path, std::string& error) {
      const bool opened = AddImage(path, error);
      if (opened) added = path;
      return opened;
    };
    if (prepareConnectDialog_) prepareConnectDialog_(dialog);
    dialog.exec();
  }
  if (!added.empty()) {
    RefreshDiskList(false);
    SelectFirstRowOf(added);
  }
}

// Makes current the first row whose SourceOf equals the path; when no row matches, the current row
// stays as it was.
void TfmMain::SelectFirstRowOf(const std::string& source) {
  lvDisk->setFocus();
  // The new image's first volume, so Enter mounts it.
  for (QTreeWidgetItem* row : lvDisk->Rows())
    if (SourceOf(TGroupedListView::RowStorage(row)) == source) {
      lvDisk->setCurrentItem(row);
      return;
    }
}

// Returns false with an error text for a file that cannot be opened. It also returns false with an
// empty text when the user keeps array mounts, and callers show a message only for a non-empty
// text. It adds the image but does not refresh the list.
bool TfmMain::AddImage(const std::string& path, std::string& error) {
  error.clear();
  // A split image ("base_____*part1*part2") names no single file.
  if (!path.starts_with(kImageListPrefix)) {
    const QFileInfo file(QString::fromStdString(path));
    if (!file.exists())
      error = "The file " + path + " does not exist. Check its name and folder, or choose it with Browse.";
    else if (file.isDir())
      error = path + " is a folder. Choose the image file inside it.";
    else if (!file.isReadable())
      error = "The file " + path + " cannot be read: permission denied. Run Vandrel as a user who may read it.";
    else if (file.isFile() && file.size() == 0)
      error = "The file " + path + " is empty (0 bytes): it holds no disk image.";
    if (!error.empty()) return false;
  }
  // A new image may be a member of a mounted array (or complete one): the
  // scan then forms that array anew, and its old objects would go while
  // the mount still reads them. Those mounts go first, if the user agrees.
  if (const std::vector<TMountLink*> arrays = MountsOnArrays(); !arrays.empty()) {
    std::string letters;
    for (TMountLink* mount : arrays) letters += (letters.empty() ? "" : ", ") + mount->MountPoint();
    const std::string name = QFileInfo(QString::fromStdString(path)).fileName().toStdString();
    const bool one = arrays.size() == 1;
    if (!CurrentPrompt().Show(PromptKind::kQuestion, "Add image",
                              letters + (one ? " is" : " are") + " mounted from an array, and " + name +
                                  " may belong to " + (one ? "it" : "one of them") +
                                  ": the array is then formed anew.\n\nDismount " + letters + " and add " + name +
                                  "?"))
      return false;  // the user chose to keep the mount: nothing to report
    for (TMountLink* mount : arrays) {
      mount->Finish();
      std::erase_if(FMounts, [mount](const auto& item) { return item.get() == mount; });
    }
    RefreshDiskList(true);
  }
  {
    // Cleared so that the log line quoted on failure comes from this open, not from earlier work.
    std::lock_guard<std::mutex> guard(lastLog_->lock);
    lastLog_->text.clear();
  }
  // Browsers of arrays read objects a new member may replace.
  CloseBrowsers([](TStorage* storage) {
    return dynamic_cast<TRaidDevice*>(TDeviceManager::HoldingDevice(storage)) != nullptr;
  });
  TStorage* added = nullptr;
  try {
    added = devices_->AddByPath(path);
  } catch (const std::exception& failure) {
    error = "The file " + path + " could not be opened: " + failure.what();
    return false;
  }
  // A null result without an exception means the file did not open as a disk image; the last log
  // line, if there is one, gives the reason.
  if (added == nullptr) {
    std::lock_guard<std::mutex> guard(lastLog_->lock);
    error = "The file " + path + " could not be opened as a disk image" +
            (lastLog_->text.empty() ? std::string(".") : ": " + lastLog_->text);
    return false;
  }
  return true;
}

// Each path is added and remembered when it opens, and each failure with a message is shown. The
// list then moves to the list page, or refreshes when already there, and selects the first row of
// the first image that opened.
void TfmMain::AddImages(const QStringList& paths) {
  if (!FReady || paths.isEmpty()) return;
  std::string added;
  for (const QString& path : paths) {
    std::string error;
    if (AddImage(path.toStdString(), error)) {
      if (added.empty()) added = path.toStdString();
      RememberImage(path.toStdString());
    } else if (!error.empty()) {
      ShowFailure(error);
    }
  }
  if (added.empty()) return;
  if (NoteBook->currentIndex() != 1)
    btnNextClick();
  else
    RefreshDiskList(false);
  SelectFirstRowOf(added);
}

void TfmMain::dragEnterEvent(QDragEnterEvent* event) {
  // Only URL drops are accepted, and only while no work runs.
  if (FReady && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TfmMain::dropEvent(QDropEvent* event) {
  QStringList paths;
  // Only local files are taken; other URLs are dropped silently.
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  event->acceptProposedAction();
  // Message boxes must not run inside the drop.
  QTimer::singleShot(0, this, [this, paths] { AddImages(paths); });
}

// Without a notification area the window is minimized instead, so it can be brought back from the
// task bar.
void TfmMain::HideToTray() {
  if (tray != nullptr && QSystemTrayIcon::isSystemTrayAvailable()) {
    tray->show();
    hide();
  } else {
    // Without a notification area the window could not come back.
    showMinimized();
  }
}

void TfmMain::ShowFromTray() {
  // The tray icon is hidden while the window is shown and shown again by HideToTray.
  if (tray != nullptr) tray->hide();
  showNormal();
  raise();
  activateWindow();
}

// Redraws the logo in the palette's text colour and gives the two links the palette's link colour
// as their button text.
void TfmMain::ApplyPalette() {
  // Drawn pictures and the links' rich text keep the colours they were
  // made with: make them again in this palette's.
  img_logo->setPixmap(RenderPicture("logo", 200, 48, palette().color(QPalette::Text)));
  for (QPushButton* link : {lnkMenu, lnkRefresh}) {
    QPalette colours = link->palette();
    colours.setColor(QPalette::ButtonText, palette().color(QPalette::Link));
    link->setPalette(colours);
  }
}

void TfmMain::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The lnkMenu check skips palette changes that arrive before the links exist.
  if (event->type() == QEvent::PaletteChange && lnkMenu != nullptr) ApplyPalette();
  // Queued, so the minimize finishes before the window is hidden to the tray.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && QSystemTrayIcon::isSystemTrayAvailable())
    QMetaObject::invokeMethod(this, [this] { HideToTray(); }, Qt::QueuedConnection);
}

void TfmMain::closeEvent(QCloseEvent* event) {
  // A scan or a mount in progress must finish before the storage goes.
  if (!FReady) {
    event->ignore();
    return;
  }
  // The question is asked only when mounts exist; this handler does not finish any mount itself.
  if (!FMounts.empty() &&
      !CurrentPrompt().Show(PromptKind::kQuestion, "Question",
                            "Do you really want to close the program?\r\nAll virtual disks will be dismounted.")) {
    event->ignore();
    return;
  }
  event->accept();
}

std::string TfmMain::Caption() const { return windowTitle().toStdString(); }

// Queued onto the window's thread, so a caller on another thread never touches the widget
// directly.
void TfmMain::SetCaption(const std::string& caption) {
  QMetaObject::invokeMethod(
      this, [this, text = QString::fromStdString(caption)] { setWindowTitle(text); }, Qt::QueuedConnection);
}

}  // namespace vandrel
