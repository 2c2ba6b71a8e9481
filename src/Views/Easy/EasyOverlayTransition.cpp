/*
 * Fades an overlay in, or fades it out with an optional slide and then deletes it. Both directions
 * animate an opacity effect on the widget in a group that is the widget's child, so the animations
 * can't outlive it.
 */
#include "Views/Easy/EasyOverlayTransition.h"

#include <QGraphicsOpacityEffect>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QWidget>

namespace velmora {

namespace {

// An opacity effect already on the widget is reused. Setting a new one gives it to the widget,
// which deletes an effect of another kind.
QGraphicsOpacityEffect* opacityOf(QWidget* widget) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  if (!effect) {
    effect = new QGraphicsOpacityEffect(widget);
    widget->setGraphicsEffect(effect);
  }
  return effect;
}

// Has no parent of its own; the group that it is added to takes ownership.
QPropertyAnimation* animation(QObject* target, const char* property, QVariant from, QVariant to) {
  auto* a = new QPropertyAnimation(target, property);
  a->setDuration(EasyOverlayTransition::durationMilliseconds);
  a->setEasingCurve(QEasingCurve::OutCubic);
  a->setStartValue(from);
  a->setEndValue(to);
  return a;
}

}  // namespace

void EasyOverlayTransition::enter(QWidget* widget) {
  if (!widget) return;
  QGraphicsOpacityEffect* effect = opacityOf(widget);
  effect->setOpacity(0);
  auto* group = new QParallelAnimationGroup(widget);
  group->addAnimation(animation(effect, "opacity", 0.0, 1.0));
  // The effect only costs while it fades.
  QObject::connect(group, &QAbstractAnimation::finished, widget, [widget] { widget->setGraphicsEffect(nullptr); });
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

void EasyOverlayTransition::leave(QWidget* widget, QPoint to) {
  if (!widget) return;
  // Clicks during the fade go to what lies beneath, not to an overlay on its way out.
  widget->setAttribute(Qt::WA_TransparentForMouseEvents);
  QGraphicsOpacityEffect* effect = opacityOf(widget);
  auto* group = new QParallelAnimationGroup(widget);
  group->addAnimation(animation(effect, "opacity", effect->opacity(), 0.0));
  // `to` is an offset, not a target: from (10, 20) with (0, -8) the widget ends at (10, 12). The
  // default (0, 0) means no move.
  if (!to.isNull()) group->addAnimation(animation(widget, "pos", widget->pos(), widget->pos() + to));
  // The widget is gone soon after the fade, so callers must not keep using a plain pointer to it.
  QObject::connect(group, &QAbstractAnimation::finished, widget, &QObject::deleteLater);
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace velmora
