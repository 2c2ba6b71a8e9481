#pragma once

#include <QWidget>
#include <string>

namespace velmora {

// One row of a slide's details: a symbol, a title and its explanation.
class VelmoraSetupTutorialInfoRow : public QWidget {
 public:
  VelmoraSetupTutorialInfoRow(const std::string& icon, const std::string& title, const std::string& text,
                              QWidget* parent = nullptr);
};

}  // namespace velmora
