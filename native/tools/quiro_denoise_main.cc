// quiro-denoise: runs a recording, or the microphone, through an Isolator.
//
//   quiro-denoise IN OUT [--mode denoise|voice-gate|bypass] [--scores FILE.csv]
//                 [--plot FILE.png] [--output-rate HZ] [--channels N]
//   quiro-denoise --live [--source NAME] [--sink NAME] [--mode ...] [--verbose]
//
// Any problem is one line on stderr and exit status 2 (kUsage tells the rest).

#include <cstdio>

#include "failure.h"
#include "file_run.h"
#include "live_run.h"
#include "options.h"

int main(int argc, char** argv) {
  using namespace quiro_denoise;
  try {
    const Options options = ParseArguments(argc, argv);
    if (options.help) {
      std::fputs(kUsage, stdout);
    } else if (options.live) {
      RunLive(options);
    } else {
      RunFile(options);
    }
    return 0;
  } catch (const Failure& failure) {
    std::fprintf(stderr, "quiro-denoise: %s\n", failure.message.c_str());
    return kFailureExitStatus;
  }
}
