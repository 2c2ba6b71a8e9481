#include "Views/Diagnostics/DiagnosticsView.h"

#include <QHBoxLayout>
#include <QPushButton>

#include "Views/PlaceholderPage.h"

namespace velmora {

DiagnosticsView::DiagnosticsView(AppState& appState, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), appState_(appState), onClose_(std::move(onClose)) {
  addPlaceholderTitle(this, "Diagnostics");
  auto* row = new QHBoxLayout();
  row->addStretch();
  auto* close = new QPushButton("Close", this);
  close->setObjectName("diagnostics-close");
  connect(close, &QPushButton::clicked, this, [this] {
    if (onClose_) onClose_();
  });
  row->addWidget(close);
  static_cast<QVBoxLayout*>(layout())->addLayout(row);
}

}  // namespace velmora
