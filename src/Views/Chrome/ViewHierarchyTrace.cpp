/*
 * Logs a widget tree as one multi-line message. When diagnostics are enabled, dump() starts with a
 * header, lets walkHierarchy append a line per visited widget, parents before children, and joins
 * the result with newlines.
 */
#include "Views/Chrome/ViewHierarchyTrace.h"

#include <QGraphicsOpacityEffect>
#include <QWidget>
#include <cmath>
#include <vector>

#include "Utilities/LogFormat.h"
#include "Utilities/QVMFileDiagnostics.h"

namespace velmora {

namespace {

std::string hierarchyClassName(const QWidget* w) {
  std::string name = w->metaObject()->className();
  // Keeps what follows the last "::", so "velmora::AccessibilityDisplay" gives
  // "AccessibilityDisplay".
  auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

long long hierarchyTruncated(double v) {
  // Converting NaN or a value outside the range of long long is undefined, so these become 0.
  if (!std::isfinite(v) || std::fabs(v) > 9.2e18) return 0;
  return static_cast<long long>(std::trunc(v));
}

void walkHierarchy(const QWidget* view, int depth, int maxDepth, std::vector<std::string>& lines) {
  QRect frame = view->geometry();
  double alpha = view->isWindow() ? view->windowOpacity() : 1.0;
  // An opacity effect replaces the window opacity here; the two are not multiplied.
  if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect())) alpha = effect->opacity();
  std::string line(static_cast<std::size_t>(2 * depth), ' ');
  line += hierarchyClassName(view) + " frame=(" + std::to_string(hierarchyTruncated(frame.x())) + " " +
          std::to_string(hierarchyTruncated(frame.y())) + " " + std::to_string(hierarchyTruncated(frame.width())) +
          "x" + std::to_string(hierarchyTruncated(frame.height())) +
          ") hidden=" + (view->isHidden() ? "true" : "false") + " alpha=" + shortestDecimalText(alpha);
  lines.push_back(std::move(line));
  // The root enters at depth 1, so a maxDepth of 1 logs the root alone, and it is logged even for
  // 0.
  if (depth >= maxDepth) return;
  for (QObject* child : view->children()) {
    // Children can also be layouts or other plain objects, which the cast skips.
    if (auto* w = qobject_cast<const QWidget*>(child)) walkHierarchy(w, depth + 1, maxDepth, lines);
  }
}

}  // namespace

void ViewHierarchyTrace::dump(const QWidget* view, const std::string& label, int maxDepth) {
  if (!QVMFileDiagnostics::isEnabled()) return;
  if (!view) {
    QVMFileDiagnostics::log("HIERARCHY " + label + ": view=nil");
    return;
  }
  std::vector<std::string> lines{"HIERARCHY " + label + ":"};
  walkHierarchy(view, 1, maxDepth, lines);
  std::string message;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) message.push_back('\n');
    message += lines[i];
  }
  QVMFileDiagnostics::log(message);
}

}  // namespace velmora
