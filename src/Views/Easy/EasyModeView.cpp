/*
 * Builds the Easy mode page, lays out the phone surface and keeps its widgets in step with the
 * model. A change in the model arrives in refresh(), which repeats the layout when the rotation or
 * phone size changed and then pushes new inputs into the stack and toolbars; a resize goes
 * straight to relayout(). In the other direction, measured sizes return to the model, the
 * surface's frame goes to the HID panel and the host window goes to the toolbars and panels. The
 * page owns the panel controllers, while the model can outlive it, so teardown cuts the links in a
 * fixed order.
 */
#include "Views/Easy/EasyModeView.h"

#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainter>
#include <QResizeEvent>
#include <QWindow>
#include <cmath>

#include "App/AppState.h"
#include "App/Easy/EasyModeLifecycle.h"
#include "App/Easy/EasyToolbarPanelSync.h"
#include "App/Easy/EasyVideoSourceCoordinator.h"
#include "Bluetooth/HIDPorts.h"
#include "Input/EasyPointerInputGeometry.h"
#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/Desktop/QtInputEventFilter.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Controls/PaintCache.h"
#include "Views/Easy/EasyAirPlayPINPanelController.h"
#include "Views/Easy/EasyConnectionTutorialHostWindowReader.h"
#include "Views/Easy/EasyConnectionTutorialPanelController.h"
#include "Views/Easy/EasyFloatingToolbarHostWindowDragSurface.h"
#include "Views/Easy/EasyMirroringPhoneWindowShape.h"
#include "Views/Easy/EasyPanelOrchestration.h"
#include "Views/Easy/EasyPhoneSurfaceSizeReader.h"
#include "Views/Easy/EasyPhoneSurfaceStack.h"
#include "Views/Easy/EasyWindowBinder.h"
#include "Views/Easy/EasyWindowMoveHandle.h"
#include "Views/Easy/EasyWindowSizingController.h"
#include "Views/Setup/VelmoraSetupTutorialWindowController.h"
#include "Views/Tutorial/InteractiveTutorialOverlay.h"

namespace velmora {

namespace {

constexpr double borderWidth = 1;
constexpr double borderOpacity = 0.78;

// The 1-point dark stroke just inside the outline; it takes no clicks.
class PhoneSurfaceBorder : public QWidget {
 public:
  explicit PhoneSurfaceBorder(QWidget* parent) : QWidget(parent) {
    setObjectName("easy-phone-surface-border");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
  }

 protected:
  // Each frame of the picture beneath paints the stroke again, from a copy.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Nothing but the size affects the stroke, so the key beside it is empty.
    cache_.paint(painter, size(), std::tuple<>(), [this](QPainter& p) {
      p.setRenderHint(QPainter::Antialiasing);
      QColor color(Qt::black);
      color.setAlphaF(borderOpacity);
      QPen pen(color, borderWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      // A stroke straddles its path, so insetting by half its width puts the outer edge on the
      // outline: a width of 1 inset by 0.5 covers the band from 0 to 1 inside.
      p.drawPath(EasyMirroringPhoneWindowShape{}.inset(borderWidth / 2).path(QRectF(rect())));
    });
  }

 private:
  PaintCache<std::tuple<>> cache_;
};

// Region of the outline, for the mask that clips painting and hits alike.
QRegion outlineRegion(const QSize& size) {
  // A region holds whole pixels, so the curve is flattened to a polygon with integer points and
  // its edge is stepped, not smoothed. An empty size gives an empty region.
  const QPainterPath path = EasyMirroringPhoneWindowShape{}.path(QRectF(QPointF(0, 0), QSizeF(size)));
  return QRegion(path.toFillPolygon().toPolygon());
}

// lround() takes halves away from zero, so a width of 390.5 becomes 391.
QSize rounded(QSizeF size) { return QSize(int(std::lround(size.width())), int(std::lround(size.height()))); }

// The targets the waiting view reports, which go with it.
bool waitingViewTarget(InteractiveTutorialTarget target) {
  return target == InteractiveTutorialTarget::easySetupMouseControl ||
         target == InteractiveTutorialTarget::easyConnectKeyboard ||
         target == InteractiveTutorialTarget::easyAirPlayCard;
}

}  // namespace

EasyModeView::EasyModeView(AppState& appState, std::function<void(VelmoraLaunchMode)> setSelectedMode, QWidget* parent)
    : EasyModeView(appState, std::move(setSelectedMode), Environment{}, parent) {}

EasyModeView::EasyModeView(AppState& appState, std::function<void(VelmoraLaunchMode)> setSelectedMode,
                           Environment environment, QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      setSelectedMode_(std::move(setSelectedMode)),
      environment_(std::move(environment)) {
  // Filled in here so that the rest of the page can use the tutorial without a null check.
  if (!environment_.tutorial) environment_.tutorial = &InteractiveTutorialCoordinator::shared();
  EasyModeServices services;
  if (environment_.services) {
    services = *environment_.services;
  } else {
    services = EasyModeServices::makeForProcess();
  }
  // A panel given by the environment wins over the services' desktop input. This has to be read
  // before the services are moved into the model below.
  if (!environment_.bluetoothHIDPanel) environment_.bluetoothHIDPanel = services.desktopInput;
  // The mode binding lets the model read and change the launch mode through the page's owner. Its
  // setter captures this page, so the model must not call it once the page is gone.
  model_ = std::make_shared<EasyModeModel>(appState_, std::move(services),
                                           EasyModeModel::ModeBinding{.get = environment_.selectedMode,
                                                                      .set =
                                                                          [this](VelmoraLaunchMode mode) {
                                                                            if (setSelectedMode_)
                                                                              setSelectedMode_(mode);
                                                                          }},
                                           environment_.defaults ? *environment_.defaults : UserDefaults::standard(),
                                           environment_.mainQueue ? *environment_.mainQueue : MainQueue::shared());
  setObjectName("easy-mode-view");
  // The phone presentation is clear: outside the outline the window stays unpainted.
  setAutoFillBackground(false);
  setAttribute(Qt::WA_NoSystemBackground);
  // The model must exist before this call, and the widgets must exist before the connections below
  // can lead into refresh().
  build();
  // One refresh per change pass of the model.
  connect(model_.get(), &EasyModeModel::refreshed, this, &EasyModeView::refresh);
  // A step that waits for the picture is passed once it shows, or when it begins with it showing.
  connect(environment_.tutorial, &InteractiveTutorialCoordinator::stateChanged, this,
          [this] { reportPictureToTutorial(); });
  model_->lifecycle().setOwner(model_);
  model_->lifecycle().observeAutomationInput(NotificationCenter::defaultCenter());
  // Makes Qt send the hover events that event() turns into pointer positions, with no button held.
  setAttribute(Qt::WA_Hover);
  // By now the widgets and connections that a change leads to are in place.
  model_->attachChangeObservers();
}

EasyModeView::~EasyModeView() {
  // The coordinator outlives the page; what it reports must not reach a model being torn down.
  disconnect(environment_.tutorial, nullptr, this, nullptr);
  toolbars_.reset();
  // A pending clean-up keeps the model past this page; it must not reach back.
  model_->detachPage();
  sizing_.reset();
  // This object was built on the PIN and tutorial controllers, so it goes while those members
  // still live.
  panels_.reset();
  // The stack may live in the scene; let the container own it again first.
  if (proxy_) proxy_->setWidget(nullptr);
}

// The order matters. buildPanels() needs the stack for its layer factory, refreshStack() uses the
// handle, refreshBinder() uses the binder and the size reader, and the sizing controller comes
// last because its inputs are read from the finished page.
void EasyModeView::build() {
  container_ = new QWidget(this);
  container_->setObjectName("easy-phone-surface");
  container_->setAttribute(Qt::WA_NoSystemBackground);
  stack_ = new EasyPhoneSurfaceStack(container_);
  border_ = new PhoneSurfaceBorder(container_);
  handle_ = new EasyWindowMoveHandle(container_);
  // A child of the page and not of the container, so the container's mask does not clip it;
  // relayout() gives it a mask of its own.
  tutorialOverlay_ = new InteractiveTutorialOverlay(*environment_.tutorial, false, this);
  buildPanels();
  buildToolbars();
  binder_ = new EasyWindowBinder(container_);
  sizeReader_ = new EasyPhoneSurfaceSizeReader(container_);
  // The callback ends in handleHostWindow(), which uses the toolbars and panels without a null
  // check, so the reader is made after both.
  hostWindowReader_ = new EasyConnectionTutorialHostWindowReader(
      this, [this](QWindow* window, const std::string& reason) { handleHostWindow(window, reason); });
  installPicture();
  installOverlays();
  refreshStack();
  refreshBinder();
  // The page controls its window's size only when the environment asks for it; otherwise sizing_
  // stays null and updateWindowSizing() returns at once.
  if (environment_.sizesWindow) {
    sizing_ = environment_.mainQueue ? std::make_unique<EasyWindowSizingController>(*environment_.mainQueue)
                                     : std::make_unique<EasyWindowSizingController>();
    updateWindowSizing("makeCoordinator");
  }
}

// Gathers the sizes the controller works from, then attaches it to the page's window, or to none
// while the page is hidden. The first call, from build(), leaves out the attach; showEvent() does
// it when the page appears.
void EasyModeView::updateWindowSizing(const std::string& reason) {
  if (!sizing_) return;
  EasyWindowSizingController::Inputs in;
  in.displayedPhoneSize = displayedPhoneScreenSize();
  in.topChromeHeight = 0;
  in.contentSize = QSizeF(size());
  in.phoneSurfaceAvailableSize = phoneSurfaceAvailableSize();
  in.videoFrameSize = model_->videoFrameSizeForSizing();
  in.rotationDegrees = phoneDisplayRotationDegrees();
  in.countsWindowLayoutInsetAsChrome = false;
  sizing_->update(in, reason);
  if (reason != "makeCoordinator") sizing_->attach(isVisible() ? window() : nullptr, reason);
}

// Worked out afresh from the page's size and the displayed phone size, so it is already right
// during a refresh, while lastLayout_ still holds the previous result.
EasyPhoneSurfaceLayout EasyModeView::currentLayout() const {
  return EasyPhoneSurfaceLayout::make(QSizeF(size()), EasyPhoneSurfaceLayout::aspectRatio(displayedPhoneScreenSize()));
}

// Changes only the model; the widgets turn when its refreshed signal comes back to refresh(),
// which notices that the value differs from shownRotation_.
void EasyModeView::setPhoneDisplayRotationDegrees(int degrees) {
  model_->updateState([degrees](EasyModeViewState& state) { state.phoneDisplayRotationDegrees = degrees; });
}

// The widgets follow the model's state; a new rotation or phone size lays
// the surface out again and hands the binder its new inputs.
void EasyModeView::refresh() {
  const int degrees = phoneDisplayRotationDegrees();
  const bool rotationChanged = degrees != shownRotation_;
  const bool sizeChanged = phoneScreenSize() != shownPhoneScreenSize_;
  shownRotation_ = degrees;
  shownPhoneScreenSize_ = phoneScreenSize();
  if (rotationChanged) logRotationChange(degrees);
  if (rotationChanged || sizeChanged) {
    refreshBinder();
    // Ends with updateWindowSizing() itself, which is why only the other branch calls that
    // directly.
    relayout();
  } else {
    // A video frame coming or going changes the window's sizing inputs too.
    updateWindowSizing("updateWidget");
  }
  // Runs on each refresh, since frames, settings and connection states change without any change
  // of geometry.
  refreshStack();
  refreshToolbars();
}

void EasyModeView::logRotationChange(int degrees) const {
  const QSizeF raw = phoneScreenSize(), shown = displayedPhoneScreenSize();
  const EasyPhoneSurfaceLayout layout = currentLayout();
  VelmoraLogger::easyMode().info(
      "[EasyRotation] display rotation changed rotation=%ld rawPhoneWidth=%f rawPhoneHeight=%f "
      "displayedPhoneWidth=%f displayedPhoneHeight=%f layoutWidth=%f layoutHeight=%f",
      degrees, raw.width(), raw.height(), shown.width(), shown.height(), layout.phoneSize.width(),
      layout.phoneSize.height());
  logPhoneSurfaceLayout("rotationChanged", QSizeF(size()), layout);
}

// Collects what the stack shows into one snapshot and applies it in one go. The picture, the
// overlays and the waiting view follow after apply(), so that the view looked up there matches the
// new inputs. The optional services are tested first, and a missing one leaves its inputs at their
// defaults or false.
void EasyModeView::refreshStack() {
  const EasyModeModel& m = *model_;
  const AppSettings& settings = m.settings();
  const EasyModeServices& services = m.services();
  EasyPhoneSurfaceStack::Inputs in;
  in.hasFrame = m.activeFrame().has_value();
  in.lightScheme = prefersLightScheme();
  in.privacyBlurEnabled = m.state().mirrorPrivacyBlurEnabled;
  in.hideLocalCursor = settings.easyHideLocalCursor();
  in.pointerTransportEnabled = settings.easyPointerTransportEnabled();
  in.pointerTransportOverlayEnabled = settings.easyPointerTransportOverlayEnabled();
  in.airPlayIdleOverlayVisible = m.airPlayVideoIdleOverlayVisible();
  in.airPlayIdleFrameAgeSeconds = m.airPlayVideoIdleFrameAgeSeconds();
  if (services.airPlayStream) {
    in.airPlayHealth = services.airPlayStream->state().streamHealth.diagnosticDescription();
    // The age stays unset until a first packet has come. With the queue's clock at 12.5 s and the
    // last packet at 10 s, it is 2.5.
    if (auto at = services.airPlayStream->lastMirrorPacketReceivedAt())
      in.mirrorPacketAgeSeconds = std::chrono::duration<double>(m.mainQueue().now() - *at).count();
  }
  in.broadcastNeedsRecovery = EasyPhoneSurfaceStack::broadcastNeedsRecovery(m.broadcastUISnapshot().kind);
  // The source itself may be unset, so it is tested before it is called; an unset one counts as no
  // warning.
  in.rotationWarningVisible = overlaySources_.rotationWarning && overlaySources_.rotationWarning().has_value();
  in.autoConnectOverlayPresent =
      services.bluetoothHIDPanel && services.bluetoothHIDPanel->bluetoothAutoConnectOverlay().has_value();
  in.activeSource = appState_.activeVideoSource();
  stack_->apply(in);
  configurePicture();
  refreshOverlays();
  if (EasyWaitingView* view = waitingView()) view->setInputs(waitingViewInputs());
  else forgetWaitingViewTargets();
  reportPictureToTutorial();
  handle_->dragSurface()->setDragEnabled(settings.easyFloatingToolbarAllowsDragging());
}

// The binder receives the raw phone size and the rotation as separate values, not the displayed
// size, and bindInputSurface() passes them on in the same form.
void EasyModeView::refreshBinder() {
  binder_->update(phoneScreenSize(), phoneDisplayRotationDegrees(),
                  [this](QWindow* window, QRectF frame, int rotation) { bindInputSurface(window, frame, rotation); });
  sizeReader_->update([this](QSizeF measured) {
    // Read when the report arrives, not when the callback is installed, so the measured surface is
    // paired with the page size of that moment.
    const QSizeF available = QSizeF(size());
    updatePhoneSurfaceSize(measured, available, currentLayout());
  });
}

void EasyModeView::bindInputSurface(QWindow* window, QRectF frame, int rotation) {
  const QWidget* top = window ? container_->window() : nullptr;
  const QSizeF content = top ? QSizeF(top->size()) : QSizeF(0, 0);
  // The gap is what remains beside the surface: content 400 wide with a frame at x 10 and 380 wide
  // leaves 400 - 390 = 10. A content size of 0 is logged as -1, which sets it apart from a true
  // gap of 0.
  const double rightGap = content.width() > 0 ? content.width() - (frame.x() + frame.width()) : -1;
  const double bottomGap = content.height() > 0 ? content.height() - (frame.y() + frame.height()) : -1;
  VelmoraLogger::easyMode().info(
      "[EasyModeView] binding input surface windowPresent=%{bool}d frameX=%f frameY=%f frameWidth=%f frameHeight=%f "
      "contentBoundsWidth=%f contentBoundsHeight=%f surfaceLeftGap=%f surfaceRightGap=%f surfaceBottomGap=%f "
      "rotation=%ld",
      window != nullptr, frame.x(), frame.y(), frame.width(), frame.height(), content.width(), content.height(),
      frame.x(), rightGap, bottomGap, rotation);
  if (!environment_.bluetoothHIDPanel) return;
  // Without a window the number stays empty and the call below is still made, so the panel also
  // hears that the surface has no window.
  std::optional<std::int64_t> number;
  if (window) number = QtInputEventFilter::windowNumber(window);
  environment_.bluetoothHIDPanel->bindInputSurface(number, frame, phoneScreenSize(), rotation);
}

// The panels and toolbars follow the host window in this order once they
// exist: both toolbars (each attached, then synced), the tutorial panel,
// the PIN panel, a pending PIN and the tutorial panel sync.
void EasyModeView::handleHostWindow(QWindow* window, const std::string& reason) {
  toolbars_->attachHostWindow(window, reason);
  panels_->hostWindowReported(window, reason);
  emit hostWindowReported(window, QString::fromStdString(reason));
}

void EasyModeView::updatePhoneSurfaceSize(QSizeF measured, QSizeF available, const EasyPhoneSurfaceLayout& layout) {
  // The sizes stored by the last accepted report, against which the new ones are compared.
  const QSizeF surface = phoneSurfaceSize(), lastAvailable = phoneSurfaceAvailableSize();
  // Differences up to half a point count as no change: 390 to 390.4 is dropped, 390 to 391 is
  // taken. This spares the model an update for mere rounding.
  const bool sameSurface =
      std::abs(measured.width() - surface.width()) <= 0.5 && std::abs(measured.height() - surface.height()) <= 0.5;
  const bool sameAvailable = std::abs(available.width() - lastAvailable.width()) <= 0.5 &&
                             std::abs(available.height() - lastAvailable.height()) <= 0.5;
  // Both must be unchanged to skip. A page that grows around a surface of the same size still has
  // a new available size to store, and the sizing controller reads it.
  if (sameSurface && sameAvailable) return;
  const double radius = EasyPhoneSurfaceLayout::cornerRadius(measured);
  VelmoraLogger::easyMode().info(
      "[EasyGeometry] surface measured branch=%{public}s surfaceWidth=%f surfaceHeight=%f availableWidth=%f "
      "availableHeight=%f rootWidth=%f rootHeight=%f controlBarHeight=%f horizontalUnused=%f verticalUnused=%f "
      "leadingAlignedRightGap=%f cornerBasis=short-edge cornerRadius=%f",
      toString(layout.branch), measured.width(), measured.height(), available.width(), available.height(),
      viewSize().width(), viewSize().height(), model_->state().controlBarHeight, layout.horizontalUnused,
      layout.verticalUnused, layout.horizontalUnused, radius);
  // Both sizes go into one update, so that the state never pairs a new surface with an old
  // available size.
  model_->updateState([&](EasyModeViewState& state) {
    state.phoneSurfaceSize = measured;
    state.phoneSurfaceAvailableSize = available;
  });
  if (const auto& airPlay = model_->services().airPlayStream)
    if (const std::optional<QImage> frame = airPlay->latestFrame())
      logAirPlayRenderGeometry(*frame, "surface-measured");
}

void EasyModeView::logPhoneSurfaceLayout(const std::string& reason, QSizeF available,
                                         const EasyPhoneSurfaceLayout& layout) const {
  VelmoraLogger::easyMode().info(
      "[EasyGeometry] layout reason=%{public}s branch=%{public}s availableWidth=%f availableHeight=%f rootWidth=%f "
      "rootHeight=%f phoneWidth=%f phoneHeight=%f horizontalUnused=%f verticalUnused=%f ratio=%f "
      "cornerBasis=short-edge cornerRadius=%f",
      reason, toString(layout.branch), available.width(), available.height(), viewSize().width(), viewSize().height(),
      layout.phoneSize.width(), layout.phoneSize.height(), layout.horizontalUnused, layout.verticalUnused,
      EasyPhoneSurfaceLayout::aspectRatio(displayedPhoneScreenSize()),
      EasyPhoneSurfaceLayout::cornerRadius(layout.phoneSize));
}

void EasyModeView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Only a true change on a visible page is reported as one. A first resize carries no valid old
  // size, and the lifecycle learns the starting size from handleAppear() instead.
  if (model_->state().isEasyModeVisible && event->oldSize().isValid() && event->oldSize() != event->size())
    model_->lifecycle().handleGeometryChanged(QSizeF(event->size()), safeAreaInsets());
  // Done for a hidden page too, so that the surface already fits when the page is shown.
  relayout();
}

// A desktop window has no safe area to keep clear.
QMarginsF EasyModeView::safeAreaInsets() const { return {}; }

bool EasyModeView::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove: {
      // Right after the window is remade its origin can be stale, and a
      // position off the page would turn the logo edge-on.
      const QPointF at = static_cast<QHoverEvent*>(event)->position();
      model_->lifecycle().handleContinuousHover(QRectF(rect()).contains(at) ? std::optional<QPointF>(at)
                                                                            : std::nullopt);
      break;
    }
    case QEvent::HoverLeave:
    case QEvent::Leave:
    case QEvent::Hide:  // also when the window is remade
      model_->lifecycle().handleContinuousHover(std::nullopt);
      break;
    default: break;
  }
  // The events are only observed above; the base class still has to handle them, since it is what
  // calls showEvent() and hideEvent(). On a hide, the hover is therefore cleared before the
  // lifecycle hears that the page has gone.
  return QWidget::event(event);
}

void EasyModeView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A minimised window's page stays: only a real show is an appear, and a
  // restore finds the sizing controller still on its window.
  if (!event->spontaneous()) model_->lifecycle().handleAppear(QSizeF(size()), safeAreaInsets());
  if (sizing_ && (!event->spontaneous() || sizing_->window() != window()))
    sizing_->attach(window(), "viewDidMoveToWindow");
  // The rest runs on the first show alone. It logs the starting geometry and stores the size and
  // layout that relayout() compares with from then on.
  if (appeared_) return;
  appeared_ = true;
  const QSizeF available = QSizeF(size());
  const EasyPhoneSurfaceLayout layout = currentLayout();
  const QSizeF display = layout.phoneSize;
  const QSizeF source = EasyPhoneSurfaceLayout::rotationSourceSize(display, phoneDisplayRotationDegrees());
  const QSizeF raw = phoneScreenSize(), shown = displayedPhoneScreenSize();
  const Logger& log = VelmoraLogger::easyMode();
  log.info("[EasyRotation] visual surface appeared rotation=%ld sourceWidth=%f sourceHeight=%f displayWidth=%f "
           "displayHeight=%f invertedSize=%{bool}d",
           phoneDisplayRotationDegrees(), source.width(), source.height(), display.width(), display.height(),
           EasyPhoneSurfaceLayout::isSideways(phoneDisplayRotationDegrees()));
  log.info("[EasyPresentation] phone surface shape active branch=transparent-wrapper cornerBasis=short-edge "
           "cornerRatio=%f borderWidth=%f",
           EasyPhoneSurfaceLayout::cornerRatio, borderWidth);
  log.info("[EasyRotation] layout appeared rotation=%ld rawPhoneWidth=%f rawPhoneHeight=%f displayedPhoneWidth=%f "
           "displayedPhoneHeight=%f layoutWidth=%f layoutHeight=%f",
           phoneDisplayRotationDegrees(), raw.width(), raw.height(), shown.width(), shown.height(), display.width(),
           display.height());
  logPhoneSurfaceLayout("appear", available, layout);
  lastAvailableSize_ = available;
  lastLayout_ = layout;
}

void EasyModeView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Minimised by the window system: the page is still in its window.
  if (event->spontaneous()) return;
  // Reached only for a real hide, which mirrors the test in showEvent() and keeps appear and
  // disappear in pairs.
  model_->lifecycle().handleDisappear();
  // A page that leaves the screen leaves the window's size alone.
  if (sizing_) sizing_->attach(nullptr, "viewDidMoveToWindow");
}

// Works from the outside in: the container's size and mask, the stack within it, then the border,
// the handle and the tutorial overlay on top. The window sizing comes last, once the page has its
// new geometry.
void EasyModeView::relayout() {
  const QSizeF available = QSizeF(size());
  const EasyPhoneSurfaceLayout layout = currentLayout();
  // Before the first show there is nothing to compare with, so the layout is applied without being
  // logged or remembered.
  if (appeared_) {
    if (lastAvailableSize_ && *lastAvailableSize_ != available)
      logPhoneSurfaceLayout("availableSizeChanged", available, layout);
    // Checked apart from the available size, because a turn of the phone changes the layout while
    // the page keeps its size.
    if (lastLayout_ && !(*lastLayout_ == layout)) logPhoneSurfaceLayout("layoutChanged", available, layout);
    lastAvailableSize_ = available;
    lastLayout_ = layout;
  }
  const QSize display = rounded(layout.phoneSize);
  // The surface sits at the top left, so any unused space lies to its right and below it.
  container_->setGeometry(QRect(QPoint(0, 0), display));
  container_->setMask(outlineRegion(display));
  // Takes the container's size as the display size, so it must follow setGeometry() above.
  applyRotation();
  border_->setGeometry(container_->rect());
  // Centred on the surface and not on the page, which may be wider.
  handle_->move((display.width() - EasyWindowMoveHandle::width) / 2, 0);
  // Raised after applyRotation(), which may have added a new view to the container. Raising the
  // handle second leaves it above the border.
  border_->raise();
  handle_->raise();
  tutorialOverlay_->setGeometry(rect());
  // The dimming stays inside the phone's outline; the corners stay clear.
  tutorialOverlay_->setMask(outlineRegion(display));
  // The overlay is a sibling of the container, so this puts it above the whole surface, handle
  // included.
  tutorialOverlay_->raise();
  updateWindowSizing("updateWidget");
}

// At 0 the stack is an ordinary child; turned, a graphics view shows it
// through a proxy, so that its painting and its input turn together.
void EasyModeView::applyRotation() {
  const int rotation = EasyPointerInputGeometry::normalizedRotation(phoneDisplayRotationDegrees());
  const QSize display = container_->size();
  // The stack's size before it is turned. At 90 degrees a display of 844 x 390 needs a source of
  // 390 x 844, so that the turned picture fills the container.
  const QSize source = rounded(EasyPhoneSurfaceLayout::rotationSourceSize(QSizeF(display), rotation));
  if (rotation == 0) {
    if (proxy_) {
      // Takes the stack back from the proxy before the scene goes, because a proxy that is
      // destroyed destroys its embedded widget too.
      proxy_->setWidget(nullptr);
      // The scene is a child of the view and the proxy belongs to the scene, so one deletion
      // covers all three. It happens later, in the event loop, so the pointers are cleared at once
      // to keep later calls off the old objects.
      rotatedView_->deleteLater();
      rotatedView_ = nullptr;
      rotatedScene_ = nullptr;
      proxy_ = nullptr;
      stack_->setParent(container_);
      // Changing a widget's parent hides it, so it has to be shown again.
      stack_->show();
    }
    stack_->setGeometry(container_->rect());
    // Keeps the stack beneath the border and the handle, which are children of the same container.
    stack_->lower();
    return;
  }
  // The view, scene and proxy are made once and kept between turns: going from 90 to 270 degrees
  // only runs the geometry lines below.
  if (!proxy_) {
    rotatedView_ = new QGraphicsView(container_);
    rotatedView_->setObjectName("easy-phone-surface-rotated");
    rotatedView_->setFrameShape(QFrame::NoFrame);
    rotatedView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rotatedView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rotatedView_->setBackgroundBrush(Qt::NoBrush);
    rotatedView_->setStyleSheet("background: transparent");
    rotatedView_->viewport()->setAutoFillBackground(false);
    rotatedView_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    rotatedView_->setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    rotatedScene_ = new QGraphicsScene(rotatedView_);
    rotatedView_->setScene(rotatedScene_);
    // A scene embeds only a top-level widget, so the stack has to leave the container before
    // addWidget().
    stack_->setParent(nullptr);
    proxy_ = rotatedScene_->addWidget(stack_);
    // A child added to a parent that is already visible stays hidden until it is shown itself.
    rotatedView_->show();
  }
  rotatedView_->setGeometry(container_->rect());
  rotatedView_->lower();
  // A fixed scene rectangle of the container's size keeps scene and container coordinates one to
  // one; left unset, it would grow with the items in the scene.
  rotatedScene_->setSceneRect(0, 0, display.width(), display.height());
  proxy_->resize(QSizeF(source));
  // Turning about the middle leaves the middle in place, so the position below can be worked out
  // as if the stack were not turned.
  proxy_->setTransformOriginPoint(source.width() / 2.0, source.height() / 2.0);
  proxy_->setRotation(rotation);
  // Brings the two centres together. With a display of 844 x 390 and a source of 390 x 844 the
  // position is (227, -227); adding the origin (195, 422) gives (422, 195), the middle of the
  // display.
  proxy_->setPos((display.width() - source.width()) / 2.0, (display.height() - source.height()) / 2.0);
}

}  // namespace velmora

// The waiting screen and the floating panels.
namespace velmora {

// Creates the panel controllers and wires them in both directions: the readers let the panels ask
// for the current state, and the hooks let the video-source side and the lifecycle drive the
// panels.
void EasyModeView::buildPanels() {
  pinPanel_ = std::make_unique<EasyAirPlayPINPanelController>();
  tutorialPanel_ = std::make_unique<EasyConnectionTutorialPanelController>();
  setupTutorial_ = std::make_unique<VelmoraSetupTutorialWindowController>();
  // The readers hold this shared pointer by value, so the stream lives as long as they do. It may
  // be null, and they then answer with no PIN, an idle health and not advertising.
  const std::shared_ptr<EasyAirPlayStreamPort> airPlay = model_->services().airPlayStream;
  EasyPanelOrchestration::Readers readers;
  readers.currentPairingPIN = [airPlay]() -> std::optional<std::string> {
    return airPlay ? airPlay->state().currentPairingPIN : std::nullopt;
  };
  readers.airPlayHealth = [airPlay] { return airPlay ? airPlay->state().streamHealth : AirPlayStreamHealth::idle(); };
  readers.isAdvertising = [airPlay] { return airPlay && airPlay->state().isAdvertising; };
  readers.activeFramePresent = [this] { return model_->activeFrame().has_value(); };
  readers.lightScheme = [this] { return prefersLightScheme(); };
  readers.activeSourceName = [this] { return toString(appState_.activeVideoSource()); };
  panels_ = std::make_unique<EasyPanelOrchestration>(
      *pinPanel_, *tutorialPanel_, std::move(readers),
      environment_.defaults ? *environment_.defaults : UserDefaults::standard(), model_->mainQueue());
  // Only the way to make the view is registered here, so the page keeps no pointer to it and finds
  // it through waitingView() when needed.
  stack_->setLayerFactory(EasyPhoneSurfaceStack::Layer::waitingView,
                          [this](QWidget* parent) { return makeWaitingView(parent); });
  // The AirPlay reactions reach the panels through the video-source side.
  EasyVideoSourceCoordinator::Panels hooks;
  // The hooks go into the model, which may outlive the page, yet they hold plain pointers to
  // controllers the page owns. The destructor therefore detaches the page from the model before it
  // drops panels_.
  EasyPanelOrchestration* panels = panels_.get();
  EasyAirPlayPINPanelController* pin = pinPanel_.get();
  hooks.presentAirPlayPINPanelIfNeeded = [panels](const std::string& s) { panels->presentAirPlayPINPanelIfNeeded(s); };
  hooks.presentAirPlayConnectionTutorialIfNeeded = [panels](const std::string& s) {
    panels->presentAirPlayConnectionTutorialIfNeeded(s);
  };
  hooks.dismissConnectionTutorialIfNeeded = [panels](const std::string& r) {
    panels->dismissConnectionTutorialIfNeeded(r);
  };
  VelmoraSetupTutorialWindowController* setupTutorial = setupTutorial_.get();
  hooks.showSetupTutorial = [setupTutorial] { setupTutorial->show(); };
  hooks.hideAirPlayPINPanel = [pin](const std::string& r) { pin->hide(r); };
  hooks.keepAirPlayPINPanelVisibleUntilVideoConnection = [pin](const std::string& r) {
    pin->keepVisibleUntilVideoConnection(r);
  };
  model_->videoSources().setPanels(std::move(hooks));
  EasyModeLifecycle::Hooks lifecycleHooks;
  InteractiveTutorialCoordinator* tutorial = environment_.tutorial;
  lifecycleHooks.startTutorialAutomaticallyIfNeeded = [tutorial](const std::string& s) {
    tutorial->startAutomaticallyIfNeeded(s);
  };
  // Reads toolbars_ when the hook runs, not when it is made, since build() calls buildToolbars()
  // only after this method.
  lifecycleHooks.syncToolbarPanels = [this](const std::string& reason) {
    toolbars_->syncFloatingToolbarPanel(reason);
    toolbars_->syncAutomationToolbarPanel(reason);
  };
  lifecycleHooks.hideToolbarPanels = [this](const std::string& reason) { toolbars_->hidePanels(reason); };
  lifecycleHooks.panelsDisappeared = [panels] { panels->disappeared(); };
  model_->lifecycle().setHooks(std::move(lifecycleHooks));
}

// Builds a complete snapshot, used both to create the waiting view and to update it, so that a new
// view and an updated one start from the same data. The notice is set only when the phone stopped
// mirroring, and a missing HID panel counts as no keyboard connected.
EasyWaitingView::Inputs EasyModeView::waitingViewInputs() const {
  const EasyModeModel& m = *model_;
  EasyWaitingView::Inputs in;
  in.mouseLocation = m.state().mouseLocation;
  in.viewSize = m.state().viewSize;
  in.activeSource = appState_.activeVideoSource();
  in.statusText = m.activeVideoStatusBadge();
  in.airPlayCard = m.airPlayVideoSourceCard();
  in.usbNativeCard = m.usbNativeVideoSourceCard();
  in.cardsLogSummary = m.videoSourceCardsLogSummary();
  if (m.videoSources().airPlayPhoneStoppedMirroring()) in.notice = "The iPhone stopped mirroring.";
  in.keyboardConnected = m.services().bluetoothHIDPanel && m.services().bluetoothHIDPanel->isBluetoothHIDConnected();
  in.lightScheme = prefersLightScheme();
  return in;
}

// Called on tutorial changes and on stack refreshes alike, because either the step or the picture
// may come first. The event is recorded only when the current step waits for it and a frame is
// there; other calls do nothing.
void EasyModeView::reportPictureToTutorial() {
  const InteractiveTutorialEvent arrived{InteractiveTutorialEvent::Kind::pictureArrived};
  const InteractiveTutorialStep* step = environment_.tutorial->currentStep();
  if (!step || !completionMatches(step->completion, arrived) || !model_->activeFrame()) return;
  environment_.tutorial->recordEvent(arrived, "EasyModeView picture shown");
}

// Once the picture has replaced the waiting view, its buttons are nowhere:
// the tutorial waits for them rather than lighting the picture where they were.
void EasyModeView::forgetWaitingViewTargets() {
  InteractiveTutorialTargetFrames frames = environment_.tutorial->widgetTargetFrames();
  const auto gone = std::erase_if(frames, [](const auto& entry) { return waitingViewTarget(entry.first); });
  // The frames were edited in a copy, which is handed back only if something was erased. This runs
  // on each refresh without a waiting view, so an unconditional update would keep telling the
  // tutorial of no change.
  if (gone) environment_.tutorial->updateWidgetTargetFrames(frames, "EasyModeView waiting view gone");
}

EasyWaitingView* EasyModeView::waitingView() const {
  // Null while the stack has no widget for this layer, or when the widget is of another type, so
  // callers must test the result.
  return qobject_cast<EasyWaitingView*>(stack_->layerWidget(EasyPhoneSurfaceStack::Layer::waitingView));
}

// Creates the view with the current inputs, so it does not have to wait for the next
// refreshStack() to show the right state. The actions capture the page and reach the model, panels
// and tutorial when they run.
QWidget* EasyModeView::makeWaitingView(QWidget* parent) {
  EasyWaitingView::Actions actions;
  actions.returnToDashboard = [this](const std::string& source) { model_->returnToDashboard(source); };
  actions.presentMouseSetupTutorial = [this](const std::string& source) { panels_->presentMouseSetupTutorial(source); };
  actions.videoSourceCardAction = [this](EasyVideoSourceCardKind kind) {
    model_->videoSources().handleVideoSourceCardAction(kind);
  };
  actions.refreshAirPlayAdvertisement = [this](const std::string& source) {
    model_->videoSources().refreshAirPlayAdvertisementFromCard(source);
  };
  actions.requestBluetoothSetup = [this](const std::string& source) {
    model_->videoSources().requestBluetoothSetupFromEasy(source);
  };
  actions.tutorialTargetFramesChanged = [this](const InteractiveTutorialTargetFrames& frames) {
    // The view reports all its targets each time: one it no longer has is gone.
    InteractiveTutorialTargetFrames merged = environment_.tutorial->widgetTargetFrames();
    // Only this view's targets are cleared before the merge. With the keyboard and the AirPlay
    // card stored and only the card reported, the keyboard goes, the card gets its new frame and
    // targets of other widgets stay.
    std::erase_if(merged, [](const auto& entry) { return waitingViewTarget(entry.first); });
    for (const auto& [target, frame] : frames) merged[target] = frame;
    environment_.tutorial->updateWidgetTargetFrames(merged, "EasyModeView waiting view");
  };
  return new EasyWaitingView(waitingViewInputs(), std::move(actions), *environment_.tutorial, this, parent);
}

}  // namespace velmora
