#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QPushButton;

namespace velmora {

// A titled row of mutually exclusive segments, one per allowed value. A
// stored value outside the segments marks none; picking a segment always
// reports one of the values. Each segment's identifier is the picker's
// followed by "-" and its value; its accessible name is its label.
class VelmoraSegmentedPicker : public QWidget {
  Q_OBJECT

 public:
  VelmoraSegmentedPicker(const QString& title, const QString& identifier,
                         std::vector<std::pair<std::string, QString>> segments,
                         std::function<void(const std::string&)> onPick, QWidget* parent = nullptr);

  void setValue(const std::string& value);
  // The value of the marked segment, empty when none is marked.
  std::string value() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void markSelection();

  std::function<void(const std::string&)> onPick_;
  std::vector<std::pair<std::string, QPushButton*>> buttons_;
};

}  // namespace velmora
