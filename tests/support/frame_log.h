// Reads the frame log of the stand-in view (FLUTTER_STANDIN_FRAME_LOG): the lines of each new
// frame it drew, in order.
#ifndef TESTS_SUPPORT_FRAME_LOG_H_
#define TESTS_SUPPORT_FRAME_LOG_H_

#include <functional>
#include <string>
#include <vector>

namespace corvel_test {

// The environment variable that makes the view write its frames to a file.
inline constexpr const char* kFrameLogVariable = "FLUTTER_STANDIN_FRAME_LOG";

using FrameLines = std::vector<std::string>;

// Every frame in the log at `path`, oldest first; empty when there is none yet.
std::vector<FrameLines> ReadFrameLog(const std::string& path);

// Waits (running the main loop) until a frame in the log satisfies `wanted` and returns it; empty
// lines and a test failure naming `what` on timeout.
FrameLines WaitForFrame(const std::string& path,
                        const std::function<bool(const FrameLines&)>& wanted,
                        const std::string& what);

// Whether one of the frame's lines contains `text`.
bool FrameShows(const FrameLines& frame, const std::string& text);

}  // namespace corvel_test

#endif  // TESTS_SUPPORT_FRAME_LOG_H_
