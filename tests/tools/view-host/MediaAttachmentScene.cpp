// media-attachment DIR KIND NAME EXT [ASPECT]: a tutorial media attachment
// titled NAME, with a "Show large preview" button that opens the image
// large preview for it.
#include <QPushButton>
#include <QVBoxLayout>

#include "Onboarding/InteractiveTutorialMedia.h"
#include "ViewHost.h"
#include "Views/Tutorial/InteractiveTutorialLargeMediaPreviewController.h"
#include "Views/Tutorial/InteractiveTutorialMediaAttachmentView.h"

namespace velmora::viewhost {

namespace {

QWidget* build(const Args& args) {
  if (args.size() < 4 || args.size() > 5) return nullptr;
  const auto kind = interactiveTutorialMediaKindFromRawValue(args[1]);
  std::optional<double> aspect;
  if (!kind || (args.size() == 5 && !(aspect = number(args[4])))) return nullptr;
  InteractiveTutorialMedia media{*kind, args[2], args[3], args[2] + " media", std::nullopt, 240, aspect};
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new InteractiveTutorialMediaAttachmentView(media, page), 1);
  auto* controller = new InteractiveTutorialLargeMediaPreviewController;
  controller->setParent(page);
  auto* open = new QPushButton("Show large preview", page);
  QObject::connect(open, &QPushButton::clicked, page,
                   [controller, media] { controller->show(media, media.resourceName, "view-host"); });
  layout->addWidget(open);
  return page;
}

const bool registered = registerScene({"media-attachment", "DIR KIND NAME EXT [ASPECT]", &build});

}  // namespace

}  // namespace velmora::viewhost
