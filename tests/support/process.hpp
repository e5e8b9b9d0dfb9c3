#pragma once
// Helpers for tests that run programs of this tree as child processes.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vask::testing {

// How long a test waits for what a child process does: generous, for a
// sanitized build on a busy machine, and over as soon as the thing happens.
inline constexpr std::chrono::seconds kSettleWait{30};

// The path of the vask-server binary under test (from VASK_SERVER_BIN).
std::string serverBinary();
// The path of the vask-mcp binary under test (from VASK_MCP_BIN, else beside the test).
std::string bridgeBinary();

// A folder for pictures a test takes for a person to look at afterwards:
// "pictures/<name>" in the build folder beside the test program, made when
// missing. Tests write pictures there and nowhere else.
std::string pictureDir(const std::string& name);

// A started child whose standard output and error come through pipes; the
// caller reads both ends, closes them and waits for pid.
struct Child {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
  int inFd = -1;  // the write end of standard input, with pipeInput
};

// Starts argv[0] (a path, not searched) with standard input on /dev/null, or
// on a pipe whose write end is inFd. env holds "NAME=value" entries: with
// cleanEnv they are the whole environment, otherwise they are laid over the
// inherited one. Throws when it cannot start.
// With ownGroup the child leads a process group of its own, so whatever it
// starts can be stopped with it (kill(-pid, ...)).
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool cleanEnv,
            bool pipeInput = false, bool ownGroup = false);

// Writes all of data to fd, as far as the reader takes it, then closes fd.
void writeAllAndClose(int fd, std::string_view data);

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments and extra environment ("NAME=value"), waits
// for it, and captures both streams.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// The same with env as the whole environment: nothing of the test's own.
RunResult runProgramInCleanEnv(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// The same with input written to its standard input, which is then closed.
RunResult runProgramWithInput(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              std::string input);

}  // namespace vask::testing
