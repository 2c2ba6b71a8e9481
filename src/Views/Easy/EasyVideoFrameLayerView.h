#pragma once

#include <QColor>
#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Capture/CaptureSampleBuffer.h"

namespace velmora {

// The live picture of the active video source on the Easy phone surface.
// Two layers, one visible at a time: the image layer shows the source's
// published frames (shared QImages, never copied), the sample layer shows
// the cable capture's BGRA buffers straight from its streaming thread. The
// first buffer switches to the sample layer; a change of source, or an empty
// buffer, switches back.
class EasyVideoFrameLayerView : public QWidget {
  Q_OBJECT

 public:
  using SampleBuffer = std::shared_ptr<CaptureSampleBuffer>;
  using FrameHandler = std::function<void(const QImage&)>;
  using SampleHandler = std::function<void(const SampleBuffer&)>;
  // A publisher connects a handler to its source, with `context` ending the
  // connection when it goes; the connection is the subscription. Frames are
  // delivered on the receiver's thread, samples on the sender's.
  using FramePublisher = std::function<QMetaObject::Connection(QObject* context, FrameHandler)>;
  using SamplePublisher = std::function<QMetaObject::Connection(QObject* context, SampleHandler)>;

  struct Configuration {
    std::string sourceID;
    QImage initialFrame;  // null: none
    FramePublisher framePublisher;
    SamplePublisher sampleBufferPublisher;  // empty: the source has no buffers
    bool usesLightBacking = false;
    std::function<void(QSize, const QImage&)> onFrameSizeChange;
  };

  // A frame signal of a source, `framePublished` unless named.
  template <typename Source, typename Signal>
  static FramePublisher framePublisher(Source* source, Signal signal) {
    return [source = QPointer<Source>(source), signal](QObject* context, FrameHandler handler) {
      if (!source) return QMetaObject::Connection();
      return QObject::connect(source.data(), signal, context, std::move(handler));
    };
  }
  template <typename Source>
  static FramePublisher framePublisher(Source* source) {
    return framePublisher(source, &Source::framePublished);
  }
  // The `sampleBufferPublished` signal of a source, taken on its own thread.
  template <typename Source>
  static SamplePublisher sampleBufferPublisher(Source* source) {
    return [source = QPointer<Source>(source)](QObject* context, SampleHandler handler) {
      if (!source) return QMetaObject::Connection();
      return QObject::connect(source.data(), &Source::sampleBufferPublished, context, std::move(handler),
                              Qt::DirectConnection);
    };
  }

  explicit EasyVideoFrameLayerView(QWidget* parent = nullptr);
  ~EasyVideoFrameLayerView() override;

  // Run at every update of the page; cheap while the source is unchanged.
  void configure(const Configuration& configuration);

  // Blurs the picture (both layers) by `radius` points; 0 turns it off.
  void setPrivacyBlurRadius(qreal radius);
  qreal privacyBlurRadius() const { return blurRadius_; }

  // The text of a buffer's dimensions, "WIDTHxHEIGHT", or "unknown".
  static std::string sampleDimensions(const CaptureSampleBuffer* buffer);

  bool hasEnqueuedSample() const { return hasEnqueuedSample_; }
  bool usesLightBacking() const { return usesLightBacking_; }
  const QImage& frame() const { return frame_; }
  const std::string& sourceID() const { return sourceID_; }

  // Shows `image` on the image layer; a null image clears it.
  void display(const QImage& image);
  // The same for a picture that has just arrived: painted and flushed as
  // soon as the work of this turn is done.
  void present(const QImage& image);
  // Any thread: the newest buffer for the sample layer.
  void enqueueSampleBuffer(const SampleBuffer& buffer);
  void resetSampleBufferLayer();
  void setUsesLightBacking(bool light);

 protected:
  bool event(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  struct SampleSlot;

  void reportFrameSizeIfNeeded(const QImage& image);
  void presentPendingSample();
  void showPicture(const QImage& image, bool now);
  void requestPaint();
  void repaintInParts();
  void paintPicture(QPainter& painter, const QImage& picture);
  const QImage& blurredCopy(const QImage& picture, QSizeF drawnSize);

  std::string sourceID_;
  bool configured_ = false;
  QMetaObject::Connection frameConnection_;
  QMetaObject::Connection sampleConnection_;
  std::optional<QSize> lastFrameSize_;
  std::function<void(QSize, const QImage&)> onFrameSizeChange_;

  QImage frame_;
  bool hasEnqueuedSample_ = false;
  bool paintPosted_ = false;
  bool usesLightBacking_ = false;
  qreal blurRadius_ = 0;
  std::shared_ptr<SampleSlot> slot_;
  // The buffer being shown, kept while its picture is on screen.
  SampleBuffer shownSample_;

  // The size last told to the decoders' converters for their shown copies.
  QSize shownSize_;
  // The blurred copy, emptied by each new picture and redone for a new size.
  QImage blurred_;
  QSize blurredSize_;
};

}  // namespace velmora
