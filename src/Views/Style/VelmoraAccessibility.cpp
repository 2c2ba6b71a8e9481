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

}  // namespace

void VelmoraAccessibility::installApplicationElements() {
  static const bool installed = [] {
    QAccessible::installFactory(applicationFactory);
    QAccessible::installFactory(frameFactory);
    QAccessible::installFactory(plainWidgetFactory);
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
    QAccessible::installFactory(hiddenFactory);
    return true;
  }();
  (void)installed;
  if (widget) widget->setProperty(hiddenProperty, true);
}

bool VelmoraAccessibility::isHidden(const QObject* object) {
  return object && object->property(hiddenProperty).toBool();
}

}  // namespace velmora
