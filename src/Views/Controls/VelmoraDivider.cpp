/*
 * Makes a plain line in the shape the caller passes; the given parent owns it.
 */
#include "Views/Controls/VelmoraDivider.h"

namespace velmora {

QFrame* divider(QWidget* parent, QFrame::Shape shape) {
  auto* line = new QFrame(parent);
  line->setFrameShape(shape);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  return line;
}

}  // namespace velmora
