#pragma once

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace velmora {

// A page that says which page it is; its full content comes later.
inline QLabel* addPlaceholderTitle(QWidget* page, const QString& title) {
  auto* layout = new QVBoxLayout(page);
  auto* label = new QLabel(title, page);
  label->setObjectName("placeholder-title");
  label->setAlignment(Qt::AlignCenter);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 1.6);
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  layout->addWidget(label);
  return label;
}

}  // namespace velmora
