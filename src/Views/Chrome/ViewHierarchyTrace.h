#pragma once

#include <string>

class QWidget;

namespace velmora {

// Writes a widget tree, to the given depth, to the developer trace
// (QVMFileDiagnostics): each widget's class, frame, hidden state and opacity.
struct ViewHierarchyTrace {
  static void dump(const QWidget* view, const std::string& label, int maxDepth);
};

}  // namespace velmora
