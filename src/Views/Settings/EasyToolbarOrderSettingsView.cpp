/*
 * Shows the two command rows and turns drags over them into calls on the model. Row areas and
 * chips report to the view, which keeps one current target for the highlight and passes a drop's
 * text to the model. Chips are not moved directly: a stored change makes AppSettings emit changed,
 * and the view then queues a rebuild that reads the layout again. Between dragStarted and
 * dragFinished such rebuilds are held back and merged into one.
 */
#include "Views/Settings/EasyToolbarOrderSettingsView.h"

#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QShowEvent>
#include <QVBoxLayout>

#include "App/AppSettings.h"
#include "Views/Settings/EasyToolbarOrderChip.h"
#include "Views/Style/VelmoraTextStyle.h"

namespace velmora {

namespace {

// The minimum height fits one line of chips: 71 plus an inset of 4 above and below is 79. An empty
// row keeps it and so still offers room for a drop.
constexpr int chipSpacing = 8, areaInset = 4, areaMinimumHeight = 79;

// A row's chip area: adaptive columns at least one chip wide, and the drop
// zone for the row's end (a chip inside it takes drops meant for itself).
class RowArea : public QWidget {
 public:
  RowArea(EasyToolbarOrderSettingsView* editor, EasyToolbarSettingsBucket bucket, QWidget* parent)
      : QWidget(parent), editor_(editor), target_{bucket, std::nullopt} {
    setAcceptDrops(true);
    setObjectName(QStringLiteral("settings-toolbar-row-") + QString::fromUtf8(toString(bucket).data()));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Chips wrap, so the layout has to ask for the height that goes with a given width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }

  std::vector<EasyToolbarOrderChip*> chips;

  static int columns(int width) {
    // Each column needs a chip and a gap, except that the last has no gap; adding one gap to the
    // width makes up for that. A width of 408 gives 408 / 102 = 4 columns, and 407 gives 3. A very
    // narrow row still gets one.
    return std::max(1, (width - 2 * areaInset + chipSpacing) / (EasyToolbarOrderChip::width + chipSpacing));
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    const int perRow = columns(width);
    // Rounds up: 7 chips at 3 per row make (7 + 2) / 3 = 3 lines, so the height is 3 * 71 + 2 * 8
    // + 8 = 237. No chips make 0 lines, and the minimum height applies.
    const int lines = (static_cast<int>(chips.size()) + perRow - 1) / perRow;
    const int content = lines * EasyToolbarOrderChip::height + std::max(0, lines - 1) * chipSpacing;
    return std::max(areaMinimumHeight, content + 2 * areaInset);
  }
  QSize sizeHint() const override { return {EasyToolbarOrderChip::width + 2 * areaInset, heightForWidth(400)}; }
  QSize minimumSizeHint() const override { return {EasyToolbarOrderChip::width + 2 * areaInset, areaMinimumHeight}; }

  void place() {
    const int perRow = columns(width());
    // Width left over is shared among the columns. At 400 there are 3 cells of (400 - 8 - 16) / 3
    // = 125, so chips start at x = 4, 137 and 270.
    const int cell = (width() - 2 * areaInset - (perRow - 1) * chipSpacing) / perRow;
    for (std::size_t i = 0; i < chips.size(); ++i) {
      const int column = static_cast<int>(i) % perRow, line = static_cast<int>(i) / perRow;
      chips[i]->move(areaInset + column * (cell + chipSpacing),
                     areaInset + line * (EasyToolbarOrderChip::height + chipSpacing));
      // Qt keeps a child hidden when it is created under a parent that is already visible, so
      // chips from a later rebuild need this call.
      chips[i]->show();
    }
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool targeted = editor_->targetedDrop() == target_;
    QPainterPath shape;
    // The half-pixel inset keeps the one-pixel border, which is centred on the path, inside the
    // widget.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    const QColor accent = palette().color(QPalette::Highlight);
    QColor fill = accent;
    fill.setAlphaF(0.12f);
    painter.fillPath(shape, targeted ? fill : palette().color(QPalette::Base));
    QColor border = palette().color(QPalette::PlaceholderText);
    border.setAlphaF(0.18f);
    painter.strokePath(shape, QPen(targeted ? accent : border, 1));
  }
  void dragEnterEvent(QDragEnterEvent* event) override {
    event->acceptProposedAction();
    editor_->dragEntered(target_);
  }
  void dragMoveEvent(QDragMoveEvent* event) override {
    event->acceptProposedAction();
    // Back from a chip to the row's own background.
    if (!childAt(event->position().toPoint()) && editor_->targetedDrop() != target_) editor_->dragEntered(target_);
  }
  void dragLeaveEvent(QDragLeaveEvent*) override { editor_->dragLeft(target_); }
  void dropEvent(QDropEvent* event) override {
    // The model's answer goes back to the drag source, so a refused drop is not reported as
    // accepted.
    if (editor_->dropped(target_, event)) event->acceptProposedAction();
    else event->ignore();
  }

 private:
  EasyToolbarOrderSettingsView* editor_;
  EasyToolbarDropTarget target_;
};

}  // namespace

// The label and the area belong to the widget tree; the Row itself has no parent and is deleted by
// the destroyed handler in the constructor.
struct EasyToolbarOrderSettingsView::Row {
  EasyToolbarSettingsBucket bucket;
  QLabel* counter;
  RowArea* area;
};

EasyToolbarOrderSettingsView::EasyToolbarOrderSettingsView(AppSettings& settings, long long maximumVisibleCommandCount,
                                                           QWidget* parent)
    : QWidget(parent), model_(settings, maximumVisibleCommandCount), settings_(settings) {
  setObjectName("settings-toolbar-command-order");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 4, 0, 4);
  column->setSpacing(10);
  // This order is also the order of the rows on screen, from top to bottom.
  for (auto bucket : {EasyToolbarSettingsBucket::visible, EasyToolbarSettingsBucket::overflow}) {
    auto* holder = new QWidget(this);
    auto* rowColumn = new QVBoxLayout(holder);
    rowColumn->setContentsMargins(0, 0, 0, 0);
    rowColumn->setSpacing(5);
    auto* header = new QHBoxLayout();
    header->setSpacing(6);
    auto* title =
        new QLabel(bucket == EasyToolbarSettingsBucket::visible ? "Always Visible" : "Collapsible Menu", holder);
    title->setFont(textStyleFont(VelmoraTextStyle::caption, QFont::DemiBold, font()));
    auto* counter = new QLabel(holder);
    counter->setObjectName(QStringLiteral("settings-toolbar-counter-") + QString::fromUtf8(toString(bucket).data()));
    counter->setFont(textStyleFont(VelmoraTextStyle::caption2, font()));
    counter->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(title);
    header->addWidget(counter);
    header->addStretch(1);
    rowColumn->addLayout(header);
    auto* area = new RowArea(this, bucket, holder);
    rowColumn->addWidget(area);
    column->addWidget(holder);
    rows_.push_back(new Row{bucket, counter, area});
  }
  auto rebuildFor = [this](const QString& key) {
    if (key == "easyToolbarCommandOrder" || key == "easyToolbarVisibleCommandOrder" ||
        key == "easyToolbarOverflowCommandOrder")
      scheduleRebuild();
  };
  connect(&settings_, &AppSettings::changed, this, rebuildFor);
  // An order that was not stored: the rows show the stored one again.
  connect(&settings_, &AppSettings::storeFailed, this,
          [rebuildFor](const QString& key, const QString&) { rebuildFor(key); });
  // The handler takes a copy of the pointers, because the view's own members are already gone when
  // QObject emits destroyed. It must be connected after the loop has filled rows_, or the copy
  // would be empty.
  connect(this, &QObject::destroyed, [rows = rows_] {
    for (Row* row : rows) delete row;
  });
  rebuild();
}

std::vector<EasyToolbarOrderChip*> EasyToolbarOrderSettingsView::chips(EasyToolbarSettingsBucket bucket) const {
  for (Row* row : rows_)
    if (row->bucket == bucket) return row->area->chips;
  return {};
}

QWidget* EasyToolbarOrderSettingsView::rowArea(EasyToolbarSettingsBucket bucket) const {
  for (Row* row : rows_)
    if (row->bucket == bucket) return row->area;
  return nullptr;
}

void EasyToolbarOrderSettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for example when a window is restored.
  // With the flag, the model logs and repairs once per view.
  if (event->spontaneous() || appeared_) return;
  appeared_ = true;
  model_.appear();
}

void EasyToolbarOrderSettingsView::dragEntered(const EasyToolbarDropTarget& target) {
  targetedDrop_ = target;
  repaintTargets();
}

void EasyToolbarOrderSettingsView::dragLeft(const EasyToolbarDropTarget& target) {
  // Leaving one zone after entering the next keeps the new highlight.
  if (targetedDrop_ != target) return;
  targetedDrop_.reset();
  repaintTargets();
}

void EasyToolbarOrderSettingsView::repaintTargets() {
  for (Row* row : rows_) {
    row->area->update();
    for (auto* chip : row->area->chips) chip->update();
  }
}

bool EasyToolbarOrderSettingsView::dropped(const EasyToolbarDropTarget& target, QDropEvent* event) {
  // Qt sends no leave event after a drop, so the highlight has to be cleared here, whatever the
  // model answers.
  targetedDrop_.reset();
  repaintTargets();
  const QMimeData* data = event->mimeData();
  if (!data || !data->hasText()) {
    model_.ignoreDropWithoutItems(target);
    return false;
  }
  return model_.moveCommand(data->text().toStdString(), target.bucket, target.command);
}

void EasyToolbarOrderSettingsView::dragFinished() {
  // Must be cleared before scheduleRebuild is called, which would otherwise only mark the rebuild
  // as pending again.
  dragging_ = false;
  if (rebuildPending_) {
    rebuildPending_ = false;
    scheduleRebuild();
  }
}

void EasyToolbarOrderSettingsView::scheduleRebuild() {
  // A chip being dragged must outlive its drag; the rows wait for its end.
  if (dragging_) {
    rebuildPending_ = true;
    return;
  }
  // One drop stores several keys in a row. Queuing puts the rebuild after the whole commit and
  // outside the handler that caused it. Each key may queue its own rebuild; a repeated one reads
  // the same strings and gives the same rows.
  QPointer<EasyToolbarOrderSettingsView> self(this);
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (self) self->rebuild();
      },
      Qt::QueuedConnection);
}

void EasyToolbarOrderSettingsView::rebuild() {
  const EasyToolbarCommandLayout layout = model_.layout();
  for (Row* row : rows_) {
    // deleteLater keeps a chip alive until control is back in the event loop, in case one of its
    // handlers is still running. Clearing the list at once takes it out of the geometry.
    for (auto* chip : row->area->chips) chip->deleteLater();
    row->area->chips.clear();
    const auto& commands =
        row->bucket == EasyToolbarSettingsBucket::visible ? layout.visibleCommands : layout.overflowCommands;
    for (EasyToolbarCommand command : commands)
      row->area->chips.push_back(new EasyToolbarOrderChip(this, {row->bucket, command}, row->area));
    // The visible row shows its count against the limit, such as 3/5; the overflow row has no
    // limit and shows the count alone.
    if (row->bucket == EasyToolbarSettingsBucket::visible)
      row->counter->setText(QStringLiteral("%1/%2").arg(commands.size()).arg(layout.maximumVisibleCommandCount));
    else row->counter->setText(QString::number(commands.size()));
    row->area->updateGeometry();
    // Called directly, because a row whose size stays the same gets no resize event and its new
    // chips would stay unplaced.
    row->area->place();
  }
}

}  // namespace velmora
