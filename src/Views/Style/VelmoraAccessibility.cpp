#include "Views/Style/VelmoraAccessibility.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFrame>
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

// The toolkit's AT-SPI bridge gives screen readers a control's place in
// device-independent points; scaled, the window system has it in device
// pixels, where a reader's pointer and its highlight must go. Each widget's
// element is the toolkit's own, its places turned into device pixels (one
// factor for the whole desktop, as a scale factor gives every screen).
class DevicePixelElement final : public QAccessibleInterface {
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
  QAccessibleInterface* focusChild() const override { return inner_->focusChild(); }
  QAccessibleInterface* childAt(int x, int y) const override {
    return inner_->childAt(qRound(x / ratio_), qRound(y / ratio_));
  }
  QAccessibleInterface* parent() const override { return inner_->parent(); }
  QAccessibleInterface* child(int index) const override { return inner_->child(index); }
  int childCount() const override { return inner_->childCount(); }
  int indexOfChild(const QAccessibleInterface* child) const override { return inner_->indexOfChild(child); }
  QString text(QAccessible::Text t) const override { return inner_->text(t); }
  void setText(QAccessible::Text t, const QString& text) override { inner_->setText(t, text); }
  QRect rect() const override {
    const QRect r = inner_->rect();
    if (!r.isValid()) return r;
    const QPoint topLeft(qRound(r.left() * ratio_), qRound(r.top() * ratio_));
    const QPoint end(qRound((r.left() + r.width()) * ratio_), qRound((r.top() + r.height()) * ratio_));
    return QRect(topLeft, QSize(end.x() - topLeft.x(), end.y() - topLeft.y()));
  }
  QAccessible::Role role() const override { return inner_->role(); }
  QAccessible::State state() const override { return inner_->state(); }
  QColor foregroundColor() const override { return inner_->foregroundColor(); }
  QColor backgroundColor() const override { return inner_->backgroundColor(); }
  void* interface_cast(QAccessible::InterfaceType type) override { return inner_->interface_cast(type); }

 private:
  QAccessibleInterface* inner_;
  qreal ratio_;
};

qreal devicePixelElementRatio = 1;

QAccessibleInterface* devicePixelFactory(const QString&, QObject* object) {
  static thread_local bool asking = false;
  if (asking || !qobject_cast<QWidget*>(object)) return nullptr;
  // The element the toolkit and the other factories would make, which the
  // cache keeps until this one replaces it there.
  asking = true;
  QAccessibleInterface* inner = QAccessible::queryAccessibleInterface(object);
  asking = false;
  return inner ? new DevicePixelElement(inner, devicePixelElementRatio) : nullptr;
}

}  // namespace

void VelmoraAccessibility::installFactory(QAccessible::InterfaceFactory factory) {
  QAccessible::installFactory(factory);
  // The last factory installed is asked first: the device-pixel one stays last.
  if (devicePixelElementRatio != 1) {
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
    if (ratio > 0 && !qFuzzyCompare(ratio, 1.0)) {
      devicePixelElementRatio = ratio;
      QAccessible::installFactory(devicePixelFactory);
    }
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
