// The Easy waiting screen of the real velmora at scales 1, 1.5 and 2
// (QT_SCALE_FACTOR on a screen of the size a user has at that scale), on a
// desktop with no Avahi so that the AirPlay card carries its longest text:
// read over AT-SPI, no label is cut with an ellipsis, every label of a card
// lies inside its card, and the cards and the input buttons do not overlap.
#include <gtest/gtest.h>

#include <QRect>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "Views/Easy/XWindowGeometry.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"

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

std::vector<Placed> waitingLayout() {
  auto r = runCommand({python(), sourcePath("tests/peers/atspi_layout.py"), "Velmora", "Velmora", "20"}, {},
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

class EasyWaitingScalesDesktop : public ::testing::TestWithParam<Scale> {};

}  // namespace

TEST_P(EasyWaitingScalesDesktop, NoLabelIsCutAndNoCardOverlapsAnother) {
  const Scale scale = GetParam();
  VelmoraDesktopSession session(std::string(scale.screen) + "x24");
  ASSERT_TRUE(session.ready()) << session.failure();
  ASSERT_TRUE(session.storeReturningUser("dark"));
  TempDir nothing("velmora-scales-no-bus");
  std::ostringstream factor;
  factor << scale.factor;
  ASSERT_TRUE(session.launch({binaryPath("/src/velmora")},
                             {{"QT_SCALE_FACTOR", factor.str()},
                              {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nothing / "system_bus_socket").string()}}));
  ASSERT_TRUE(session.settled());

  // AT-SPI's places against the X server's: the press lands where the button is drawn.
  auto start = session.find("Start AirPlay mirroring", "push button", 30);
  ASSERT_TRUE(start) << session.lastMiss();
  auto frame = session.find("Velmora", "frame", 10);
  ASSERT_TRUE(frame) << session.lastMiss();
  const QRect window = xwindow::geometry(session.window());
  ASSERT_GT((*frame)["width"].get<int>(), 0);
  const double toDevice = double(window.width()) / (*frame)["width"].get<int>();
  const int x =
      window.x() +
      int(((*start)["x"].get<int>() - (*frame)["x"].get<int>() + (*start)["width"].get<int>() / 2) * toDevice);
  const int y =
      window.y() +
      int(((*start)["y"].get<int>() - (*frame)["y"].get<int>() + (*start)["height"].get<int>() / 2) * toDevice);
  xwindow::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});

  // Settled: both cards there and the AirPlay one telling what is missing.
  std::vector<Placed> objects;
  const bool shown = waitUntil(
      [&] {
        objects = waitingLayout();
        const Placed* airPlay = byDescription(objects, "easy-video-source-airPlay");
        return airPlay && byDescription(objects, "easy-video-source-usbNative") &&
               byDescription(objects, "easy-bluetooth-button") && airPlay->name.find("Avahi") != std::string::npos;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(shown) << objects.size() << " objects";
  ASSERT_TRUE(session.settled());
  objects = waitingLayout();
  runCommand(
      {"import", "-window", "root",
       (std::filesystem::path(binaryDir()) / "screenshots" / ("easy-waiting-scale-" + factor.str() + ".png")).string()},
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
    return readOnScreen(QRect(window.x() + int((o.rect.x() - (*frame)["x"].get<int>()) * toDevice),
                              window.y() + int((o.rect.y() - (*frame)["y"].get<int>()) * toDevice),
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

INSTANTIATE_TEST_SUITE_P(Scales, EasyWaitingScalesDesktop,
                         ::testing::Values(Scale{"1366x768", 1}, Scale{"1920x1080", 1.5}, Scale{"2560x1440", 2}),
                         [](const ::testing::TestParamInfo<Scale>& info) {
                           return std::string(info.param.factor == 1     ? "One"
                                              : info.param.factor == 1.5 ? "OneAndAHalf"
                                                                         : "Two");
                         });

}  // namespace velmora::test
