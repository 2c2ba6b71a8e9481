/*
 * Checks the custom controls by showing them in real widgets and reading back pixels, geometry and
 * paint events, with their pure functions checked as plain numbers. The button and picker tests
 * set a palette on a container, let Qt process events so that layout and polish are done, then
 * grab the control and compare colours within a tolerance. The sweep tests set the band's progress
 * by hand, so each frame is known rather than timed. Two of them share a scene of stacked
 * translucent layers, where a live capture must equal a full redraw and event filters record what
 * was repainted.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include "App/AppSettings.h"
#include "Views/Controls/GlowSweep.h"
#include "Views/Controls/VelmoraMirrorLogo.h"
#include "Views/Controls/VelmoraPrimaryButton.h"
#include "Views/Controls/VelmoraSegmentedPicker.h"
#include "support/LogCapture.h"

using namespace velmora;

namespace {

// Compares channel by channel and ignores alpha, so a caller that cares about transparency has to
// test it separately. With the default tolerance, 250 matches 255 but 248 does not.
bool near(QColor a, QColor b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace

// Runs once per appearance with a fresh container. The expected plate and text colours swap with
// the palette, so a button that ignored its container's palette would fail one of the two rounds.
TEST(PrimaryButton, FillsItsContainerWithASolidPlateForTheAppearance) {
  for (bool light : {true, false}) {
    QWidget container;
    container.setPalette(AppSettings::appearancePalette(light));
    auto* layout = new QHBoxLayout(&container);
    // The default margins would keep the button away from the container's edges, and the width
    // check below expects the full 300.
    layout->setContentsMargins(0, 0, 0, 0);
    int taps = 0;
    auto* button = new VelmoraPrimaryButton("Go", [&] { ++taps; });
    layout->addWidget(button);
    container.resize(300, 80);
    container.show();
    QApplication::processEvents();
    EXPECT_EQ(button->width(), 300);
    EXPECT_GE(button->height(), 34);
    EXPECT_LT(button->height(), 80);
    EXPECT_EQ(button->isLightMode(), light);

    const QImage idle = button->grab().toImage();
    const QColor plate = light ? Qt::black : Qt::white, text = light ? Qt::white : Qt::black;
    EXPECT_TRUE(near(idle.pixelColor(3, idle.height() / 2), plate));
    // Looks for one pixel close to the text colour. The tolerance is a wide 40 because antialiased
    // strokes may never reach the pure colour, yet it is still far from the opposite colour of the
    // plate.
    bool textDrawn = false;
    for (int x = 0; x < idle.width() && !textDrawn; ++x)
      for (int y = 0; y < idle.height() && !textDrawn; ++y) textDrawn = near(idle.pixelColor(x, y), text, 40);
    EXPECT_TRUE(textDrawn);

    button->setDown(true);
    const QImage pressed = button->grab().toImage();
    const QColor background = container.palette().color(QPalette::Window);
    // A pressed plate is expected at 82% over the window colour, channel by channel. For example,
    // a plate channel of 255 over a background of 0 gives 209.1, rounded to 209.
    auto blend = [](int p, int b) { return int(std::lround(p * 0.82 + b * 0.18)); };
    const QColor expected(blend(plate.red(), background.red()), blend(plate.green(), background.green()),
                          blend(plate.blue(), background.blue()));
    EXPECT_TRUE(near(pressed.pixelColor(3, pressed.height() / 2), expected)) << light;
    button->setDown(false);
    // The count of exactly one also shows that setDown() above changed only the look: had it run
    // the action, taps would already be ahead.
    button->click();
    EXPECT_EQ(taps, 1);
  }
}

TEST(PrimaryButton, ALongTitleDoesNotWidenIt) {
  QWidget container;
  auto* layout = new QHBoxLayout(&container);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* button = new VelmoraPrimaryButton(QString(80, QChar('W')), {});
  layout->addWidget(button);
  // A fixed width, unlike resize(), stops the layout from growing the container to its minimum
  // size. A button that asked for its whole title's width would then show up in the check.
  container.setFixedWidth(300);
  container.show();
  QApplication::processEvents();
  EXPECT_EQ(button->width(), 300);
}

TEST(SegmentedPicker, TheChosenSegmentWearsTheAccentInEitherAppearance) {
  QWidget container;
  container.setPalette(AppSettings::appearancePalette(false));
  auto* layout = new QHBoxLayout(&container);
  auto* picker = new VelmoraSegmentedPicker("Mode", "picker", {{"a", "A"}, {"b", "B"}}, nullptr);
  layout->addWidget(picker);
  container.resize(400, 60);
  container.show();
  QApplication::processEvents();
  // Finds a segment by its object name, which is the picker's id, a hyphen and the value, so "b"
  // is looked up as picker-b. Events are processed first so that a value or palette change just
  // made has reached the segment before it is grabbed.
  auto face = [&](const char* value) {
    QApplication::processEvents();
    auto* segment = picker->findChild<QWidget*>(QString("picker-") + value);
    const QImage image = segment->grab().toImage();
    return image.pixelColor(8, image.height() / 2);
  };
  // The style shades the face, so: nearer the accent than the plain face is.
  auto distance = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
  };
  // Reads both reference colours from the container at each call, so it stays right after the
  // appearance changes. The margin of 60 keeps a face halfway between the two from counting: at 40
  // from the accent and 120 from plain it is marked (100 < 120), at 70 and 120 it is not.
  auto marked = [&](const char* value) {
    const QColor accent = container.palette().color(QPalette::Highlight);
    const QColor plain = container.palette().color(QPalette::Button);
    const QColor shown = face(value);
    return distance(shown, accent) + 60 < distance(shown, plain);
  };
  picker->setValue("b");
  EXPECT_TRUE(marked("b")) << face("b").name().toStdString();
  EXPECT_FALSE(marked("a")) << face("a").name().toStdString();

  // A value outside the segments marks none; an appearance change keeps the mark.
  picker->setValue("c");
  EXPECT_FALSE(marked("a"));
  EXPECT_FALSE(marked("b"));
  picker->setValue("a");
  container.setPalette(AppSettings::appearancePalette(true));
  EXPECT_TRUE(marked("a")) << face("a").name().toStdString();
  EXPECT_FALSE(marked("b"));
  EXPECT_EQ(picker->value(), "a");

  // Disabled, the stored choice still shows, muted.
  picker->setEnabled(false);
  // Muting may move the chosen face away from the accent, so the two faces are compared with each
  // other instead of using marked().
  EXPECT_GT(distance(face("a"), face("b")), 60);
}

// The near-corner row and the exact origin differ by a thousandth of a pixel but expect a
// near-full tilt and none at all. This pins the origin as a special value, not as the corner of
// the range. The tolerance of 0.01 lets 29.999 stand for almost 30.
TEST(MirrorLogo, RotationTable) {
  struct Case {
    QPointF mouse;
    QSizeF parent;
    double x, y;
  };
  const Case cases[] = {
      {{100, 50}, {200, 100}, 0, 0},             // centre
      {{0.001, 0.001}, {200, 100}, 29.999, -29.999},  // top-left corner
      {{0, 0}, {200, 100}, 0, 0},                // exactly the origin: neutral
      {{50, 50}, {0, 100}, 0, 0},                // no width: neutral
      {{200, 100}, {200, 100}, -30, 30},         // bottom-right corner
  };
  for (const auto& c : cases) {
    const auto r = VelmoraMirrorLogo::rotation(c.mouse, c.parent);
    EXPECT_NEAR(r.x, c.x, 0.01) << c.mouse.x() << "," << c.mouse.y();
    EXPECT_NEAR(r.y, c.y, 0.01) << c.mouse.x() << "," << c.mouse.y();
  }
  EXPECT_GT(VelmoraMirrorLogo::rotation({260, 50}, {200, 100}).y, 30);  // beyond the edge: not clamped
  EXPECT_EQ(VelmoraMirrorLogo::rotation({50, 50}, {200, 0}).x, 0);
}

TEST(MirrorLogo, TheEdgeNearestThePointerRecedes) {
  const double size = 100;
  // Height on screen of the vertical line at x, running from -50 to 50 around the centre. Under
  // perspective a receding edge gets shorter, so a smaller result means further away; with no tilt
  // it is 100.
  auto edgeHeight = [&](VelmoraMirrorLogo::Rotation r, double x) {
    const QTransform t = VelmoraMirrorLogo::tiltTransform(r, size);
    return t.map(QPointF(x, 50)).y() - t.map(QPointF(x, -50)).y();
  };
  const auto right = VelmoraMirrorLogo::rotation({200, 50}, {200, 100});
  EXPECT_LT(edgeHeight(right, 50), edgeHeight(right, -50));
  // A default rotation must leave points exactly where they are, so a logo at rest is not shifted
  // or scaled.
  const auto flat = VelmoraMirrorLogo::tiltTransform({}, size);
  EXPECT_EQ(flat.map(QPointF(50, 50)), QPointF(50, 50));
}

// Offsets are those of the band's centre from the middle of the content. With a width of 300 and a
// band of 150, the centre runs from -(150 + 150) to +(150 + 150), so the band starts and ends
// wholly outside; the other direction swaps the ends.
TEST(GlowSweep, BandPositions) {
  EXPECT_DOUBLE_EQ(GlowSweep::bandOffset(GlowSweepDirection::leftToRight, 300, 150, 0), -300);
  EXPECT_DOUBLE_EQ(GlowSweep::bandOffset(GlowSweepDirection::leftToRight, 300, 150, 1), 300);
  EXPECT_DOUBLE_EQ(GlowSweep::bandOffset(GlowSweepDirection::rightToLeft, 300, 150, 0), 300);
  EXPECT_DOUBLE_EQ(GlowSweep::bandOffset(GlowSweepDirection::rightToLeft, 300, 150, 1), -300);
  EXPECT_EQ(glowSweepDirectionFromRawValue("leftToRight"), GlowSweepDirection::leftToRight);
  EXPECT_EQ(glowSweepDirectionFromRawValue("LeftToRight"), std::nullopt);
  EXPECT_EQ(toString(GlowSweepDirection::rightToLeft), "rightToLeft");
}

// Draws the sweep onto a transparent image and sorts its pixels by alpha, which separates glyph
// from empty space whatever the font's shapes are.
TEST(GlowSweep, TheContentIsOnlyAMask) {
  auto* label = new QLabel("WELCOME");
  QFont font = label->font();
  font.setPointSize(36);
  font.setBold(true);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, Qt::red);  // the content's own colour never shows
  label->setPalette(palette);
  // The sweep has no parent widget here, so the unique_ptr is what deletes it.
  std::unique_ptr<GlowSweep> sweep(
      glowSweep(label, Qt::gray, Qt::white, 2, 150, GlowSweepDirection::leftToRight, "test-title"));
  sweep->resize(300, 80);
  sweep->show();
  QApplication::processEvents();
  EXPECT_TRUE(sweep->animate());

  auto render = [&](double progress) {
    sweep->setProgressForTesting(progress);
    QImage image(sweep->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background. With it, every pixel would be opaque
    // and the mask could not be told from its surroundings.
    sweep->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
  };
  // At progress 0 the band's centre lies 300 left of the middle of a 300 wide sweep, so it covers
  // about -225 to -75 and touches no glyph.
  const QImage start = render(0);
  int covered = 0, transparent = 0;
  for (int y = 0; y < start.height(); ++y)
    for (int x = 0; x < start.width(); ++x) {
      const QColor c = start.pixelColor(x, y);
      if (c.alpha() == 0) {
        ++transparent;
        continue;
      }
      // Antialiased edge pixels, with an alpha between 0 and 255, are counted in neither group,
      // since only fully covered ones have a colour that can be compared exactly.
      if (c.alpha() == 255) {
        ++covered;
        EXPECT_TRUE(near(c, Qt::gray, 2)) << x << "," << y;  // base colour only at the start
        // Stops at the first wrong pixel; otherwise a wrong base colour would report a failure for
        // each covered pixel.
        if (!near(c, Qt::gray, 2)) return;
      }
    }
  EXPECT_GT(covered, 50);
  EXPECT_GT(transparent, covered);  // between and around the glyphs nothing shows

  // Half-way the band sits over the middle: some glyph pixels are brighter than the base.
  const QImage middle = render(0.5);
  int brighter = 0;
  for (int y = 0; y < middle.height(); ++y)
    for (int x = 0; x < middle.width(); ++x) {
      const QColor c = middle.pixelColor(x, y);
      // Qt::gray has a lightness of about 162, so a pixel must exceed 192 to count, which rounding
      // in the base colour cannot reach.
      if (c.alpha() == 255 && c.lightness() > QColor(Qt::gray).lightness() + 30) ++brighter;
    }
  EXPECT_GT(brighter, 10);
}

// A sweep on a translucent card over translucent layers, as the tutorial's
// welcome title is.
struct SweepOnCard {
  QWidget window;
  QLabel* under;
  GlowSweep* sweep;
  int underPaints = 0;
  SweepOnCard() {
    window.resize(400, 200);
    window.setStyleSheet("QWidget#window { background: rgb(20, 60, 90); }");
    window.setObjectName("window");
    // Siblings stack in the order they are created: this label lies lowest, then the dimming
    // layer, then the card. Both layers above are translucent, so the label's pixels are part of
    // what shows at the sweep.
    under = new QLabel("Beneath the card, seen through it", &window);
    under->setStyleSheet("color: rgb(250, 220, 80); font-size: 22px;");
    under->setGeometry(0, 60, 400, 60);
    auto* dim = new QWidget(&window);
    dim->setAttribute(Qt::WA_StyledBackground);
    dim->setStyleSheet("background: rgba(0, 0, 0, 110);");
    dim->setGeometry(window.rect());
    auto* card = new QFrame(&window);
    card->setObjectName("card");
    card->setStyleSheet("#card { background: rgba(38, 38, 42, 150); border-radius: 8px; }");
    card->setGeometry(40, 40, 320, 120);
    auto* column = new QVBoxLayout(card);
    auto* title = new QLabel("WELCOME");
    QFont font = title->font();
    font.setPointSize(30);
    font.setBold(true);
    title->setFont(font);
    sweep = new GlowSweep(title, Qt::gray, Qt::white, 2, 150, GlowSweepDirection::leftToRight, "test-title");
    column->addWidget(sweep);
    window.show();
    QApplication::processEvents();
    // Installed after the first show has been processed, so the initial paints are not counted and
    // underPaints starts from zero.
    under->installEventFilter(&counter);
    counter.paints = &underPaints;
  }
  struct Counter : QObject {
    int* paints = nullptr;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint && paints) ++*paints;
      // Returning false passes the event on, so counting does not stop the label from painting.
      return false;
    }
  } counter;
  // What the window shows at the sweep, and what a fresh drawing of the whole window shows there.
  QRect area() const { return QRect(sweep->mapTo(&window, QPoint()), sweep->size()); }
  // Reads the pixels already on the screen without asking any widget to paint, so stale or missing
  // layers stay visible in the result. Both pictures are converted to the same format because
  // QImage's comparison also takes the format into account.
  QImage onScreen() {
    return window.screen()->grabWindow(window.winId()).toImage().copy(area()).convertToFormat(QImage::Format_RGB32);
  }
  QImage drawnAfresh() { return window.grab().toImage().copy(area()).convertToFormat(QImage::Format_RGB32); }
};

// Each frame of the sweep repaints its strip alone, and the window still
// shows what drawing every layer would: the layers under it, a change
// under it included.
TEST(GlowSweep, FramesRepaintOnlyTheSweepAndShowWhatLiesUnderIt) {
  SweepOnCard scene;
  for (double progress : {0.2, 0.35, 0.5, 0.65}) {
    scene.sweep->setProgressForTesting(progress);
    QApplication::processEvents();
  }
  // Has to come before drawnAfresh(), whose grab paints every layer, the watched label included,
  // and so raises the count.
  EXPECT_EQ(scene.underPaints, 0) << "a frame of the sweep repainted the layers under it";
  EXPECT_EQ(scene.onScreen(), scene.drawnAfresh());

  scene.under->setText("Changed beneath");
  ASSERT_TRUE(QTest::qWaitFor([&] { return scene.underPaints > 0; }, 10000));
  QApplication::processEvents();
  scene.sweep->setProgressForTesting(0.8);
  QApplication::processEvents();
  EXPECT_EQ(scene.onScreen(), scene.drawnAfresh());
}

// The band changes pixels only where the content has ink: the frames are
// drawn there alone, and none is due while the band runs over empty space
// or the sweep is hidden.
TEST(GlowSweep, FramesOnlyWhileTheBandIsOverTheInk) {
  SweepOnCard scene;
  const QRect ink = scene.sweep->inkRect();
  ASSERT_FALSE(ink.isEmpty());
  EXPECT_LT(ink.width(), scene.sweep->width());  // "WELCOME" is narrower than its column
  QImage mask(scene.sweep->size(), QImage::Format_ARGB32_Premultiplied);
  mask.fill(Qt::transparent);
  // Drawing the content at its own position puts the mask in the sweep's coordinates, the same
  // ones the ink rectangle is checked in.
  scene.sweep->content()->render(&mask, scene.sweep->content()->pos(), QRegion(), QWidget::DrawChildren);
  for (int y = 0; y < mask.height(); ++y)
    for (int x = 0; x < mask.width(); ++x)
      if (qAlpha(mask.pixel(x, y))) {
        ASSERT_TRUE(ink.contains(x, y)) << x << "," << y;
      }

  // Running, the sweep keeps a frame due; hidden, none.
  ASSERT_TRUE(QTest::qWaitFor([&] { return scene.sweep->framesScheduled(); }, 10000));
  scene.sweep->hide();
  EXPECT_FALSE(scene.sweep->framesScheduled());
  scene.sweep->show();
  EXPECT_TRUE(QTest::qWaitFor([&] { return scene.sweep->framesScheduled(); }, 10000));

  // A step of the band over the empty space right of the ink repaints nothing;
  // a step over the ink repaints the ink's strip alone.
  struct Paints : QObject {
    QRegion painted;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
      return false;
    }
  } paints;
  const double w = scene.sweep->width(), travel = 2 * (w / 2 + 150);
  // Solves the band's centre, w/2 - travel/2 + progress * travel, for a point 80 right of the ink.
  // Half the band is 75, so its left edge clears the ink by 5. With a sweep 300 wide, travel is
  // 600 and the later step of 0.02 moves the band 12 pixels further right.
  const double pastInk = (ink.right() + 80 - (w / 2 - travel / 2)) / travel;  // band wholly right of the ink
  scene.sweep->setProgressForTesting(pastInk);
  QApplication::processEvents();
  // Installed only once the jump to pastInk has been painted, as leaving the ink may itself need a
  // repaint that is not part of the step under test.
  scene.sweep->installEventFilter(&paints);
  scene.sweep->setProgressForTesting(pastInk + 0.02);
  QApplication::processEvents();
  EXPECT_TRUE(paints.painted.isEmpty()) << paints.painted.boundingRect().x();
  // In a sweep 300 wide this puts the band's centre at 150 - 300 + 270 = 120, so it spans 45 to
  // 195 and lies over the title.
  scene.sweep->setProgressForTesting(0.45);
  QApplication::processEvents();
  ASSERT_FALSE(paints.painted.isEmpty());
  EXPECT_TRUE(QRegion(ink).contains(paints.painted.boundingRect())) << paints.painted.boundingRect().x();
  EXPECT_EQ(scene.onScreen(), scene.drawnAfresh());
}
