/*
 * Judges whether property-list bytes may go to the library's recursive parser, by measuring their
 * nesting without building a tree. checkShape looks at the first eight bytes: the binary form goes
 * to a BinaryShape, other bytes to a scan that counts XML tags. For the binary form, check()
 * validates the trailer and stores the widths, object count and table position, and the walk over
 * the object graph then depends on them. A refusal travels up as a message in std::unexpected;
 * success carries no value.
 */
#include "Platform/Storage/PlistValue.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::Plist {
namespace {

using Refusal = std::unexpected<std::string>;

constexpr std::size_t headerBytes = 8;
constexpr std::size_t trailerBytes = 32;

// Most significant byte first, so the bytes 01 02 give 258. It does no bounds check: callers
// establish the range first, and a width above 8 would push the leading bytes out of the result.
std::uint64_t bigEndian(ByteSpan bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

// The binary form, "bplist00": objects, then the offset table, then the trailer.
class BinaryShape {
 public:
  BinaryShape(ByteSpan body, std::size_t maximumDepth) : body_(body), maximumDepth_(maximumDepth) {}

  std::expected<void, std::string> check() {
    // The subtraction below would wrap on a shorter body, and the trailer reads would then land
    // outside it.
    if (body_.size() < headerBytes + trailerBytes) return Refusal("binary property list shorter than its trailer");
    std::size_t trailer = body_.size() - trailerBytes;
    offsetWidth_ = body_[trailer + 6];
    refWidth_ = body_[trailer + 7];
    std::uint64_t objects = bigEndian(body_, trailer + 8, 8);
    std::uint64_t top = bigEndian(body_, trailer + 16, 8);
    std::uint64_t table = bigEndian(body_, trailer + 24, 8);
    // A width of zero would divide by zero in the table check below, and one above 8 would not fit
    // bigEndian's result.
    if (offsetWidth_ < 1 || offsetWidth_ > 8 || refWidth_ < 1 || refWidth_ > 8)
      return Refusal("binary property list with invalid integer widths");
    // Every object takes at least one byte of the body and one offset.
    if (objects == 0 || objects > trailer) return Refusal("binary property list claims more objects than it holds");
    if (top >= objects) return Refusal("binary property list top object out of range");
    // Divides instead of multiplying so that a huge object count cannot overflow. With the table
    // at 50, the trailer at 60 and two-byte offsets there is room for 5 objects, so a claim of 6
    // is refused.
    if (table < headerBytes || table > trailer || (trailer - table) / offsetWidth_ < objects)
      return Refusal("binary property list offset table out of range");
    // One-byte references can name 256 objects. Width 8 is left out because shifting a 64-bit
    // value by 64 is undefined.
    if (refWidth_ < 8 && objects > (std::uint64_t{1} << (8 * refWidth_)))
      return Refusal("binary property list has more objects than its references can name");
    objectCount_ = static_cast<std::size_t>(objects);
    table_ = static_cast<std::size_t>(table);
    keyChecked_.assign(objectCount_, false);
    return walk(static_cast<std::size_t>(top));
  }

 private:
  // An open object is on the walk's stack, so meeting it again means a cycle. A done one has its
  // final size and height and can be counted without opening it again.
  enum class Mark : std::uint8_t { unseen, open, done };
  struct Frame {
    std::size_t object;
    std::size_t refsAt;    // first reference byte
    std::size_t refCount;  // dictionaries: keys and values
    std::size_t next = 0;
  };

  // The index must be below objectCount_. The result is unchecked input, which callers compare
  // with headerBytes and table_ before reading there.
  std::size_t offsetOf(std::size_t object) const {
    return static_cast<std::size_t>(bigEndian(body_, table_ + object * offsetWidth_, offsetWidth_));
  }

  // A length nibble of 15 is followed by an integer object holding the length.
  std::expected<std::pair<std::size_t, std::size_t>, std::string> lengthAt(std::size_t at, std::uint8_t nibble) const {
    // The pair is the length and the position of the first payload byte: nibble 3 at position 20
    // gives 3 and 21.
    if (nibble != 0x0F) return std::pair{std::size_t{nibble}, at + 1};
    if (at + 2 > table_) return Refusal("binary property list length runs past its objects");
    std::uint8_t marker = body_[at + 1];
    // The low nibble is a power of two. With the object at 20 and marker 0x11 at 21, the length
    // fills bytes 22 and 23 and the payload starts at 24.
    std::size_t width = std::size_t{1} << (marker & 0x0F);
    // Ending the length at or before table_ also keeps the callers' subtractions from table_ from
    // wrapping.
    if ((marker & 0xF0) != 0x10 || width > 8 || at + 2 + width > table_)
      return Refusal("binary property list with an invalid length");
    std::uint64_t length = bigEndian(body_, at + 2, width);
    if (length > body_.size()) return Refusal("binary property list length larger than its body");
    return std::pair{static_cast<std::size_t>(length), at + 2 + width};
  }

  // The container's references, or nothing for a scalar.
  std::expected<std::optional<Frame>, std::string> open(std::size_t object) const {
    std::size_t at = offsetOf(object);
    if (at < headerBytes || at >= table_) return Refusal("binary property list object offset out of range");
    std::uint8_t marker = body_[at];
    std::uint8_t kind = marker >> 4;
    // Only these three kinds lead to further objects. The payload of other kinds is not examined
    // here.
    if (kind != 0xA && kind != 0xC && kind != 0xD) return std::optional<Frame>();
    auto length = lengthAt(at, marker & 0x0F);
    if (!length) return std::unexpected(length.error());
    auto [count, refsAt] = *length;
    // A dictionary lists its key references first and then its values, so 3 entries take 6
    // references.
    std::size_t refs = kind == 0xD ? count * 2 : count;
    // The first test catches an overflow in the doubling, the second a list of references that
    // would run into the offset table.
    if (refs / (kind == 0xD ? 2 : 1) != count || refs > (table_ - refsAt) / refWidth_)
      return Refusal("binary property list container runs past its objects");
    if (kind == 0xD) {
      for (std::size_t i = 0; i < count; ++i) {
        auto key = static_cast<std::size_t>(bigEndian(body_, refsAt + i * refWidth_, refWidth_));
        if (auto fit = checkKey(key); !fit) return std::unexpected(fit.error());
      }
    }
    return std::optional<Frame>(Frame{object, refsAt, refs});
  }

  // A key must be a string without a NUL: the library asserts (and so
  // aborts) when it hands out a key whose length disagrees with strlen.
  std::expected<void, std::string> checkKey(std::size_t key) const {
    // Keys are read here before the walk reaches them as children, so their range has to be tested
    // here too.
    if (key >= objectCount_) return Refusal("binary property list reference out of range");
    if (keyChecked_[key]) return {};
    std::size_t at = offsetOf(key);
    if (at < headerBytes || at >= table_) return Refusal("binary property list object offset out of range");
    std::uint8_t kind = body_[at] >> 4;
    if (kind != 0x5 && kind != 0x6) return Refusal("binary property list key is not a string");
    auto length = lengthAt(at, body_[at] & 0x0F);
    if (!length) return std::unexpected(length.error());
    auto [units, start] = *length;
    std::size_t width = kind == 0x6 ? 2 : 1;
    // For kind 6 the length counts two-byte units, not bytes, hence the division by width.
    if (units > (table_ - start) / width) return Refusal("binary property list string runs past its objects");
    for (std::size_t i = 0; i < units; ++i) {
      // A two-byte unit is NUL when both its bytes are zero; 00 41 is a letter and passes.
      bool nul = width == 1 ? body_[start + i] == 0 : (body_[start + 2 * i] | body_[start + 2 * i + 1]) == 0;
      if (nul) return Refusal("binary property list key holds a NUL character");
    }
    keyChecked_[key] = true;
    return {};
  }

  // Depth first without recursion. Each object is opened once; a shared one
  // counts again for every place it appears, as the parsed tree holds a copy
  // there, and its height still counts toward the depth.
  std::expected<void, std::string> walk(std::size_t top) {
    std::vector<Mark> marks(objectCount_, Mark::unseen);
    // Counts start at 1 for the object itself. An array naming a scalar twice expands to 3, and an
    // array naming that array twice to 1 + 3 + 3 = 7, though just three objects are stored.
    std::vector<std::uint64_t> expanded(objectCount_, 1);
    // A scalar keeps height 0. A container ends one above its tallest child, so one that holds
    // only scalars has height 1.
    std::vector<std::uint32_t> height(objectCount_, 0);
    const std::uint64_t budget = body_.size();
    std::vector<Frame> stack;
    auto enter = [&](std::size_t object) -> std::expected<void, std::string> {
      auto frame = open(object);
      if (!frame) return std::unexpected(frame.error());
      if (!*frame) {
        marks[object] = Mark::done;
        return {};
      }
      // Tested after scalars have returned, so a scalar inside the deepest permitted container is
      // still accepted.
      if (stack.size() >= maximumDepth_) return Refusal("property list nested too deeply");
      marks[object] = Mark::open;
      stack.push_back(**frame);
      return {};
    };
    // A scalar at the top leaves the stack empty and the loop below does not run.
    if (auto entered = enter(top); !entered) return entered;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      // With its references used up, the container's count and height are final and are passed to
      // the parent now on top of the stack.
      if (frame.next == frame.refCount) {
        std::size_t finished = frame.object;
        marks[finished] = Mark::done;
        height[finished] += 1;
        stack.pop_back();
        if (!stack.empty()) {
          std::size_t parent = stack.back().object;
          expanded[parent] += expanded[finished];
          if (height[finished] > height[parent]) height[parent] = height[finished];
          if (expanded[parent] > budget) return Refusal("property list expands to more objects than its body holds");
        }
        continue;
      }
      std::size_t child = static_cast<std::size_t>(bigEndian(body_, frame.refsAt + frame.next * refWidth_, refWidth_));
      ++frame.next;
      if (child >= objectCount_) return Refusal("binary property list reference out of range");
      if (marks[child] == Mark::open) return Refusal("property list refers to itself");
      if (marks[child] == Mark::done) {
        // The open containers plus those inside the shared child give the depth at this place: 60
        // open and a height of 5 make 65, too deep for a limit of 64.
        if (stack.size() + height[child] > maximumDepth_) return Refusal("property list nested too deeply");
        std::size_t parent = frame.object;
        expanded[parent] += expanded[child];
        if (height[child] > height[parent]) height[parent] = height[child];
        if (expanded[parent] > budget) return Refusal("property list expands to more objects than its body holds");
        continue;
      }
      // Copied because enter may push onto the stack, which can move its storage and leave frame
      // dangling.
      std::size_t parent = frame.object;
      if (auto entered = enter(child); !entered) return entered;
      // A container is still open at this point and adds its count when it finishes, so adding it
      // here would count it twice.
      if (marks[child] == Mark::done) expanded[parent] += 1;  // a scalar
    }
    return {};
  }

  ByteSpan body_;
  std::size_t maximumDepth_;
  std::size_t offsetWidth_ = 0;
  std::size_t refWidth_ = 0;
  std::size_t objectCount_ = 0;
  // Besides locating the offsets, this marks the end of the area that objects and their lengths
  // must stay within.
  std::size_t table_ = 0;
  // Each key object is scanned once however many dictionaries share it.
  mutable std::vector<bool> keyChecked_;
};

// The XML form: only the nesting of elements matters; the library's own
// parser refuses what is not well formed.
std::expected<void, std::string> checkXml(std::string_view text, std::size_t maximumDepth) {
  // Counts elements now open. A string element takes a level while it is open, just as a
  // dictionary does.
  std::size_t depth = 0;
  // The <plist> element wraps the root value.
  const std::size_t deepest = maximumDepth + 1;
  // A missing terminator moves the position to the end of the text, which ends the scan.
  auto skipPast = [&](std::size_t& at, std::string_view end) {
    std::size_t found = text.find(end, at);
    at = found == std::string_view::npos ? text.size() : found + end.size();
  };
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    std::string_view rest = text.substr(at);
    // The specific openers come before the general one, since a comment or CDATA section may hold
    // angle brackets that must not count as tags.
    if (rest.starts_with("<?")) {
      skipPast(at, "?>");
    } else if (rest.starts_with("<!--")) {
      skipPast(at, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast(at, "]]>");
    } else if (rest.starts_with("<!") || rest.starts_with("</")) {
      // The test for zero keeps a stray closing tag from wrapping the unsigned depth. Declarations
      // share this branch but leave the depth alone.
      if (rest.starts_with("</") && depth > 0) --depth;
      skipPast(at, ">");
    } else {
      std::size_t close = text.find('>', at);
      if (close == std::string_view::npos) break;
      // A slash before the bracket marks an empty element, which opens nothing; the short circuit
      // then skips the increment.
      if (text[close - 1] != '/' && ++depth > deepest) return Refusal("property list nested too deeply");
      at = close + 1;
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> checkShape(ByteSpan body, std::size_t maximumDepth) {
  // The size test comes first so that memcmp does not read past a shorter body.
  if (body.size() >= headerBytes && std::memcmp(body.data(), "bplist00", headerBytes) == 0)
    return BinaryShape(body, maximumDepth).check();
  return checkXml(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), maximumDepth);
}

}  // namespace velmora::Plist
