// A small stand-in for libFuzzer's driver, for compilers without it: runs
// every file of the given corpus folders once, then mutates them at random
// (byte flips, insertions, deletions, splices) until -max_total_time=S
// seconds have passed. Crashes show as the sanitizers or abort() report
// them; a signal handler writes the input that crashed to
// ./crash-standalone.
//
// -timeout=S and -rss_limit_mb=M end the run as libFuzzer does: an input
// that runs longer than S seconds (SIGALRM), or after which the peak
// resident memory is above M MiB, is saved and the process aborts.
//
// Usage: fuzz_<target> [-max_total_time=S] [-seed=N] [-timeout=S] [-rss_limit_mb=M] CORPUS_DIR...
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../fuzz_main.h"

namespace {

std::vector<std::string> corpus;
const std::string* current = nullptr;

// Only async-signal-safe calls: the process is going down.
void saveCrash(int signal) {
  if (current != nullptr) {
    int fd = ::open("crash-standalone", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, current->data(), current->size());
      ::close(fd);
    }
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

unsigned timeoutSeconds = 0;
long rssLimitMb = 0;

void runOne(const std::string& input) {
  current = &input;
  if (timeoutSeconds > 0) ::alarm(timeoutSeconds);
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  if (timeoutSeconds > 0) ::alarm(0);
  if (rssLimitMb > 0) {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    if (usage.ru_maxrss / 1024 > rssLimitMb) {
      std::fprintf(stderr, "standalone driver: peak resident memory %ld MiB is above -rss_limit_mb=%ld\n",
                   usage.ru_maxrss / 1024, rssLimitMb);
      saveCrash(SIGABRT);
    }
  }
  current = nullptr;
}

std::string mutate(std::mt19937& random, std::string input) {
  auto pick = [&random](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  static const char* const tokens[] = {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "-1", "1e308", "\\u0000",
                                       "%", "base64,", ";", "/", "..", "\n", "0", "\xff"};
  for (int steps = 1 + static_cast<int>(pick(4)); steps > 0; --steps) {
    switch (pick(5)) {
      case 0:
        if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1 << pick(8));
        break;
      case 1:
        input.insert(input.empty() ? 0 : pick(input.size() + 1), 1, static_cast<char>(pick(256)));
        break;
      case 2:
        if (!input.empty()) input.erase(pick(input.size()), 1 + pick(8));
        break;
      case 3:
        input.insert(input.empty() ? 0 : pick(input.size() + 1), tokens[pick(std::size(tokens))]);
        break;
      default: {
        const std::string& other = corpus[pick(corpus.size())];
        if (other.empty() || input.empty()) break;
        std::size_t from = pick(other.size());
        input.insert(pick(input.size() + 1), other.substr(from, 1 + pick(64)));
      }
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 10;
  unsigned seed = std::random_device()();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("-max_total_time=")) {
      seconds = std::atol(arg.c_str() + 16);
    } else if (arg.starts_with("-seed=")) {
      seed = static_cast<unsigned>(std::atol(arg.c_str() + 6));
    } else if (arg.starts_with("-timeout=")) {
      timeoutSeconds = static_cast<unsigned>(std::atol(arg.c_str() + 9));
    } else if (arg.starts_with("-rss_limit_mb=")) {
      rssLimitMb = std::atol(arg.c_str() + 14);
    } else if (arg.starts_with("-")) {
      continue;  // libFuzzer flags this driver does not know
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        std::ifstream in(entry.path(), std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    } else {
      std::ifstream in(arg, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM}) ::signal(signal, saveCrash);
  if (corpus.empty()) corpus.emplace_back();
  for (const std::string& input : corpus) runOne(input);
  std::mt19937 random(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string input = mutate(random, corpus[random() % corpus.size()]);
    runOne(input);
    ++runs;
    if (input.size() < 4096 && random() % 64 == 0) corpus.push_back(std::move(input));
  }
  std::printf("standalone driver: seed=%u seeds=%zu mutated runs=%ld\n", seed, corpus.size(), runs);
  return 0;
}
