// DecodeJPEG beside libjpeg-turbo, measured the way a host calls them: the same bytes, the
// calls interleaved round by round in one process, the time of each round's calls compared as
// a ratio, and the medians of those ratios reported with the page faults per call.
//
//   aerotile  DecodeJPEG(stream, stack) through the shared library, as a host links it: the
//             stream made before the clock starts (the host has it), the stack's layers kept
//             for the run (the host's, which hold the previous tile when warm).
//   turbo     tjDecompress2 to RGB with the handle and the output buffer reused, flags 0 (the
//             accurate integer transform and fancy upsampling). The flag sweep printed first
//             shows that the faster flags change the output bytes, so flags 0 is turbo's
//             fastest mode that gives the exact image.
//
// Inputs: photo-like JPEGs made at build time by make_jpeg_inputs.py with cjpeg (256 x 256 crops
// of five photographs, the Earth map at 2048 x 1024 and eight copies of it at 4096 x 4096; each
// at quality 75, 85 and 95, standard and optimised Huffman tables, 4:2:0, 4:2:2 and 4:4:4, and
// with restart intervals), plus the real service tile. A class of 256 x 256 inputs holds every
// photograph; a round decodes each of them.
//
// "warm": the process as it stands, after one call of each. "fresh": a fresh process's first
// call, for both decoders alike: each round starts this program once per decoder
// (--first-call), which reads the file and its frame size (without either decoder), prepares
// what a host has before its first tile (a new stack, whose layers hold zeros, or turbo's
// handle and output buffer, also zeroed), and times one call.
//
// --new-layers: every warm call goes into layers that hold zeros, as a host's that makes a new
// stack for each tile (turbo into a zeroed buffer), cleared before the clock starts.
// --held-layers: each fresh process's first call goes into layers that already hold an image
// (a host's own buffers, say), so that a tile is decoded into planes of the whole tile and
// written once its scan decoded; turbo's buffer is filled alike.
//
//   taskset -c 3 build/rel/bench/JpegBench [--rounds N] [--fresh-rounds N] [--only TEXT]
//                                          [--inputs FOLDER] [--new-layers] [--held-layers]
//
// The time ratio is aerotile / turbo: below 1 means DecodeJPEG is the faster. turbo / turbo is
// the noise control.
#include <aerotile/JPEGDecoder.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Input {
  std::string path;
  std::string bytes;
  int width = 0;
  int height = 0;
};

struct Class {
  std::string name;
  std::vector<Input> inputs;
  int calls = 1;  // per input, engine and round
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const unsigned char* Bytes(const std::string& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

bool ReadSize(const std::string& bytes, int& width, int& height) {
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  const bool ok = tjDecompressHeader3(handle, Bytes(bytes), bytes.size(), &width, &height,
                                      &subsampling, &colourspace) == 0;
  tjDestroy(handle);
  return ok;
}

// The classes: the inputs of one size, quality, table kind, sampling and restart interval,
// whatever the photograph. Name of a file: <size>-<photo>-<rest>.jpg; the class is
// "<size> <rest>".
std::vector<Class> Classes(const std::string& folder, const std::string& only) {
  std::map<std::string, Class> byName;
  std::vector<std::string> order;
  auto add = [&](const std::string& name, const std::string& path) {
    Input input{path, ReadFile(path)};
    if (input.bytes.empty() || !ReadSize(input.bytes, input.width, input.height)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      std::exit(1);
    }
    if (!only.empty() && name.find(only) == std::string::npos) {
      return;
    }
    auto [it, fresh] = byName.try_emplace(name);
    if (fresh) {
      it->second.name = name;
      order.push_back(name);
    }
    const long pixels = static_cast<long>(input.width) * input.height;
    it->second.calls = pixels <= 65536 ? 10 : (pixels <= 2048 * 1024 ? 2 : 1);
    it->second.inputs.push_back(std::move(input));
  };
  add("service tile 256 4:2:0", AEROTILE_TEST_DATA "/service/tile-streetside-256.jpg");
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".jpg") {
      files.push_back(entry.path());
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "no inputs in %s (build the target jpeg_bench_inputs)\n", folder.c_str());
    std::exit(1);
  }
  // Sizes in order, then quality, tables, sampling.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    const std::string sa = a.stem().string(), sb = b.stem().string();
    const long wa = std::atol(sa.c_str()), wb = std::atol(sb.c_str());
    return wa != wb ? wa < wb : sa < sb;
  });
  std::map<std::string, std::vector<fs::path>> grouped;
  for (const fs::path& file : files) {
    const std::string stem = file.stem().string();
    const std::size_t first = stem.find('-');
    const std::size_t second = stem.find('-', first + 1);
    const std::string name = stem.substr(0, first) + " " + stem.substr(second + 1);
    add(name, file.string());
  }
  std::vector<Class> classes;
  for (const std::string& name : order) {
    classes.push_back(std::move(byName[name]));
  }
  // Classes by size, then by quality and the rest.
  std::stable_sort(classes.begin(), classes.end(), [](const Class& a, const Class& b) {
    return static_cast<long>(a.inputs[0].width) * a.inputs[0].height <
           static_cast<long>(b.inputs[0].width) * b.inputs[0].height;
  });
  return classes;
}

// Whether each warm call's output is cleared before it (--new-layers).
bool gNewLayers = false;
// Whether a fresh process's output holds an image before its first call (--held-layers).
bool gHeldLayers = false;

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// One decoder on one input: prepare() runs before the clock starts, call() is the timed call.
struct Engine {
  std::function<void()> prepare;
  std::function<bool()> call;
};

struct Engines {
  explicit Engines(const Input& input, int turboFlags = 0)
      : stack(3, input.width, input.height),
        handle(tjInitDecompress()),
        rgb(static_cast<std::size_t>(input.width) * input.height * 3) {
    aerotile.prepare = [this, &input] {
      stream = std::make_unique<std::istringstream>(input.bytes);
      for (std::size_t c = 0; gNewLayers && c < 3; ++c) {
        std::memset(stack.Layer(c), 0, static_cast<std::size_t>(input.width) * input.height);
      }
    };
    aerotile.call = [this] { return kelvane::aerotile::DecodeJPEG(*stream, stack); };
    turbo.prepare = [this] {
      if (gNewLayers) {
        std::memset(rgb.data(), 0, rgb.size());
      }
    };
    turbo.call = [this, &input, turboFlags] {
      return tjDecompress2(handle, Bytes(input.bytes), input.bytes.size(), rgb.data(), input.width,
                           0, input.height, TJPF_RGB, turboFlags) == 0;
    };
  }
  ~Engines() { tjDestroy(handle); }
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;

  KpxmPixelRectStack stack;
  std::unique_ptr<std::istringstream> stream;
  tjhandle handle;
  std::vector<unsigned char> rgb;
  Engine aerotile;
  Engine turbo;
};

struct Batch {
  double seconds = 0;
  long faults = 0;
};

void Run(Engine& engine, int calls, Batch& batch) {
  for (int i = 0; i < calls; ++i) {
    engine.prepare();
    const long faults = MinorFaults();
    const auto start = Clock::now();
    const bool ok = engine.call();
    batch.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    batch.faults += MinorFaults() - faults;
    if (!ok) {
      std::fprintf(stderr, "a decode failed\n");
      std::exit(1);
    }
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void PrintRow(const std::string& name, const char* mode, const char* label,
              const std::vector<double>& timesA, const std::vector<double>& timesB,
              const std::vector<double>& ratios, double faultsA, double faultsB) {
  std::printf("%-30s %-5s %-16s %10.1f %10.1f %7.3f  [%5.3f %5.3f] %8.1f %8.1f\n", name.c_str(),
              mode, label, Median(timesA) * 1e6, Median(timesB) * 1e6, Median(ratios),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), faultsA, faultsB);
  std::fflush(stdout);
}

// Rounds of the class's calls of each engine (a: `pick(engines)` first), the order alternating
// from round to round; prints the median per-call times, the median of the per-round ratios
// a / b and the faults per call.
void CompareWarm(const Class& cls, int rounds, bool control) {
  std::vector<std::unique_ptr<Engines>> engines, controls;
  for (const Input& input : cls.inputs) {
    engines.push_back(std::make_unique<Engines>(input));
    controls.push_back(std::make_unique<Engines>(input));
    Batch warmup;
    Run(engines.back()->aerotile, 1, warmup);
    Run(engines.back()->turbo, 1, warmup);
    Run(controls.back()->turbo, 1, warmup);
  }
  std::vector<double> timesA, timesB, ratios;
  long faultsA = 0, faultsB = 0;
  const double callsPerRound = static_cast<double>(cls.calls) * cls.inputs.size();
  for (int round = 0; round < rounds; ++round) {
    Batch a, b;
    for (std::size_t i = 0; i < engines.size(); ++i) {
      Engine& first = control ? controls[i]->turbo : engines[i]->aerotile;
      Engine& second = engines[i]->turbo;
      if (round % 2 == 0) {
        Run(first, cls.calls, a);
        Run(second, cls.calls, b);
      } else {
        Run(second, cls.calls, b);
        Run(first, cls.calls, a);
      }
    }
    timesA.push_back(a.seconds / callsPerRound);
    timesB.push_back(b.seconds / callsPerRound);
    ratios.push_back(a.seconds / b.seconds);
    faultsA += a.faults;
    faultsB += b.faults;
  }
  PrintRow(cls.name, "warm", control ? "turbo / turbo" : "aerotile / turbo", timesA, timesB, ratios,
           faultsA / (rounds * callsPerRound), faultsB / (rounds * callsPerRound));
}

// This program started again for one first call: "seconds faults" from its standard output.
bool FirstCallInFreshProcess(const std::string& self, const char* engine, const std::string& path,
                             double& seconds, long& faults) {
  int pipes[2];
  if (pipe(pipes) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipes[0]);
  std::vector<std::string> args = {self, "--first-call", engine, path};
  if (gHeldLayers) {
    args.push_back("--held-layers");
  }
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipes[1]);
  std::string out;
  char buffer[256];
  ssize_t n = 0;
  while (spawned == 0 && (n = read(pipes[0], buffer, sizeof(buffer))) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipes[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return false;
  }
  return std::sscanf(out.c_str(), "%lf %ld", &seconds, &faults) == 2;
}

void CompareFresh(const std::string& self, const Class& cls, int rounds) {
  std::vector<double> timesA, timesB, ratios;
  long faultsA = 0, faultsB = 0;
  for (int round = 0; round < rounds; ++round) {
    double a = 0, b = 0;
    for (const Input& input : cls.inputs) {
      double seconds[2] = {};
      long faults[2] = {};
      const char* names[2] = {"aerotile", "turbo"};
      for (int k = 0; k < 2; ++k) {
        const int e = round % 2 == 0 ? k : 1 - k;
        if (!FirstCallInFreshProcess(self, names[e], input.path, seconds[e], faults[e])) {
          std::fprintf(stderr, "a fresh process failed on %s\n", input.path.c_str());
          std::exit(1);
        }
      }
      a += seconds[0];
      b += seconds[1];
      faultsA += faults[0];
      faultsB += faults[1];
    }
    timesA.push_back(a / cls.inputs.size());
    timesB.push_back(b / cls.inputs.size());
    ratios.push_back(a / b);
  }
  const double calls = static_cast<double>(rounds) * cls.inputs.size();
  PrintRow(cls.name, "fresh", "aerotile / turbo", timesA, timesB, ratios, faultsA / calls,
           faultsB / calls);
}

// The frame size from the first SOF0 to SOF2 segment, read here so that neither decoder runs
// before the timed call of a fresh process.
bool ReadFrameSize(const std::string& bytes, int& width, int& height) {
  std::size_t at = 2;
  while (at + 9 < bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF) {
    const int code = static_cast<unsigned char>(bytes[at + 1]);
    const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 2]))
                                   << 8 |
                               static_cast<unsigned char>(bytes[at + 3]);
    if (code >= 0xC0 && code <= 0xC2) {
      height = static_cast<unsigned char>(bytes[at + 5]) << 8 |
               static_cast<unsigned char>(bytes[at + 6]);
      width = static_cast<unsigned char>(bytes[at + 7]) << 8 |
              static_cast<unsigned char>(bytes[at + 8]);
      return true;
    }
    at += 2 + length;
  }
  return false;
}

int FirstCall(const char* engine, const std::string& path) {
  Input input{path, ReadFile(path)};
  if (!ReadFrameSize(input.bytes, input.width, input.height)) {
    return 1;
  }
  Engines engines(input);
  if (gHeldLayers) {
    const std::size_t samples = static_cast<std::size_t>(input.width) * input.height;
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t i = 0; i < samples; ++i) {
        engines.stack.Layer(c)[i] = static_cast<unsigned char>(i * 7 + i / 251 + c * 85);
      }
    }
    for (std::size_t i = 0; i < engines.rgb.size(); ++i) {
      engines.rgb[i] = static_cast<unsigned char>(i * 7 + i / 251);
    }
  }
  Engine& chosen = std::strcmp(engine, "turbo") == 0 ? engines.turbo : engines.aerotile;
  Batch batch;
  Run(chosen, 1, batch);
  std::printf("%.9f %ld\n", batch.seconds, batch.faults);
  return 0;
}

// turbo's flags once, on one input per size: time per call, and whether the output bytes are
// those of flags 0 (the accurate transform and fancy upsampling, the exact image; DecodeJPEG's
// own filter and rounding differ from turbo's, so its bytes are not the yardstick here).
void SweepTurboFlags(const std::vector<Class>& classes, int rounds) {
  const struct {
    int flags;
    const char* name;
  } settings[] = {{0, "0 (accurate DCT, fancy upsampling)"},
                  {TJFLAG_FASTUPSAMPLE, "FASTUPSAMPLE"},
                  {TJFLAG_FASTDCT, "FASTDCT"},
                  {TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE, "FASTDCT | FASTUPSAMPLE"}};
  std::printf("turbo's flags (median us per call; exact = the same bytes as flags 0):\n");
  for (const Class& cls : classes) {
    if (cls.name.find("q85-std-420") == std::string::npos ||
        cls.name.find("rst") != std::string::npos) {
      continue;
    }
    const Input& input = cls.inputs[0];
    Engines reference(input);
    Batch batch;
    Run(reference.turbo, 1, batch);
    for (const auto& setting : settings) {
      Engines engines(input, setting.flags);
      std::vector<double> times;
      for (int round = 0; round < rounds; ++round) {
        Batch b;
        Run(engines.turbo, cls.calls, b);
        times.push_back(b.seconds / cls.calls);
      }
      const bool exact = engines.rgb == reference.rgb;
      std::printf("  %-30s %-36s %10.1f  %s\n", cls.name.c_str(), setting.name, Median(times) * 1e6,
                  exact ? "exact" : "differs");
    }
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  int freshRounds = 7;
  std::string only;
  std::string folder = AEROTILE_BENCH_INPUTS;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--first-call") == 0 && i + 2 < argc) {
      gHeldLayers = i + 3 < argc && std::strcmp(argv[i + 3], "--held-layers") == 0;
      return FirstCall(argv[i + 1], argv[i + 2]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--fresh-rounds") == 0 && i + 1 < argc) {
      freshRounds = std::max(0, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--inputs") == 0 && i + 1 < argc) {
      folder = argv[++i];
    } else if (std::strcmp(argv[i], "--new-layers") == 0) {
      gNewLayers = true;
    } else if (std::strcmp(argv[i], "--held-layers") == 0) {
      gHeldLayers = true;
    } else {
      std::fprintf(stderr,
                   "usage: JpegBench [--rounds N] [--fresh-rounds N] [--only TEXT] "
                   "[--inputs FOLDER] [--new-layers] [--held-layers]\n");
      return 2;
    }
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::vector<Class> classes = Classes(folder, only);
  if (classes.empty()) {
    std::fprintf(stderr, "no class matches '%s'\n", only.c_str());
    return 2;
  }
  SweepTurboFlags(classes, std::min(rounds, 7));
  std::printf("%-30s %-5s %-16s %10s %10s %7s  %-13s %8s %8s\n", "class", "mode", "a / b", "a us",
              "b us", "ratio", "[min max]", "a flt", "b flt");
  long lastPixels = -1;
  for (const Class& cls : classes) {
    const long pixels = static_cast<long>(cls.inputs[0].width) * cls.inputs[0].height;
    if (pixels != lastPixels) {
      CompareWarm(cls, rounds, true);  // the noise control, once per size
      lastPixels = pixels;
    }
    CompareWarm(cls, rounds, false);
    if (freshRounds > 0) {
      CompareFresh(self, cls, freshRounds);
    }
  }
  return 0;
}
