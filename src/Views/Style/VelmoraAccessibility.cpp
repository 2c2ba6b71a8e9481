#include "Views/Style/VelmoraAccessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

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

}  // namespace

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
