// The setup application's reading of script output. Each "_index" figure is
// a ratio to its "_scan" baseline of the same run:
//   parse_*: parseResult against a plain split of the output into lines;
//   collector_100MB: the Collector over 100 MB in random chunks against
//     finding the line ends in the same chunks;
//   driver_100k_lines: vaskel-setup running a script of 100,000 lines against
//     the bare `zsh -lc` download-and-run command.

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/http_server.hpp"
#include "ratio_reporter.hpp"
#include "setup/installer.hpp"
#include "setup/result.hpp"

namespace {

using namespace vask;

std::string scriptOutput(size_t bytes) {
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) {
    out += i % 50 == 0 ? "vask: cursor was found, but it could not be edited safely, so it was left alone.\n"
                       : "Vaskel: connecting Codex for Marlo... step " + std::to_string(i) + "\n";
  }
  out += "You're on Vaskel as marlo. Codex and Claude Code connected and checked.\n";
  return out;
}

// The argument is in units of 2^20 bytes, so 10 means 10,485,760. The text is built before the
// timed loop, and the byte rate uses its real length, not the nominal one.
void parseIndex(benchmark::State& state) {
  const std::string output = scriptOutput(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto outcome = setup::parseResult(0, output, "https://relay.example");
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
}

// Builds the same text as parseIndex for the same argument, so the two times differ only by what
// is done with it.
void parseScan(benchmark::State& state) {
  const std::string output = scriptOutput(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    std::vector<std::string_view> lines = setup::rawLines(output);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
}

// Cuts total bytes into chunks of 1 to 65,536 bytes, with the last one shortened to fit, so 100 MB
// makes about 3,200 chunks. The fixed seed repeats the same sizes from run to run. Cuts fall
// anywhere, also in the middle of a line.
std::vector<std::string> randomChunks(size_t total) {
  const std::string text = scriptOutput(1 << 20);
  std::mt19937 rng(29);
  std::uniform_int_distribution<size_t> size(1, 64 * 1024);
  std::vector<std::string> chunks;
  size_t at = 0;
  for (size_t done = 0; done < total;) {
    const size_t n = std::min(size(rng), total - done);
    std::string c;
    // Reads the text as a ring. With 1,000 bytes left and 5,000 wanted, the first pass takes 1,000
    // and wraps at to 0, and the second takes the other 4,000.
    while (c.size() < n) {
      const size_t take = std::min(n - c.size(), text.size() - at);
      c.append(text, at, take);
      at = (at + take) % text.size();
    }
    done += n;
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// Built once, on the first call, and then shared, so both collector benchmarks read identical
// chunks. Callers fetch it before their timed loop to keep the building out of the figure.
const std::vector<std::string>& chunks100MB() {
  static const std::vector<std::string> chunks = randomChunks(size_t{100} << 20);
  return chunks;
}

void collectorIndex(benchmark::State& state) {
  const auto& chunks = chunks100MB();
  for (auto _ : state) {
    size_t lines = 0;
    // A new Collector for each iteration, so no text is carried over from the one before.
    setup::Collector c([&](const std::string&) { ++lines; });
    for (const auto& chunk : chunks) c.append(chunk);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{100} << 20));
}

void collectorScan(benchmark::State& state) {
  const auto& chunks = chunks100MB();
  for (auto _ : state) {
    std::string data;
    size_t lines = 0;
    for (const auto& chunk : chunks) {
      // The baseline also gathers the whole output in memory, so that cost is not counted against
      // the Collector alone.
      data.append(chunk);
      // The length is what remains from p, and ++p steps past the newline just found. After a
      // newline that ends the chunk the length is 0 and memchr returns null. A line split over two
      // chunks counts once, where its newline is.
      for (const char* p = chunk.data(); (p = static_cast<const char*>(std::memchr(p, '\n', chunk.data() + chunk.size() - p))) != nullptr; ++p) {
        ++lines;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{100} << 20));
}

// A loopback server for the 100,000-line script, a home folder and the
// "base" setting pointing at it.
struct ScriptServer {
  // The handler ignores the request, so every path gets the same script. That script is tiny: the
  // 100,000 lines come from seq when it runs, not from the download. listen must come before
  // url(), which reads the bound address.
  ScriptServer() {
    server = std::make_unique<base::http::Server>(
        [](base::http::ResponseWriter& w, base::http::Request&) {
          w.header().set("Content-Type", "text/x-shellscript");
          w.write("seq -f 'Vaskel: step %g' 100000\necho \"You're on Vaskel as marlo. Codex connected and checked.\"\n");
        },
        base::http::ServerOptions{});
    (void)server->listen("127.0.0.1:0");
    serving = std::thread([this] { server->serve(); });
    root = std::filesystem::temp_directory_path() / ("vaskel-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "config/Vaskel");
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // child process can read it.
    std::ofstream(root / "config/Vaskel/defaults.json") << "{\"base\":\"" << url() << "\"}";
  }
  ~ScriptServer() {
    (void)server->shutdown(std::chrono::seconds(2));
    // serve() has to return before this join can, hence the shutdown first; the folder is removed
    // last.
    serving.join();
    std::filesystem::remove_all(root);
  }
  std::string url() const { return "http://" + server->boundAddress(); }
  std::unique_ptr<base::http::Server> server;
  std::thread serving;
  std::filesystem::path root;
};

ScriptServer& scriptServer() {
  static ScriptServer s;
  return s;
}

// Runs args[0] with the bench's own home and config folders and returns the raw wait status, not
// the exit code: on Linux an exit with 127, used when execv fails, comes back as 32512. The child
// leaves by _exit so that it does not run the destructor of the static ScriptServer, which would
// delete the folder the parent still uses.
int runQuiet(const std::vector<std::string>& args) {
  ScriptServer& s = scriptServer();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", (s.root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (s.root / "config").c_str(), 1);
    ::freopen("/dev/null", "w", stdout);
    // execv needs a null-terminated array and does not search PATH, so args[0] must be a path to
    // the program. The pointers borrow from args.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// readlink does not terminate the buffer, so the length comes from n. A bench at
// /x/bench/setup_bench gives /x/Vaskel.app/Contents/MacOS/vaskel-setup.
std::string driverPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::filesystem::path self(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  return (self.parent_path().parent_path() / "Vaskel.app/Contents/MacOS/vaskel-setup").string();
}

// No address is passed on the command line; it stands in the defaults.json under the config folder
// that runQuiet sets.
void driverIndex(benchmark::State& state) {
  const std::string driver = driverPath();
  for (auto _ : state) runQuiet({driver, "--name", "Marlo"});
}

void driverScan(benchmark::State& state) {
  const std::string command = "curl -fsSL " + scriptServer().url() + "/install.sh | sh";
  for (auto _ : state) runQuiet({"/bin/zsh", "-lc", command});
}

}  // namespace

// The names of a pair differ only in their _index or _scan ending.
BENCHMARK(parseIndex)->Name("parse_1MB_index")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(parseScan)->Name("parse_1MB_scan")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(parseIndex)->Name("parse_10MB_index")->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(parseScan)->Name("parse_10MB_scan")->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(collectorIndex)->Name("collector_100MB_index")->Unit(benchmark::kMillisecond);
BENCHMARK(collectorScan)->Name("collector_100MB_scan")->Unit(benchmark::kMillisecond);
// The work happens in child processes, which this thread's CPU time would miss, so wall time is
// used. Three fixed iterations keep the slow runs few.
BENCHMARK(driverIndex)->Name("driver_100k_lines_index")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(driverScan)->Name("driver_100k_lines_scan")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

VASK_RATIO_BENCHMARK_MAIN();
