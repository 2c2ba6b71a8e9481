#pragma once

#include <QFrame>

namespace velmora {

// A one-pixel separator line, horizontal or vertical, in the palette's
// quiet Mid colour so that it follows the light and dark appearances.
QFrame* divider(QWidget* parent, QFrame::Shape shape);

}  // namespace velmora
