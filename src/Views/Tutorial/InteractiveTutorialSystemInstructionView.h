/*
 * Declares a widget that fills a panel from one tutorial step, an optional failure message and two
 * callbacks, with separate builders for a paged sequence and for a standard step. The paging state
 * is kept outside and reached by reference, while the buttons are exposed through accessors.
 */
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Onboarding/InteractiveTutorialModel.h"

class QVBoxLayout;

namespace velmora {

class InteractiveTutorialLargeMediaPreviewController;
class InteractiveTutorialSelectorSequenceState;

// The instruction panel's content: the paged guide for the selector step,
// the step's own title, chip, body, media and numbered bullets otherwise.
// Dark, exactly the panel's size, content at the top.
class InteractiveTutorialSystemInstructionView : public QWidget {
  Q_OBJECT

 public:
  InteractiveTutorialSystemInstructionView(InteractiveTutorialStep step, QSizeF panelSize,
                                           std::optional<std::string> failureMessage,
                                           InteractiveTutorialSelectorSequenceState& sequenceState,
                                           std::function<void()> retry, std::function<void()> skip = {},
                                           QWidget* parent = nullptr);
  // Defined out of line because largePreview_ points to a type only forward declared here, and
  // unique_ptr needs the complete type to delete it.
  ~InteractiveTutorialSystemInstructionView() override;

  bool showsSequence() const { return sequence_; }
  QPushButton* backButton() const { return back_; }
  QPushButton* continueButton() const { return continue_; }
  QPushButton* retryButton() const { return retry_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void buildStandard();
  void buildSequence();
  void rebuildActiveItem();
  void addFailureBlock(QVBoxLayout* column);
  void addSkip(QVBoxLayout* column);
  QWidget* introCard(int index);
  QWidget* requiredCard();
  QWidget* instructionCard(int index);
  QWidget* fallbackCard();
  QWidget* selectorMediaView(int index);
  void page(int delta);

  InteractiveTutorialStep step_;
  std::optional<std::string> failure_;
  // Not owned: the referenced object must outlive this view.
  InteractiveTutorialSelectorSequenceState& state_;
  std::function<void()> retryAction_;
  std::function<void()> skipAction_;
  bool sequence_ = false;
  bool appeared_ = false;
  std::unique_ptr<InteractiveTutorialLargeMediaPreviewController> largePreview_;
  QVBoxLayout* activeSlot_ = nullptr;
  QWidget* header_ = nullptr;
  QWidget* footer_ = nullptr;
  // Weak pointers, so a button that has been deleted reads as null; callers of the accessors must
  // allow for that.
  QPointer<QPushButton> back_, continue_, retry_, skip_;
};

}  // namespace velmora
