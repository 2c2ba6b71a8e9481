#include "Views/Style/VelmoraAccessibility.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QHash>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QVariant>
#include <QWidget>
#include <QWindow>

namespace velmora {

namespace {

constexpr const char* hiddenProperty = "velmoraAccessibilityHidden";

class HiddenElement final : public QAccessibleWidget {
 public:
  explicit HiddenElement(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.invisible = true;
    return s;
  }
  QString text(QAccessible::Text) const override { return {}; }
};

QAccessibleInterface* hiddenFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget && VelmoraAccessibility::isHidden(widget)) return new HiddenElement(widget);
  return nullptr;
}

// Qt leaves popup windows (menus, the tray's popover) out of the
// application's children, so a screen reader walking the tree never meets
// them: here a popup is a child while it shows.
class ApplicationElement final : public QAccessibleApplication {
 public:
  int childCount() const override { return int(windows().size()); }
  QAccessibleInterface* child(int index) const override {
    const QObjectList list = windows();
    return index >= 0 && index < list.size() ? QAccessible::queryAccessibleInterface(list.at(index)) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child ? int(windows().indexOf(child->object())) : -1;
  }

 private:
  static QObjectList windows() {
    QObjectList list;
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      if (w->type() == Qt::Desktop || (w->type() == Qt::Popup && !w->isVisible())) continue;
      if (QAccessibleInterface* root = w->accessibleRoot(); root && root->object()) list.append(root->object());
    }
    return list;
  }
};

QAccessibleInterface* applicationFactory(const QString&, QObject* object) {
  return object && object == QCoreApplication::instance() ? new ApplicationElement : nullptr;
}

// A plain widget that is a window (Diagnostics, the panels) is read as a
// window; the toolkit reads it as a filler like any plain widget inside one.
class PlainWidgetElement final : public QAccessibleWidget {
 public:
  explicit PlainWidgetElement(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Client) {}
  QAccessible::Role role() const override { return widget()->isWindow() ? QAccessible::Window : QAccessible::Client; }
};

QAccessibleInterface* plainWidgetFactory(const QString& className, QObject* object) {
  auto* widget = className == QLatin1String("QWidget") ? qobject_cast<QWidget*>(object) : nullptr;
  return widget ? new PlainWidgetElement(widget) : nullptr;
}

// A plain frame is a line between parts or a card around one; the toolkit
// makes either a "frame", which screen readers take for a window.
QAccessibleInterface* frameFactory(const QString& className, QObject* object) {
  if (className != QLatin1String("QFrame")) return nullptr;
  auto* frame = qobject_cast<QFrame*>(object);
  if (!frame) return nullptr;
  const bool line = frame->frameShape() == QFrame::HLine || frame->frameShape() == QFrame::VLine;
  return new QAccessibleWidget(frame, line ? QAccessible::Separator : QAccessible::Grouping);
}

// The toolkit places a plain text view's characters by their paragraph
// alone, each paragraph's first line at the same height; a reader's review
// of a log needs them where the view draws them, as its caret has them.
QRect plainTextCharacterRect(const QPlainTextEdit* edit, int offset) {
  QTextDocument* document = edit->document();
  if (offset < 0 || offset >= document->characterCount() - 1) return {};
  const QTextBlock block = document->findBlock(offset);
  const QTextLayout* layout = block.isValid() ? block.layout() : nullptr;
  if (!layout) return {};
  const int inBlock = offset - block.position();
  const QTextLine line = layout->lineForTextPosition(inBlock);
  if (!line.isValid()) return {};  // not laid out: far out of view
  QTextCursor cursor(document);
  cursor.setPosition(offset);
  const QRect caret = edit->cursorRect(cursor);
  const int width = qMax(1, qRound(line.cursorToX(inBlock + 1) - line.cursorToX(inBlock)));
  return QRect(edit->viewport()->mapToGlobal(caret.topLeft()), QSize(width, caret.height()));
}

int plainTextOffsetAt(const QPlainTextEdit* edit, const QPoint& global) {
  const QPoint local = edit->viewport()->mapFromGlobal(global);
  if (!edit->viewport()->rect().contains(local)) return -1;
  // The nearest caret place lies before or after the character there.
  const int nearest = edit->cursorForPosition(local).position();
  for (int offset : {nearest, nearest - 1})
    if (plainTextCharacterRect(edit, offset).contains(global)) return offset;
  return -1;
}

QRect devicePixelRect(const QRect& r, qreal ratio) {
  if (!r.isValid()) return r;
  const QPoint topLeft(qRound(r.left() * ratio), qRound(r.top() * ratio));
  const QPoint end(qRound((r.left() + r.width()) * ratio), qRound((r.top() + r.height()) * ratio));
  return QRect(topLeft, QSize(end.x() - topLeft.x(), end.y() - topLeft.y()));
}

QPoint devicePixelPointInPoints(const QPoint& p, qreal ratio) {
  return QPoint(qRound(p.x() / ratio), qRound(p.y() / ratio));
}

// Item views make their cells' elements themselves, with no object a
// factory could be asked about, and delete them on a change of their model:
// a cell's element here holds the toolkit's by its id and is invalid once
// that is gone; stale ones are swept as new ones are made, so that their
// number stays within twice the live ones.
class DevicePixelCellElement final : public QAccessibleInterface {
 public:
  DevicePixelCellElement(QAccessible::Id inner, qreal ratio) : innerId_(inner), ratio_(ratio) {}
  ~DevicePixelCellElement() override;
  QAccessibleInterface* inner() const { return QAccessible::accessibleInterface(innerId_); }
  bool isValid() const override { return inner() && inner()->isValid(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return inner() ? inner()->window() : nullptr; }
  QList<std::pair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation match) const override {
    return inner() ? inner()->relations(match) : QList<std::pair<QAccessibleInterface*, QAccessible::Relation>>();
  }
  QAccessibleInterface* focusChild() const override { return inner() ? inner()->focusChild() : nullptr; }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QPoint p = devicePixelPointInPoints(QPoint(x, y), ratio_);
    return inner() ? inner()->childAt(p.x(), p.y()) : nullptr;
  }
  QAccessibleInterface* parent() const override { return inner() ? inner()->parent() : nullptr; }
  QAccessibleInterface* child(int index) const override { return inner() ? inner()->child(index) : nullptr; }
  int childCount() const override { return inner() ? inner()->childCount() : 0; }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return inner() ? inner()->indexOfChild(child) : -1;
  }
  QString text(QAccessible::Text t) const override { return inner() ? inner()->text(t) : QString(); }
  void setText(QAccessible::Text t, const QString& text) override {
    if (auto* i = inner()) i->setText(t, text);
  }
  QRect rect() const override { return inner() ? devicePixelRect(inner()->rect(), ratio_) : QRect(); }
  QAccessible::Role role() const override { return inner() ? inner()->role() : QAccessible::NoRole; }
  QAccessible::State state() const override {
    if (auto* i = inner()) return i->state();
    QAccessible::State gone;
    gone.invalid = true;
    return gone;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    // Text would keep its characters' places in points.
    return inner() && type != QAccessible::TextInterface ? inner()->interface_cast(type) : nullptr;
  }

 private:
  QAccessible::Id innerId_;
  qreal ratio_;
};

struct DevicePixelCells {
  QHash<QAccessible::Id, QAccessible::Id> byInner;  // the toolkit's cell -> ours
  QHash<const QAccessibleInterface*, QAccessible::Id> innerOf;
  qsizetype nextSweep = 64;
};

DevicePixelCells& devicePixelCells() {
  static DevicePixelCells cells;
  return cells;
}

DevicePixelCellElement::~DevicePixelCellElement() {
  if (QCoreApplication::closingDown()) return;
  devicePixelCells().byInner.remove(innerId_);
  devicePixelCells().innerOf.remove(this);
}

QAccessibleInterface* devicePixelCell(QAccessibleInterface* cell, qreal ratio) {
  if (!cell || cell->object()) return cell;
  DevicePixelCells& cells = devicePixelCells();
  if (cells.innerOf.contains(cell)) return cell;  // ours already
  const QAccessible::Id inner = QAccessible::uniqueId(cell);
  if (const QAccessible::Id ours = cells.byInner.value(inner))
    if (QAccessibleInterface* found = QAccessible::accessibleInterface(ours)) return found;
  if (cells.byInner.size() >= cells.nextSweep) {
    QList<QAccessible::Id> stale;
    for (auto it = cells.byInner.cbegin(); it != cells.byInner.cend(); ++it)
      if (!QAccessible::accessibleInterface(it.key())) stale.append(it.value());
    for (QAccessible::Id id : stale) QAccessible::deleteAccessibleInterface(id);
    cells.nextSweep = qMax<qsizetype>(64, 2 * cells.byInner.size());
  }
  auto* ours = new DevicePixelCellElement(inner, ratio);
  const QAccessible::Id id = QAccessible::registerAccessibleInterface(ours);
  cells.byInner.insert(inner, id);
  cells.innerOf.insert(ours, inner);
  return ours;
}

// The toolkit's AT-SPI bridge gives screen readers a control's place in
// device-independent points; scaled, the window system has it in device
// pixels, where a reader's pointer and its highlight must go. Each widget's
// and menu item's element is the toolkit's own, its places (and its text's
// characters') turned into device pixels (one factor for the whole desktop,
// as a scale factor gives every screen). Unscaled, only plain text views
// are wrapped, for their characters.
class DevicePixelElement final : public QAccessibleInterface, public QAccessibleTextInterface {
 public:
  DevicePixelElement(QAccessibleInterface* inner, qreal ratio) : inner_(inner), ratio_(ratio) {}
  // The toolkit's element goes with this one; it is never handed out once
  // wrapped. At exit the cache deletes both itself, in its own order.
  ~DevicePixelElement() override {
    if (QCoreApplication::closingDown()) return;
    if (const QAccessible::Id id = QAccessible::uniqueId(inner_)) QAccessible::deleteAccessibleInterface(id);
  }
  bool isValid() const override { return inner_->isValid(); }
  QObject* object() const override { return inner_->object(); }
  QWindow* window() const override { return inner_->window(); }
  QList<std::pair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation match) const override {
    return inner_->relations(match);
  }
  QAccessibleInterface* focusChild() const override { return cellOf(inner_->focusChild()); }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QPoint p = toPoints(QPoint(x, y));
    return cellOf(inner_->childAt(p.x(), p.y()));
  }
  QAccessibleInterface* parent() const override { return inner_->parent(); }
  QAccessibleInterface* child(int index) const override { return cellOf(inner_->child(index)); }
  int childCount() const override { return inner_->childCount(); }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (const QAccessible::Id cell = devicePixelCells().innerOf.value(child))
      return inner_->indexOfChild(QAccessible::accessibleInterface(cell));
    return inner_->indexOfChild(child);
  }
  QString text(QAccessible::Text t) const override { return inner_->text(t); }
  void setText(QAccessible::Text t, const QString& text) override { inner_->setText(t, text); }
  QRect rect() const override { return toDevicePixels(inner_->rect()); }
  QAccessible::Role role() const override { return inner_->role(); }
  QAccessible::State state() const override { return inner_->state(); }
  QColor foregroundColor() const override { return inner_->foregroundColor(); }
  QColor backgroundColor() const override { return inner_->backgroundColor(); }
  void* interface_cast(QAccessible::InterfaceType type) override {
    void* found = inner_->interface_cast(type);
    // Text has places of its own, its characters'.
    if (found && type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return found;
  }

  // The text interface, only handed out when the toolkit's element has one.
  void selection(int index, int* start, int* end) const override {
    if (auto* t = innerText()) t->selection(index, start, end);
  }
  int selectionCount() const override { return innerText() ? innerText()->selectionCount() : 0; }
  void addSelection(int start, int end) override {
    if (auto* t = innerText()) t->addSelection(start, end);
  }
  void removeSelection(int index) override {
    if (auto* t = innerText()) t->removeSelection(index);
  }
  void setSelection(int index, int start, int end) override {
    if (auto* t = innerText()) t->setSelection(index, start, end);
  }
  int cursorPosition() const override { return innerText() ? innerText()->cursorPosition() : 0; }
  void setCursorPosition(int position) override {
    if (auto* t = innerText()) t->setCursorPosition(position);
  }
  QString text(int start, int end) const override { return innerText() ? innerText()->text(start, end) : QString(); }
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
    return innerText() ? innerText()->textBeforeOffset(offset, type, start, end) : QString();
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
    return innerText() ? innerText()->textAfterOffset(offset, type, start, end) : QString();
  }
  QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
    return innerText() ? innerText()->textAtOffset(offset, type, start, end) : QString();
  }
  int characterCount() const override { return innerText() ? innerText()->characterCount() : 0; }
  QRect characterRect(int offset) const override {
    if (auto* edit = qobject_cast<const QPlainTextEdit*>(inner_->object()))
      return toDevicePixels(plainTextCharacterRect(edit, offset));
    return innerText() ? toDevicePixels(innerText()->characterRect(offset)) : QRect();
  }
  int offsetAtPoint(const QPoint& point) const override {
    if (auto* edit = qobject_cast<const QPlainTextEdit*>(inner_->object()))
      return plainTextOffsetAt(edit, toPoints(point));
    return innerText() ? innerText()->offsetAtPoint(toPoints(point)) : -1;
  }
  void scrollToSubstring(int start, int end) override {
    if (auto* t = innerText()) t->scrollToSubstring(start, end);
  }
  QString attributes(int offset, int* start, int* end) const override {
    return innerText() ? innerText()->attributes(offset, start, end) : QString();
  }

 private:
  QAccessibleTextInterface* innerText() const { return inner_->textInterface(); }
  QRect toDevicePixels(const QRect& r) const { return devicePixelRect(r, ratio_); }
  QPoint toPoints(const QPoint& p) const { return devicePixelPointInPoints(p, ratio_); }
  // A plain text view is wrapped unscaled too; its children stay the toolkit's.
  QAccessibleInterface* cellOf(QAccessibleInterface* child) const {
    return ratio_ == 1 ? child : devicePixelCell(child, ratio_);
  }

  QAccessibleInterface* inner_;
  qreal ratio_;
};

qreal devicePixelElementRatio = 1;
bool devicePixelFactoryInstalled = false;
thread_local bool devicePixelElementAsking = false;

// The toolkit makes a menu item's element only when its menu is asked for
// that child: it is made so here, with this factory out of the way.
QAccessibleInterface* innerMenuItemElement(QAction* action) {
  QWidget* owner = nullptr;
  for (QObject* o : action->associatedObjects()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || !(qobject_cast<QMenu*>(w) || qobject_cast<QMenuBar*>(w))) continue;
    if (!owner || (w->isVisible() && !owner->isVisible())) owner = w;
  }
  if (!owner) return nullptr;
  const qsizetype index = owner->actions().indexOf(action);
  QAccessibleInterface* menu = index < 0 ? nullptr : QAccessible::queryAccessibleInterface(owner);
  if (!menu) return nullptr;
  devicePixelElementAsking = true;
  QAccessibleInterface* item = menu->child(int(index));
  devicePixelElementAsking = false;
  return item && item->object() == action ? item : nullptr;
}

QAccessibleInterface* devicePixelFactory(const QString&, QObject* object) {
  if (devicePixelElementAsking || !object) return nullptr;
  if (devicePixelElementRatio == 1 && !qobject_cast<QPlainTextEdit*>(object)) return nullptr;
  QAccessibleInterface* inner = nullptr;
  if (qobject_cast<QWidget*>(object)) {
    // The element the toolkit and the other factories would make, which the
    // cache keeps until this one replaces it there.
    devicePixelElementAsking = true;
    inner = QAccessible::queryAccessibleInterface(object);
    devicePixelElementAsking = false;
  } else if (auto* action = qobject_cast<QAction*>(object)) {
    inner = innerMenuItemElement(action);
  }
  return inner ? new DevicePixelElement(inner, devicePixelElementRatio) : nullptr;
}

}  // namespace

void VelmoraAccessibility::installFactory(QAccessible::InterfaceFactory factory) {
  QAccessible::installFactory(factory);
  // The last factory installed is asked first: the device-pixel one stays last.
  if (devicePixelFactoryInstalled) {
    QAccessible::removeFactory(devicePixelFactory);
    QAccessible::installFactory(devicePixelFactory);
  }
}

void VelmoraAccessibility::installApplicationElements() {
  static const bool installed = [] {
    installFactory(applicationFactory);
    installFactory(frameFactory);
    installFactory(plainWidgetFactory);
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1;
    if (ratio > 0 && !qFuzzyCompare(ratio, 1.0)) devicePixelElementRatio = ratio;
    devicePixelFactoryInstalled = true;
    QAccessible::installFactory(devicePixelFactory);
    return true;
  }();
  (void)installed;
}

void VelmoraAccessibility::set(QWidget* widget, const QString& identifier, const QString& label, const QString& hint,
                               const QString& help) {
  if (!widget) return;
  if (!identifier.isEmpty()) widget->setObjectName(identifier);
  if (!label.isEmpty()) widget->setAccessibleName(label);
  if (!hint.isEmpty()) widget->setAccessibleDescription(hint);
  if (!help.isEmpty()) widget->setToolTip(help);
}

void VelmoraAccessibility::hide(QWidget* widget) {
  static const bool installed = [] {
    installFactory(hiddenFactory);
    return true;
  }();
  (void)installed;
  if (widget) widget->setProperty(hiddenProperty, true);
}

bool VelmoraAccessibility::isHidden(const QObject* object) {
  return object && object->property(hiddenProperty).toBool();
}

}  // namespace velmora
