#pragma once

class QPushButton;

namespace velmora {

// The bordered-prominent look of a push button: the accent colour as its
// face, the accent's text colour on it, as wide as its place allows.
void makeProminent(QPushButton* button);

}  // namespace velmora
