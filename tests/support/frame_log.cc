/*
 * Parses the view's frame log, one JSON object per line whose "lines" member holds the frame's
 * text, and polls it under the main loop until a wanted frame appears. ReadFrameLog rereads the
 * whole file on each call, so WaitForFrame rescans every frame on each poll and returns the oldest
 * one that matches.
 */
#include "frame_log.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <sstream>

#include "host_harness.h"

namespace corvel_test {

std::vector<FrameLines> ReadFrameLog(const std::string& path) {
  std::vector<FrameLines> frames;
  std::istringstream log(ReadFileOrEmpty(path));
  for (std::string line; std::getline(log, line);) {
    g_autoptr(JsonParser) parser = json_parser_new();
    if (!json_parser_load_from_data(parser, line.c_str(), -1, nullptr) ||
        !JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser))) {
      continue;  // A line the view is still writing.
    }
    // A missing or non-array "lines" member still yields a frame, an empty one, and non-string
    // elements are dropped.
    frames.push_back(StringListMember(json_node_get_object(json_parser_get_root(parser)), "lines"));
  }
  return frames;
}

FrameLines WaitForFrame(const std::string& path,
                        const std::function<bool(const FrameLines&)>& wanted,
                        const std::string& what) {
  FrameLines found;
  const bool drawn = RunUntil([&] {
    for (const FrameLines& frame : ReadFrameLog(path)) {
      if (wanted(frame)) {
        found = frame;
        return true;
      }
    }
    return false;
  });
  // On timeout the returned frame is empty, and the message shows the last frame read, which is
  // nothing when the log is missing or empty.
  if (!drawn) {
    std::vector<FrameLines> frames = ReadFrameLog(path);
    std::string last;
    for (const std::string& line : frames.empty() ? FrameLines{} : frames.back())
      last += line + "\n";
    ADD_FAILURE() << "The view drew no frame with " << what << "; its last frame:\n" << last;
  }
  return found;
}

bool FrameShows(const FrameLines& frame, const std::string& text) {
  for (const std::string& line : frame) {
    // A substring match, so "F9" is also found in a line reading "Ctrl+F9".
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvel_test
