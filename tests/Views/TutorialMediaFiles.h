#pragma once

#include <filesystem>
#include <string>

#include "support/TestSupport.h"

namespace velmora::test {

// Tutorial media made at test time by ffmpeg and ImageMagick.
struct TutorialMediaFiles {
  // An H.264 MP4 of ffmpeg's test pattern (moving counter included), with a
  // 1 kHz tone track when `tone` is set; `streamable` puts the index (moov)
  // first, so that a player reading over HTTP can start without seeking.
  static bool video(const std::filesystem::path& file, int width, int height, double seconds, int frameRate,
                    bool tone = false, bool streamable = false) {
    std::vector<std::string> argv{"ffmpeg",
                                  "-v",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                      ":rate=" + std::to_string(frameRate) + ":duration=" + std::to_string(seconds)};
    if (tone)
      argv.insert(argv.end(),
                  {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=" + std::to_string(seconds)});
    argv.insert(argv.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "0"});
    if (tone) argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "128k"});
    if (streamable) argv.insert(argv.end(), {"-movflags", "+faststart"});
    argv.push_back(file.string());
    return runCommand(argv, {}, std::chrono::seconds(60)).exitCode == 0 && std::filesystem::exists(file);
  }
  // Three solid colours, one after another, repeating.
  static bool animatedGif(const std::filesystem::path& file) {
    return runCommand({"convert", "-delay", "15", "-size", "96x64", "xc:red", "xc:lime", "xc:blue", "-loop", "0",
                       file.string()})
               .exitCode == 0;
  }
  static bool png(const std::filesystem::path& file) {
    return runCommand({"convert", "-size", "96x64", "gradient:orange-purple", file.string()}).exitCode == 0;
  }
  static int frameCount(const std::filesystem::path& file) {
    auto r = runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                         "stream=nb_read_frames", "-of", "default=nokey=1:noprint_wrappers=1", file.string()});
    return r.exitCode == 0 ? std::stoi(r.out) : -1;
  }
};

}  // namespace velmora::test
