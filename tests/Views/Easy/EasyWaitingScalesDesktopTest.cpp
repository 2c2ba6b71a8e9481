// The Easy waiting screen of the real velmora at scales 1, 1.5 and 2
// (QT_SCALE_FACTOR on a screen of the size a user has at that scale), on a
// desktop with no Avahi so that the AirPlay card carries its longest text:
// read over AT-SPI, no label is cut with an ellipsis, every label of a card
// lies inside its card, and the cards and the input buttons do not overlap.
// The Mouse Setup panel beside it reads whole there, and again after a phone
// mirrored through the test namespace's Avahi and left.
#include <gtest/gtest.h>

#include <QRect>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "Views/Easy/XWindowGeometry.h"
#include "support/AvahiService.h"
#include "support/MirrorPhone.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"
#include "support/VideoStreams.h"

namespace velmora::test {
namespace {

struct Scale {
  const char* screen;
  double factor;
};

struct Placed {
  std::string name, description, role, text;
  QRect rect;
  int parent = -1;
};

std::vector<Placed> windowLayout(const std::string& window = "Velmora") {
  auto r = runCommand({python(), sourcePath("tests/peers/atspi_layout.py"), "Velmora", window, "20"}, {},
                      std::chrono::seconds(60));
  const auto found = nlohmann::json::parse(r.out, nullptr, false);
  std::vector<Placed> out;
  if (found.is_discarded() || !found.contains("objects")) return out;
  for (const auto& o : found["objects"])
    out.push_back({o["name"], o["description"], o["role"], o["text"],
                   QRect(o["rect"][0], o["rect"][1], o["rect"][2], o["rect"][3]), o["parent"]});
  return out;
}

const Placed* byDescription(const std::vector<Placed>& objects, const std::string& description) {
  for (const auto& o : objects)
    if (o.description == description) return &o;
  return nullptr;
}

// The card an object lies in, by the tree: the index of its nearest card ancestor, or -1.
int cardOf(const std::vector<Placed>& objects, int index) {
  for (int at = objects[std::size_t(index)].parent; at >= 0; at = objects[std::size_t(at)].parent)
    if (objects[std::size_t(at)].description.starts_with("easy-video-source-")) return at;
  return -1;
}

// What tesseract reads in a region of the screen (device pixels), as one line of words.
std::string readOnScreen(const QRect& region, const std::filesystem::path& folder) {
  const auto shot = folder / "region.png", big = folder / "region-large.png";
  const std::string crop = std::to_string(region.width()) + "x" + std::to_string(region.height()) + "+" +
                           std::to_string(region.x()) + "+" + std::to_string(region.y());
  runCommand({"import", "-window", "root", "-crop", crop, shot.string()}, {}, std::chrono::seconds(30));
  runCommand({"convert", shot.string(), "+repage", "-colorspace", "Gray", "-negate", "-filter", "Lanczos", "-resize",
              region.height() > 150 ? "300%" : "500%", "-sharpen", "0x1", big.string()});
  const std::string read = runCommand({"tesseract", big.string(), "-", "--psm", "6"}, {}, std::chrono::seconds(60)).out;
  std::string flat;
  for (char c : read) {
    const bool blank = std::isspace(static_cast<unsigned char>(c));
    if (!blank) flat += c;
    else if (!flat.empty() && flat.back() != ' ') flat += ' ';
  }
  return flat;
}

// Where AT-SPI's places are drawn on the X server: the Easy window's frame
// object against its X window, which also gives the device pixels per unit.
struct Placement {
  QRect window;
  int frameX = 0, frameY = 0;
  double toDevice = 1;
  QPoint centre(const nlohmann::json& control) const {
    return {window.x() + int((control["x"].get<int>() - frameX + control["width"].get<int>() / 2) * toDevice),
            window.y() + int((control["y"].get<int>() - frameY + control["height"].get<int>() / 2) * toDevice)};
  }
};

class EasyWaitingScalesDesktop : public ::testing::TestWithParam<Scale> {
 protected:
  std::string factor_;
  VelmoraDesktopSession session_{std::string(GetParam().screen) + "x24"};
  Placement placed_;

  // Opens the Mouse Setup panel from the waiting screen and reads it whole;
  // its screenshot is named after `shot` and the scale.
  void expectMouseSetupWhole(const std::string& shot);

  // velmora at the scale, with no system bus (or the one given), pressed into its waiting screen.
  void launchWaiting(const std::string& systemBus = {}) {
    ASSERT_TRUE(session_.ready()) << session_.failure();
    ASSERT_TRUE(session_.storeReturningUser("dark"));
    std::ostringstream factor;
    factor << GetParam().factor;
    factor_ = factor.str();
    ASSERT_TRUE(
        session_.launch({binaryPath("/src/velmora")},
                        {{"QT_SCALE_FACTOR", factor_},
                         {"DBUS_SYSTEM_BUS_ADDRESS",
                          systemBus.empty() ? "unix:path=" + (nothing_ / "system_bus_socket").string() : systemBus}}));
    ASSERT_TRUE(session_.settled());
    ASSERT_NO_FATAL_FAILURE(press("Start AirPlay mirroring"));
  }

  // AT-SPI's places against the X server's: the press lands where the button is drawn.
  void press(const std::string& name) {
    auto control = session_.find(name, "push button", 30);
    ASSERT_TRUE(control) << session_.lastMiss();
    auto frame = session_.find("Velmora", "frame", 10);
    ASSERT_TRUE(frame) << session_.lastMiss();
    placed_.window = xwindow::geometry(session_.window());
    ASSERT_GT((*frame)["width"].get<int>(), 0);
    placed_.frameX = (*frame)["x"].get<int>();
    placed_.frameY = (*frame)["y"].get<int>();
    placed_.toDevice = double(placed_.window.width()) / (*frame)["width"].get<int>();
    const QPoint at = placed_.centre(*control);
    xwindow::xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
  }

 private:
  TempDir nothing_{"velmora-scales-no-bus"};
};

}  // namespace

TEST_P(EasyWaitingScalesDesktop, NoLabelIsCutAndNoCardOverlapsAnother) {
  ASSERT_NO_FATAL_FAILURE(launchWaiting());
  const QRect window = placed_.window;
  const int frameX = placed_.frameX, frameY = placed_.frameY;
  const double toDevice = placed_.toDevice;
  const std::string factor = factor_;
  VelmoraDesktopSession& session = session_;

  // Settled: both cards there and the AirPlay one telling what is missing.
  std::vector<Placed> objects;
  const bool shown = waitUntil(
      [&] {
        objects = windowLayout();
        const Placed* airPlay = byDescription(objects, "easy-video-source-airPlay");
        return airPlay && byDescription(objects, "easy-video-source-usbNative") &&
               byDescription(objects, "easy-bluetooth-button") && airPlay->name.find("Avahi") != std::string::npos;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(shown) << objects.size() << " objects";
  ASSERT_TRUE(session.settled());
  objects = windowLayout();
  runCommand(
      {"import", "-window", "root",
       (std::filesystem::path(binaryDir()) / "screenshots" / ("easy-waiting-scale-" + factor + ".png")).string()},
      {}, std::chrono::seconds(30));

  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Placed& o = objects[i];
    if (o.role != "label") continue;
    SCOPED_TRACE(o.text.empty() ? o.name : o.text);
    for (const std::string& said : {o.text, o.name}) EXPECT_EQ(said.find("…"), std::string::npos) << "cut";
    const int card = cardOf(objects, int(i));
    if (card < 0 || o.rect.isEmpty()) continue;
    EXPECT_TRUE(objects[std::size_t(card)].rect.contains(o.rect))
        << xwindow::describe(o.rect) << " outside its card " << xwindow::describe(objects[std::size_t(card)].rect);
  }
  // What the cards say is on the screen whole, not cut at a label's edge
  // (both cards are within the window at every scale here).
  TempDir reads("velmora-scales-read");
  auto onScreen = [&](const Placed& o) {
    return readOnScreen(
        QRect(window.x() + int((o.rect.x() - frameX) * toDevice), window.y() + int((o.rect.y() - frameY) * toDevice),
              int(o.rect.width() * toDevice), int(o.rect.height() * toDevice)),
        reads.path());
  };
  const std::pair<const char*, std::vector<std::string>> wholeTexts[] = {
      {"easy-video-source-airPlay", {"AirPlay Failed", "cannot find Velmora", "avahi-daemon"}},
      {"easy-video-source-usbNative", {"Cable Unknown", "Looking for cable video devices."}}};
  for (const auto& [id, parts] : wholeTexts) {
    const Placed* block = byDescription(objects, id);
    ASSERT_TRUE(block) << id;
    std::string read;
    const bool whole = waitUntil(
        [&] {
          read = onScreen(*block);
          // Each word in its order; a symbol between lines may read as a stray mark.
          std::size_t at = 0;
          for (const auto& part : parts) {
            std::istringstream words(part);
            for (std::string word; words >> word; at += word.size())
              if ((at = read.find(word, at)) == std::string::npos) return false;
          }
          return true;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(whole) << id << " reads: " << read;
  }

  std::vector<const Placed*> blocks;
  for (const char* id :
       {"easy-video-source-airPlay", "easy-video-source-usbNative", "setup-mouse-button", "easy-bluetooth-button"}) {
    const Placed* block = byDescription(objects, id);
    ASSERT_TRUE(block) << id;
    blocks.push_back(block);
  }
  for (std::size_t a = 0; a < blocks.size(); ++a)
    for (std::size_t b = a + 1; b < blocks.size(); ++b)
      EXPECT_FALSE(blocks[a]->rect.intersects(blocks[b]->rect))
          << blocks[a]->description << " " << xwindow::describe(blocks[a]->rect) << " overlaps "
          << blocks[b]->description << " " << xwindow::describe(blocks[b]->rect);
}

// The Mouse Setup panel beside the waiting screen: its title and cards whole,
// nothing wider than the scrolling column that holds it (which scrolls only
// down), the title read off the screen as it is drawn.
void EasyWaitingScalesDesktop::expectMouseSetupWhole(const std::string& shot) {
  ASSERT_TRUE(session_.find("id:setup-mouse-button", "push button", 60)) << session_.lastMiss();
  // On a short waiting screen the button is below the fold: scroll down to it as a user does.
  const QRect easy = xwindow::geometry(session_.window());
  xwindow::xdotool({"mousemove", std::to_string(easy.center().x()), std::to_string(easy.center().y()), "click",
                    "--repeat", "10", "5"});
  ASSERT_TRUE(session_.clickInWindow("id:setup-mouse-button", "push button")) << session_.lastMiss();
  std::vector<Placed> objects;
  auto titled = [&] {
    objects = windowLayout("Velmora Mouse Setup");
    for (const auto& o : objects)
      if (o.name == "Setup Mouse Control") return true;
    return false;
  };
  ASSERT_TRUE(waitUntil(titled, std::chrono::seconds(60))) << [&] {
    std::string all;
    for (const auto& o : objects) all += o.role + " [" + o.name + "] [" + o.text + "]\n";
    return all;
  }();
  ASSERT_TRUE(session_.settled());
  ASSERT_TRUE(titled());
  runCommand({"import", "-window", "root",
              (std::filesystem::path(binaryDir()) / "screenshots" / (shot + "-scale-" + factor_ + ".png")).string()},
             {}, std::chrono::seconds(30));

  // The column the content scrolls in: on the title's way up, the object
  // just below the one it shares with the scroll bar.
  auto ancestors = [&](int index) {
    std::vector<int> up;
    for (int at = objects[std::size_t(index)].parent; at >= 0; at = objects[std::size_t(at)].parent) up.push_back(at);
    return up;
  };
  int titleAt = -1, barAt = -1;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].name == "Setup Mouse Control") titleAt = int(i);
    if (objects[i].role == "scroll bar") barAt = int(i);
  }
  ASSERT_GE(barAt, 0) << "no scroll bar";
  const std::vector<int> titleUp = ancestors(titleAt), barUp = ancestors(barAt);
  int viewport = titleAt;
  for (int at : titleUp) {
    if (std::find(barUp.begin(), barUp.end(), at) != barUp.end()) break;
    viewport = at;
  }
  const QRect column = objects[std::size_t(viewport)].rect;
  const Placed* title = &objects[std::size_t(titleAt)];
  int labels = 0;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Placed& o = objects[i];
    if (o.rect.isEmpty()) continue;
    SCOPED_TRACE(o.role + " " + (o.text.empty() ? o.name : o.text));
    if (o.role == "label") {
      ++labels;
      for (const std::string& said : {o.text, o.name}) EXPECT_EQ(said.find("…"), std::string::npos) << "cut";
    }
    const std::vector<int> up = ancestors(int(i));
    if (std::find(up.begin(), up.end(), viewport) == up.end()) continue;
    if (o.rect.top() > column.bottom()) continue;  // below, reached by scrolling down
    EXPECT_GE(o.rect.left(), column.left()) << xwindow::describe(o.rect) << " in " << xwindow::describe(column);
    EXPECT_LE(o.rect.right(), column.right()) << xwindow::describe(o.rect) << " in " << xwindow::describe(column);
  }
  EXPECT_GE(labels, 6);
  // The panel is a window of its own: its place on the X server is the root's.
  const QRect device(int(title->rect.x() * placed_.toDevice), int(title->rect.y() * placed_.toDevice),
                     int(title->rect.width() * placed_.toDevice), int(title->rect.height() * placed_.toDevice));
  TempDir reads("velmora-mouse-setup-read");
  std::string read;
  EXPECT_TRUE(waitUntil(
      [&] {
        read = readOnScreen(device, reads.path());
        return read.find("Control") != std::string::npos && read.find("Mouse") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << "title reads: " << read;
}

TEST_P(EasyWaitingScalesDesktop, MouseSetupPanelIsWhole) {
  ASSERT_NO_FATAL_FAILURE(launchWaiting());
  expectMouseSetupWhole("easy-mouse-setup");
}

// After a phone whose picture is wider than the default phone's mirrored and
// left, the Easy window keeps the size the picture gave it: the panel beside
// it is as whole as on the first waiting screen.
TEST_P(EasyWaitingScalesDesktop, MouseSetupPanelIsWholeAfterAPhone) {
  AvahiService avahi;
  ASSERT_TRUE(avahi.ready()) << avahi.failure();
  ASSERT_TRUE(programAvailable("ffmpeg"));
  ASSERT_NO_FATAL_FAILURE(launchWaiting(AvahiService::busAddress()));
  ASSERT_TRUE(session_.find("id:easy-video-source-airPlay", "push button", 30)) << session_.lastMiss();
  TempDir work("velmora-scales-phone");
  VideoStreamOptions options;
  options.width = 720;
  options.height = 1280;
  options.frames = 20;
  options.keyframeInterval = 10;
  const auto phone = startMirrorPhone(avahi, {.work = work.path(),
                                              .pinCommand = accessiblePinCommand(),
                                              .stream = makeMirrorStreamFile(work.path(), options, "phone"),
                                              .width = 720,
                                              .height = 1280,
                                              .holdUntil = "leave"});
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(work / "sent"); }, std::chrono::seconds(120)));
  writeFile(work / "leave", "");
  EXPECT_EQ(phone->waitForExit(std::chrono::seconds(60)), 0);
  ASSERT_NO_FATAL_FAILURE(expectMouseSetupWhole("easy-mouse-setup-after-phone"));
}

INSTANTIATE_TEST_SUITE_P(Scales, EasyWaitingScalesDesktop,
                         ::testing::Values(Scale{"1366x768", 1}, Scale{"1920x1080", 1.5}, Scale{"2560x1440", 2}),
                         [](const ::testing::TestParamInfo<Scale>& info) {
                           return std::string(info.param.factor == 1     ? "One"
                                              : info.param.factor == 1.5 ? "OneAndAHalf"
                                                                         : "Two");
                         });

}  // namespace velmora::test
