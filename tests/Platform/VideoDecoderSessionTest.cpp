/*
 * Runs H.264 and HEVC streams through parameter set parsing, decoding and conversion to QImage.
 * Streams encoded on the spot give up their parameter sets from the avcC or hvcC record; these
 * make a format description, the description opens a session, and the session's callback collects
 * pictures for the converter. Expected sizes and pixels come from ffprobe, ffmpeg and plain
 * swscale calls, and some converter tests draw their pictures in memory. A session has to be
 * invalidated before its answers are counted. Held decoders and the shown size belong to no single
 * object, so tests release or clear them.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include <cmath>
#include <cstring>
#include <set>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "Platform/Video/VideoDecoderSession.h"
#include "Platform/Video/VideoFormatDescription.h"
#include "Platform/Video/VideoImageBuffer.h"
#include "Platform/Video/VideoImageConverter.h"
#include "Platform/Video/VideoParameterSets.h"
#include "support/TestSupport.h"
#include "support/VideoStreams.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Parameter sets of an avcC or hvcC record, in record order.
std::vector<Bytes> parameterSetsOfRecord(const Bytes& r, bool hevc) {
  std::vector<Bytes> sets;
  auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(r.at(at) << 8 | r.at(at + 1)); };
  if (!hevc) {
    // In avcC the byte at 5 counts the SPSs, so the first length field starts at 6. One SPS and
    // one PPS are read, which gives the fixed order the tests index by: SPS at 0, PPS at 1.
    std::size_t at = 6, n = u16(at);
    sets.emplace_back(r.begin() + at + 2, r.begin() + at + 2 + n);
    // Steps over the length field, the SPS and the single byte that counts the PPSs. With a
    // 10-byte SPS, `at` goes from 6 to 6 + 2 + 10 + 1 = 19, where the PPS length starts.
    at += 2 + n + 1;
    n = u16(at);
    sets.emplace_back(r.begin() + at + 2, r.begin() + at + 2 + n);
    return sets;
  }
  // In hvcC the byte at 22 counts arrays, which start at 23. An array is one byte with the NAL
  // type in its low six bits, a 16-bit unit count, then units that each follow a 16-bit length.
  std::size_t at = 23;
  for (int array = 0; array < r.at(22); ++array) {
    std::size_t count = u16(at + 1);
    // Moves on to the first unit's length, which leaves the array's type byte three back.
    at += 3;
    int type = r.at(at - 3) & 0x3F;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t n = u16(at);
      // Types 32, 33 and 34 are VPS, SPS and PPS. Units of other types, such as SEI, are stepped
      // over but not kept, so that they cannot shift the indices 0, 1 and 2 the tests use.
      if (type >= 32 && type <= 34) sets.emplace_back(r.begin() + at + 2, r.begin() + at + 2 + n);
      at += 2 + n;
    }
  }
  return sets;
}

// Builds the description from the record's own sets with 4-byte NAL lengths and turns a refusal
// into nullptr. The spans only view `sets`, so the vector has to outlive the create call.
std::shared_ptr<const VideoFormatDescription> describe(const VideoStream& s, bool hevc) {
  auto sets = parameterSetsOfRecord(s.configurationRecord, hevc);
  std::vector<ByteSpan> spans(sets.begin(), sets.end());
  auto d = hevc ? VideoFormatDescription::createFromHEVCParameterSets(spans, 4)
                : VideoFormatDescription::createFromH264ParameterSets(spans, 4);
  return d ? *d : nullptr;
}

// One answer from the session's callback. `reference` is the sample's index in decode order, read
// back from the pointer passed to decodeFrame, and so ties a picture to its sample even when
// pictures come out in another order.
struct Output {
  std::int64_t reference;
  std::int32_t status;
  std::shared_ptr<VideoImageBuffer> image;
  VideoSampleTime pts;
};

// The session stays beside its outputs so that a test can go on using it, for instance to
// invalidate it at a moment of its own choosing.
struct Decoding {
  std::vector<Output> outputs;
  std::unique_ptr<VideoDecoderSession> session;
};

// `prepared`: the session takes a decoder opened ahead, without the
// stream's parameter sets, which then come with the first frame.
Decoding decodeAll(const VideoStream& s, std::shared_ptr<const VideoFormatDescription> d, bool invalidate = true,
                   bool prepared = false) {
  Decoding run;
  std::shared_ptr<void> hold;
  if (prepared) {
    // The hold has to be taken before the session is created. Waiting for the opening to finish
    // makes the startedPrepared() check below certain instead of a matter of timing.
    hold = VideoDecoderSession::holdPreparedDecoders({*d->codec()});
    VideoDecoderSession::waitForPreparedDecoders();
  }
  auto made =
      VideoDecoderSession::create(d, [&run](const std::shared_ptr<void>& ref, std::int32_t status, std::uint32_t,
                                            std::shared_ptr<VideoImageBuffer> image, VideoSampleTime pts) {
        // shared_ptr<void> carries no type, so this cast has to match the int64_t allocated in the
        // loop below.
        run.outputs.push_back({*static_cast<std::int64_t*>(ref.get()), status, std::move(image), pts});
      });
  EXPECT_TRUE(made.has_value());
  if (!made) return run;
  run.session = std::move(*made);
  // Keeps a prepared run honest: without this check, a session that opened its own decoder would
  // pass for one that took the prepared one.
  EXPECT_EQ(run.session->startedPrepared(), prepared);
  for (std::size_t i = 0; i < s.samples.size(); ++i) {
    // A timescale of 1000 keeps times in milliseconds, so a picture's pts.value can be compared
    // with ptsMilliseconds directly.
    auto sample = VideoSampleBuffer::createReady(s.samples[i].data, d, {s.samples[i].ptsMilliseconds, 1000});
    EXPECT_TRUE(sample.has_value());
    auto ref = std::make_shared<std::int64_t>(static_cast<std::int64_t>(i));
    EXPECT_EQ(run.session->decodeFrame(**sample, VideoDecoderSession::decodeFlag1xRealTimePlayback, ref, nullptr),
              VideoStatus::noError);
  }
  // Invalidating brings out the pictures the decoder still holds back; without it there may be
  // fewer outputs than samples.
  if (invalidate) run.session->invalidate();
  return run;
}

// Mean and largest per-channel difference over B, G and R.
std::pair<double, int> compare(const QImage& image, const std::vector<std::uint8_t>& bgra) {
  // `bgra` is tightly packed, while the image is read by scan line because its rows may be padded.
  // In a 98-pixel-wide picture, pixel (2, 1) starts at byte (1 * 98 + 2) * 4 = 400 of `bgra`. The
  // fourth byte of a pixel is left out. An empty image gives 0 / 0, a NaN mean that fails any
  // EXPECT_LT.
  double sum = 0;
  int worst = 0;
  std::size_t count = 0;
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* row = image.constScanLine(y);
    for (int x = 0; x < image.width(); ++x)
      for (int c = 0; c < 3; ++c) {
        int d = std::abs(int(row[x * 4 + c]) - int(bgra[(std::size_t(y) * image.width() + x) * 4 + c]));
        sum += d;
        worst = std::max(worst, d);
        ++count;
      }
  }
  return {sum / double(count), worst};
}

QRect cleanRect(const VideoImageBuffer& b) {
  auto r = b.cleanRect();
  return QRect(int(r.x), int(r.y), int(r.width), int(r.height));
}

}  // namespace

TEST(VideoParameterSets, PictureSizesAgreeWithFfprobe) {
  TempDir dir;
  struct Case {
    std::string codec;
    int width, height;
    std::string pixelFormat;
  };
  // Sizes that are no multiple of the block size force the SPS to code a larger picture and a
  // crop: 98x58 in H.264 takes 7 by 4 macroblocks, or 112x64. 64x48 needs no crop, but its 4:4:4
  // format, like the 10-bit HEVC case, exercises SPS fields that plain 8-bit 4:2:0 leaves at their
  // usual values.
  for (const Case& c : std::vector<Case>{{"h264", 98, 58, "yuv420p"},
                                         {"h264", 64, 48, "yuv444p"},
                                         {"h264", 1170, 36, "yuv420p"},
                                         {"hevc", 98, 58, "yuv420p"},
                                         {"hevc", 72, 40, "yuv420p10le"}}) {
    SCOPED_TRACE(c.codec + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.pixelFormat);
    auto stream = makeVideoStream(
        dir.path(),
        {.codec = c.codec, .width = c.width, .height = c.height, .frames = 1, .pixelFormat = c.pixelFormat});
    auto probe = runCommand(
        {"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", stream.mp4Path.string()});
    ASSERT_EQ(probe.exitCode, 0);
    auto sets = parameterSetsOfRecord(stream.configurationRecord, c.codec == "hevc");
    // An HEVC record lists the VPS first, so its SPS is at index 1; in H.264 the SPS is at 0.
    auto geometry =
        c.codec == "hevc" ? VideoParameterSets::parseHEVCSPS(sets[1]) : VideoParameterSets::parseH264SPS(sets[0]);
    ASSERT_TRUE(geometry.has_value()) << geometry.error();
    // ffprobe prints a line such as 98,58, so the parsed size is put into the same text, newline
    // included.
    EXPECT_EQ(std::to_string(geometry->width()) + "," + std::to_string(geometry->height()) + "\n", probe.out);
    EXPECT_EQ(geometry->bitDepthLuma, c.pixelFormat == "yuv420p10le" ? 10 : 8);
    if (c.codec == "hevc") {
      EXPECT_TRUE(VideoParameterSets::checkHEVCVPS(sets[0]));
      EXPECT_TRUE(VideoParameterSets::checkHEVCPPS(sets[2]));
    } else {
      EXPECT_TRUE(VideoParameterSets::checkH264PPS(sets[1]));
    }
  }
}

TEST(VideoParameterSets, BrokenParameterSetsAreRefused) {
  TempDir dir;
  auto h264 = parameterSetsOfRecord(makeVideoStream(dir.path(), {.frames = 1}, "a").configurationRecord, false);
  auto hevc =
      parameterSetsOfRecord(makeVideoStream(dir.path(), {.codec = "hevc", .frames = 1}, "b").configurationRecord, true);
  // Five bytes hold the NAL header, profile, constraint flags, level and one byte more, so the SPS
  // ends before its picture size.
  Bytes truncatedSPS(h264[0].begin(), h264[0].begin() + 5);
  EXPECT_FALSE(VideoParameterSets::parseH264SPS(truncatedSPS));
  EXPECT_FALSE(VideoParameterSets::parseH264SPS(h264[1]));  // a PPS is no SPS
  EXPECT_FALSE(VideoParameterSets::parseHEVCSPS(Bytes(hevc[1].begin(), hevc[1].begin() + 8)));
  Bytes badVPS = hevc[0];
  // Bytes 0 and 1 are the NAL header, 2 and 3 hold the id and the layer counts, and the reserved
  // bits start at index 4. The flip turns 0xFF into 0x00.
  badVPS[4] ^= 0xFF;  // the reserved 0xFFFF bits
  EXPECT_FALSE(VideoParameterSets::checkHEVCVPS(badVPS));

  std::vector<ByteSpan> sets = {truncatedSPS, h264[1]};
  EXPECT_EQ(VideoFormatDescription::createFromH264ParameterSets(sets, 4).error(), VideoStatus::invalidParameter);
  // Both sets are good now, which leaves the length size as the only thing to refuse: NAL lengths
  // take 1, 2 or 4 bytes, not 3.
  sets = {h264[0], h264[1]};
  EXPECT_EQ(VideoFormatDescription::createFromH264ParameterSets(sets, 3).error(), VideoStatus::invalidParameter);
  std::vector<ByteSpan> hevcSets = {badVPS, hevc[1], hevc[2]};
  EXPECT_EQ(VideoFormatDescription::createFromHEVCParameterSets(hevcSets, 4).error(), VideoStatus::invalidParameter);
}

TEST(VideoDecoderSession, PicturesMatchFfmpegInEveryColourForm) {
  TempDir dir;
  struct Case {
    std::string codec, pixelFormat;
    std::vector<std::string> extra;
  };
  // The cases vary how samples map to RGB: the bt709 matrix, full range in yuvj420p, and ten bits
  // a sample. A converter that ignored one of these would still give a plausible picture, just
  // with shifted colours.
  for (const Case& c : std::vector<Case>{
           {"h264", "yuv420p", {}},
           {"h264", "yuv420p", {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"}},
           {"h264", "yuvj420p", {"-color_range", "pc"}},
           {"hevc", "yuv420p", {}},
           {"hevc", "yuv420p10le", {}}}) {
    SCOPED_TRACE(c.codec + " " + c.pixelFormat + (c.extra.empty() ? "" : " " + c.extra[0]));
    auto stream = makeVideoStream(dir.path(), {.codec = c.codec,
                                               .width = 98,
                                               .height = 58,
                                               .frames = 4,
                                               .pixelFormat = c.pixelFormat,
                                               .extraArguments = c.extra});
    auto reference = referenceFramesBGRA(stream.mp4Path, 98, 58);
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(prepared ? "prepared" : "opened with the stream");
      auto run = decodeAll(stream, describe(stream, c.codec == "hevc"), true, prepared);
      // Both counts are asserted before the loop, since one index reads outputs and reference
      // frames alike.
      ASSERT_EQ(run.outputs.size(), stream.samples.size());
      ASSERT_EQ(reference.size(), stream.samples.size());
      VideoImageConverter converter;
      for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        const Output& o = run.outputs[i];
        ASSERT_EQ(o.status, VideoStatus::noError);
        // Output order is expected to equal decode order here, which is also what lets output i be
        // compared with reference[i].
        EXPECT_EQ(o.reference, std::int64_t(i));
        // The coded picture is kept whole; its clean rectangle is the picture.
        EXPECT_GE(o.image->width(), 98);
        EXPECT_EQ(cleanRect(*o.image), QRect(0, 0, 98, 58));
        QImage image = converter.makeImage(*o.image, cleanRect(*o.image));
        ASSERT_EQ(image.size(), QSize(98, 58));
        auto [mean, worst] = compare(image, reference[i]);
        // A wrong matrix or range shifts large areas and so raises the mean. The looser limit on
        // the worst channel leaves room for rounding and chroma interpolation at sharp edges.
        EXPECT_LT(mean, 1.5);
        EXPECT_LT(worst, 48);
      }
    }
  }
}

TEST(VideoDecoderSession, ReorderedPicturesKeepTheirOwnReferences) {
  TempDir dir;
  // With B-frames the decode order differs from the display order, so a reference or time matched
  // to pictures by mere arrival order would land on the wrong one.
  auto stream = makeVideoStream(dir.path(), {.frames = 9, .keyframeInterval = 9, .bFrames = true});
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "opened with the stream");
    auto run = decodeAll(stream, describe(stream, false), false, prepared);
    std::size_t beforeInvalidate = run.outputs.size();
    EXPECT_LT(beforeInvalidate, stream.samples.size());  // some pictures are held back
    run.session->invalidate();
    ASSERT_EQ(run.outputs.size(), stream.samples.size());
    std::vector<int> seen(stream.samples.size(), 0);
    for (const Output& o : run.outputs) {
      ASSERT_EQ(o.status, VideoStatus::noError);
      // `reference` indexes samples in decode order, so this counts answers per sample. A count of
      // one each means that no sample was lost or answered twice.
      ++seen[o.reference];
      EXPECT_EQ(o.pts.value, stream.samples[o.reference].ptsMilliseconds);
    }
    for (int n : seen) EXPECT_EQ(n, 1);
    // Pictures come out in display order.
    for (std::size_t i = 1; i < run.outputs.size(); ++i)
      EXPECT_LT(run.outputs[i - 1].pts.value, run.outputs[i].pts.value);

    // An invalidated session still gives out its description, but a well-formed frame is now
    // refused by the returned status.
    auto sample = VideoSampleBuffer::createReady(stream.samples[0].data, run.session->formatDescription(), {0, 1000});
    EXPECT_EQ(run.session->decodeFrame(**sample, 0, std::make_shared<std::int64_t>(0), nullptr),
              VideoStatus::invalidSession);
  }
}

// A session takes the prepared decoder and another is opened for the next
// (a stream that turns asks for a new session); once the hold goes, none is
// kept and sessions open their own.
TEST(VideoDecoderSession, PreparedDecodersAreKeptOnlyWhileHeld) {
  TempDir dir;
  auto stream = makeVideoStream(dir.path(), {.frames = 1});
  auto d = describe(stream, false);
  auto ignore = [](const std::shared_ptr<void>&, std::int32_t, std::uint32_t, std::shared_ptr<VideoImageBuffer>,
                   VideoSampleTime) {};
  // Waits first, so that a replacement still being opened has time to get ready. The session lives
  // only until the lambda returns, yet it uses up the decoder it took, so each call needs a fresh
  // one.
  auto startedPrepared = [&] {
    VideoDecoderSession::waitForPreparedDecoders();
    auto session = VideoDecoderSession::create(d, ignore);
    return session && (*session)->startedPrepared();
  };
  auto hold = VideoDecoderSession::holdPreparedDecoders({VideoCodecType::h264});
  EXPECT_TRUE(startedPrepared());
  // True a second time shows that a replacement was opened after the first decoder was taken.
  EXPECT_TRUE(startedPrepared());
  {
    // Another holder's end leaves the decoder to the one still holding.
    auto second = VideoDecoderSession::holdPreparedDecoders({VideoCodecType::h264});
  }
  EXPECT_TRUE(startedPrepared());
  // A codec nobody holds has none.
  auto hevc = makeVideoStream(dir.path(), {.codec = "hevc", .frames = 1});
  VideoDecoderSession::waitForPreparedDecoders();
  auto session = VideoDecoderSession::create(describe(hevc, true), ignore);
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE((*session)->startedPrepared());
  hold.reset();
  EXPECT_FALSE(startedPrepared());
}

// Profiles whose SPS libavcodec lays out otherwise than the standard would
// let the two readings of one SPS differ in size: both layouts are refused.
TEST(VideoParameterSets, ProfilesTheDecoderReadsOtherwiseAreRefused) {
  TempDir dir;
  auto high = parameterSetsOfRecord(
      makeVideoStream(dir.path(), {.frames = 1, .pixelFormat = "yuv444p"}, "high").configurationRecord, false);
  auto baseline =
      parameterSetsOfRecord(makeVideoStream(dir.path(), {.frames = 1}, "baseline").configurationRecord, false);
  // Byte 1 of an SPS is profile_idc. 244 (High 4:4:4 Predictive) puts chroma format and bit depth
  // fields after the SPS id and 66 (Baseline) does not, so these asserts make sure that both
  // layouts are really tried.
  ASSERT_EQ(high[0].at(1), 244);
  ASSERT_EQ(baseline[0].at(1), 66);
  for (int profile : {134, 135, 139, 144})
    for (const Bytes& original : {high[0], baseline[0]}) {
      SCOPED_TRACE(std::to_string(profile) + " over " + std::to_string(original.at(1)));
      Bytes sps = original;
      // Only the profile number changes, so each listed profile is tried once over a body with the
      // extra fields and once over a body without them.
      sps[1] = static_cast<std::uint8_t>(profile);
      EXPECT_FALSE(VideoParameterSets::parseH264SPS(sps));
    }
  // The untouched sets still parse, so the refusals above come from the profile number alone.
  EXPECT_TRUE(VideoParameterSets::parseH264SPS(high[0]));
  EXPECT_TRUE(VideoParameterSets::parseH264SPS(baseline[0]));
}

// A stream that carries larger parameter sets than its description gets no
// picture of their size, from a decoder opened for it or one opened ahead.
TEST(VideoDecoderSession, PicturesLargerThanTheDescriptionAreRefused) {
  TempDir dir;
  auto small = makeVideoStream(dir.path(), {.frames = 1}, "small");
  auto large = makeVideoStream(dir.path(), {.width = 1024, .height = 1024, .frames = 2}, "large");
  auto d = describe(small, false);
  ASSERT_TRUE(d);
  Bytes inBand;
  for (const Bytes& set : parameterSetsOfRecord(large.configurationRecord, false)) {
    // Writes the set's size as a 4-byte big-endian length, the form the description declares. A
    // set of 300 bytes gets 00 00 01 2C.
    for (int shift : {24, 16, 8, 0}) inBand.push_back(static_cast<std::uint8_t>(set.size() >> shift));
    inBand.insert(inBand.end(), set.begin(), set.end());
  }
  // The sets go before the sample's own units, so the decoder meets them ahead of the keyframe
  // that needs them.
  large.samples[0].data.insert(large.samples[0].data.begin(), inBand.begin(), inBand.end());
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "opened");
    std::shared_ptr<void> hold;
    if (prepared) {
      hold = VideoDecoderSession::holdPreparedDecoders({VideoCodecType::h264});
      VideoDecoderSession::waitForPreparedDecoders();
    }
    int pictures = 0, answers = 0;
    auto session = *VideoDecoderSession::create(d, [&](const std::shared_ptr<void>&, std::int32_t, std::uint32_t,
                                                       std::shared_ptr<VideoImageBuffer> image, VideoSampleTime) {
      ++answers;
      pictures += image != nullptr;
    });
    EXPECT_EQ(session->startedPrepared(), prepared);
    for (const auto& frame : large.samples) {
      auto sample = VideoSampleBuffer::createReady(frame.data, d, {frame.ptsMilliseconds, 1000});
      ASSERT_TRUE(sample.has_value());
      // The returned status is left unchecked because a frame may be refused at once or answered
      // without a picture. What matters is that no picture arrives, not even when invalidate
      // flushes the decoder.
      session->decodeFrame(**sample, 0, std::make_shared<int>(0), nullptr);
    }
    session->invalidate();
    EXPECT_EQ(pictures, 0) << answers << " answers";
  }
  // The stream's own size still decodes.
  auto own = decodeAll(small, d);
  ASSERT_EQ(own.outputs.size(), 1u);
  EXPECT_EQ(own.outputs[0].status, VideoStatus::noError);
}

TEST(VideoDecoderSession, UndecodableFramesAreAnsweredOnceWithAnError) {
  TempDir dir;
  auto stream = makeVideoStream(dir.path(), {.frames = 3});
  auto d = describe(stream, false);
  std::vector<std::int32_t> statuses;
  auto session = *VideoDecoderSession::create(d, [&](const std::shared_ptr<void>&, std::int32_t status, std::uint32_t,
                                                     std::shared_ptr<VideoImageBuffer> image, VideoSampleTime) {
    statuses.push_back(status);
    // A picture comes exactly when the status is zero; an error never carries one.
    EXPECT_EQ(image == nullptr, status != 0);
  });
  // A length of 3, then a unit whose first byte gives 0x65 & 0x1F = 5, an IDR slice. The framing
  // is valid, so the fault only shows once the slice itself is read.
  Bytes garbage = {0, 0, 0, 3, 0x65, 0xFF, 0xFF};
  auto sample = VideoSampleBuffer::createReady(garbage, d, {0, 1000});
  std::int32_t status = session->decodeFrame(**sample, 0, std::make_shared<int>(0), nullptr);
  // Flushes the decoder first, so that a late answer is in `statuses` before it is checked.
  session->invalidate();
  // Either refused at once or answered with an error, never both and never silently.
  if (status == 0) EXPECT_EQ(statuses, std::vector<std::int32_t>{VideoStatus::badData});
  else EXPECT_TRUE(statuses.empty());
}

TEST(VideoImageConverter, NV12AndCroppedPicturesConvert) {
  TempDir dir;
  auto stream = makeVideoStream(dir.path(), {.width = 64, .height = 48, .frames = 1});
  auto run = decodeAll(stream, describe(stream, false));
  ASSERT_EQ(run.outputs.size(), 1u);
  // Borrowed from the picture held in `run`, which has to stay alive as long as `yuv` is read.
  const AVFrame* yuv = run.outputs[0].image->frame();

  AVFrame* nv12 = av_frame_alloc();
  nv12->format = AV_PIX_FMT_NV12;
  nv12->width = yuv->width;
  nv12->height = yuv->height;
  ASSERT_EQ(av_frame_get_buffer(nv12, 0), 0);
  // Source and target have the same size, so swscale only interleaves the two chroma planes into
  // one and no scaling blurs the comparison.
  SwsContext* sws = sws_getContext(yuv->width, yuv->height, AV_PIX_FMT_YUV420P, yuv->width, yuv->height,
                                   AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
  sws_scale(sws, yuv->data, yuv->linesize, 0, yuv->height, nv12->data, nv12->linesize);
  sws_freeContext(sws);
  VideoImageBuffer nv12Buffer(nv12);
  // `nv12Buffer` is read after this point, so it depends on holding its own reference to the
  // frame's data.
  av_frame_free(&nv12);

  VideoImageConverter converter;
  QImage fromYUV = converter.makeImage(*run.outputs[0].image, QRect(0, 0, 64, 48));
  QImage fromNV12 = converter.makeImage(nv12Buffer, QRect(0, 0, 64, 48));
  ASSERT_FALSE(fromNV12.isNull());
  // compare() needs tightly packed rows. 64 pixels take 256 bytes, a multiple of 16 pixels with no
  // padding, so the whole buffer can be copied at once.
  std::vector<std::uint8_t> reference(fromYUV.constBits(), fromYUV.constBits() + fromYUV.sizeInBytes());
  EXPECT_LT(compare(fromNV12, reference).first, 5.0);  // only chroma interpolation differs

  QImage part = converter.makeImage(*run.outputs[0].image, QRect(16, 8, 32, 16));
  ASSERT_EQ(part.size(), QSize(32, 16));
  // The crop starts at (16, 8), so its first pixel has to be that pixel of the full picture.
  EXPECT_EQ(part.pixel(0, 0), fromYUV.pixel(16, 8));
  // 40 + 32 = 72 passes the right edge at 64; such a rectangle gives a null image and is not
  // clipped.
  EXPECT_TRUE(converter.makeImage(*run.outputs[0].image, QRect(40, 0, 32, 16)).isNull());
}

namespace {

// A 4:2:0 picture of one grey level.
std::unique_ptr<VideoImageBuffer> greyPicture(int width, int height, int luma) {
  // Full range makes the luma value the grey level itself, and chroma of 128 adds no colour, so
  // qGray can tell pictures apart by which side of 128 they fall on.
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  frame->color_range = AVCOL_RANGE_JPEG;
  if (av_frame_get_buffer(frame, 0) != 0) return nullptr;
  for (int y = 0; y < height; ++y) std::memset(frame->data[0] + y * frame->linesize[0], luma, width);
  for (int plane : {1, 2})
    for (int y = 0; y < height / 2; ++y) std::memset(frame->data[plane] + y * frame->linesize[plane], 128, width / 2);
  auto buffer = std::make_unique<VideoImageBuffer>(frame);
  av_frame_free(&frame);
  return buffer;
}

}  // namespace

// An image handed out is never written again while anyone holds it; once
// let go, its memory serves a later picture; a copy outlives the converter.
TEST(VideoImageConverter, PooledImagesAreWrittenAgainOnlyOnceLetGo) {
  auto dark = greyPicture(64, 48, 40), bright = greyPicture(64, 48, 220);
  ASSERT_TRUE(dark && bright);
  const QRect all(0, 0, 64, 48);
  QImage kept;
  std::set<const uchar*> pooled;
  {
    VideoImageConverter converter;
    std::vector<QImage> held;
    // Asks for one image more than the pool holds, so the last one has to get memory of its own.
    // Even indices are dark and odd ones bright, which makes an overwritten image show.
    for (std::size_t i = 0; i < VideoImageConverter::poolCapacity + 1; ++i)
      held.push_back(converter.makeImage(i % 2 ? *bright : *dark, all));
    std::set<const uchar*> distinct;
    for (std::size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(qGray(held[i].pixel(10, 10)) > 128, i % 2 == 1) << i;  // none overwritten by a later one
      // constBits leaves shared pixels where they are; bits() would detach the image first and
      // give the address of a copy.
      distinct.insert(held[i].constBits());
      if (i < VideoImageConverter::poolCapacity) pooled.insert(held[i].constBits());
    }
    EXPECT_EQ(distinct.size(), held.size());

    // `pooled` keeps bare addresses, not images, so clearing `held` really lets every image go.
    held.clear();
    QImage again = converter.makeImage(*bright, all);
    EXPECT_TRUE(pooled.count(again.constBits())) << "a let-go image is reused";
    EXPECT_GT(qGray(again.pixel(10, 10)), 128);
    kept = converter.makeImage(*dark, all);
    // `again` is still held, so its memory must not serve this picture.
    EXPECT_NE(kept.constBits(), again.constBits());
  }
  // Reads the very last pixel after the converter is gone, which needs the image to keep its whole
  // memory alive.
  EXPECT_LT(qGray(kept.pixel(63, 47)), 128);
}

namespace {

// A tall 4:2:0 picture of soft gradients with a sharp-edged block, in
// limited range.
std::unique_ptr<VideoImageBuffer> gradientPicture(int width, int height) {
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame, 0) != 0) return nullptr;
  // Luma runs from 20 at the top left to 20 + 180 * 1232 / 1234 = 199 at the bottom right of a
  // 390x844 picture, with a block of 230 inside. The slopes would show a band converted at the
  // wrong offset, and the block gives scaling hard edges.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool block = x > width / 3 && x < width / 2 && y > height / 4 && y < height / 2;
      frame->data[0][y * frame->linesize[0] + x] = std::uint8_t(block ? 230 : 20 + 180 * (x + y) / (width + height));
    }
  for (int plane : {1, 2})
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x)
        frame->data[plane][y * frame->linesize[plane] + x] =
            std::uint8_t(plane == 1 ? 60 + y * 120 / height : 200 - x * 120 / width);
  auto buffer = std::make_unique<VideoImageBuffer>(frame);
  av_frame_free(&frame);
  return buffer;
}

}  // namespace

// A tall picture converts band by band, on two threads, exactly as one
// swscale call converts it; told a smaller shown size, the converter gives
// each pooled image a copy at that size that looks like a smooth paint of the
// picture at that size, and none for another size, once the size is cleared,
// or for an image outside the pool.
TEST(VideoImageConverter, BandsConvertLikeOneCallAndPooledImagesGetAShownCopy) {
  constexpr int width = 390, height = 844;
  auto picture = gradientPicture(width, height);
  ASSERT_TRUE(picture);
  const AVFrame* yuv = picture->frame();
  // Rows a multiple of 16 pixels wide, as the converter takes them.
  QImage whole(400, height, QImage::Format_RGB32);
  SwsContext* sws = sws_getContext(400, height, AV_PIX_FMT_YUV420P, 400, height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr,
                                   nullptr, nullptr);
  std::uint8_t* planes[4] = {whole.bits(), nullptr, nullptr, nullptr};
  int strides[4] = {int(whole.bytesPerLine()), 0, 0, 0};
  sws_scale(sws, yuv->data, yuv->linesize, 0, height, planes, strides);
  sws_freeContext(sws);

  const QSize shown(130, 281);
  // This is a static setting, made before the images are converted so that the copies can be made
  // along with them.
  VideoImageConverter::setShownSize(shown);
  VideoImageConverter converter;
  std::vector<QImage> held;
  for (std::size_t i = 0; i < VideoImageConverter::poolCapacity; ++i) {
    held.push_back(converter.makeImage(*picture, QRect(0, 0, width, height)));
    ASSERT_EQ(held.back().size(), QSize(width, height));
    // Compares bytes without any tolerance: a seam between bands, where chroma is interpolated
    // from neighbouring rows, would show up here.
    for (int y = 0; y < height; ++y)
      ASSERT_EQ(std::memcmp(held.back().constScanLine(y), whole.constScanLine(y), width * 4), 0) << "row " << y;
  }
  QImage smooth(shown, QImage::Format_RGB32);
  {
    // The painter has to end before `smooth` is read, hence the scope. The extra columns are cut
    // off first, or scaling would blend them into the right edge.
    QPainter painter(&smooth);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(QPointF(0, 0), QSizeF(shown)), whole.copy(0, 0, width, height));
  }
  for (const QImage& image : held) {
    const QImage copy = VideoImageConverter::shownCopy(image, shown);
    ASSERT_EQ(copy.size(), shown);
    std::vector<std::uint8_t> reference(std::size_t(shown.width()) * shown.height() * 4);
    for (int y = 0; y < shown.height(); ++y)
      std::memcpy(reference.data() + std::size_t(y) * shown.width() * 4, smooth.constScanLine(y), shown.width() * 4);
    auto [mean, worst] = compare(copy, reference);
    EXPECT_LT(mean, 1.0);
    EXPECT_LT(worst, 40);  // the block's edges fall a fraction of a pixel apart
    // A copy is given for its exact size only; 129x280 is not served by the one at 130x281.
    EXPECT_TRUE(VideoImageConverter::shownCopy(image, shown - QSize(1, 1)).isNull());
  }
  // Every pooled image is held: the next one is the caller's alone, with no copy.
  const QImage outside = converter.makeImage(*picture, QRect(0, 0, width, height));
  EXPECT_TRUE(VideoImageConverter::shownCopy(outside, shown).isNull());

  held.clear();
  VideoImageConverter::setShownSize({});
  // The pooled images had copies at this size a moment ago, so a null result shows that no stale
  // copy is handed out.
  const QImage again = converter.makeImage(*picture, QRect(0, 0, width, height));
  EXPECT_TRUE(VideoImageConverter::shownCopy(again, shown).isNull());
  VideoImageConverter::setShownSize({width * 2, height * 2});  // larger than the picture: scaled as painted
  EXPECT_TRUE(
      VideoImageConverter::shownCopy(converter.makeImage(*picture, QRect(0, 0, width, height)), {width * 2, height * 2})
          .isNull());
  // Clears the setting for the tests that run after this one in the same process.
  VideoImageConverter::setShownSize({});
}
