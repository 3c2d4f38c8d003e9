// The animation encode of a 600×600 work of 100 JPEG frames, against img2webp at the same quality
// and delays, in the same run: the bot's encode as it runs (its method), the same at img2webp's
// default method 4, and img2webp. Each encode runs in a child process (this program again, or
// img2webp) reading the frames from a file, so that its CPU time (user + system) and peak resident
// memory are its own; the table gives the medians of the rounds, each output's size, and its mean
// error against the frames' JPEGs (per colour channel, 0-255, over every frame).
//
//   bench/ugoira/ugoira_bench [rounds=5] [frames=100] [side=600] [quality=Q] [method=M]
//
// The frames are drawn in code (test::draw_textured_frame), so that, like a drawn work, each holds
// detail the encoder must keep. The zip is stored, as pixiv's are.
#include "media/webp_animation.h"
#include "support/ugoira_fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::bench {
namespace {

namespace fs = std::filesystem;

std::uint64_t delay_of(int index) { return 40 + (index % 4) * 20; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// The child: the zip in `dir`, encoded as the bot encodes it, into `out`.
int encode_child(const fs::path& dir, int frames, float quality, int method, const fs::path& out) {
  std::vector<media::FrameSpec> specs;
  for (int i = 0; i < frames; ++i) specs.push_back({test::frame_name(i), delay_of(i)});
  const std::string zip = read_file(dir / "frames.zip");
  auto webp = media::encode_webp_animation(zip, specs, media::FrameType::jpeg, {quality, method});
  if (!webp) {
    std::fprintf(stderr, "encode failed: %s\n", webp.error().reason.c_str());
    return 1;
  }
  write_file(out, *webp);
  return 0;
}

struct Run {
  double cpu_s = 0;
  double wall_s = 0;
  long peak_kib = 0;
};

Run run_child(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Quiet: img2webp reports its output file on standard error.
    if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto wall = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  auto seconds = [](timeval t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
  return Run{seconds(usage.ru_utime) + seconds(usage.ru_stime), std::chrono::duration<double>(wall).count(),
             usage.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Mean error of the animation in `webp` against the frames' own pixels.
double animation_error(const fs::path& webp, const std::vector<test::Rgba>& sources) {
  const auto animation = test::read_animation(read_file(webp));
  if (!animation || animation->frames.size() != sources.size()) {
    std::fprintf(stderr, "%s does not read back as %zu frames\n", webp.c_str(), sources.size());
    std::exit(1);
  }
  double sum = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) sum += test::mean_error(animation->frames[i], sources[i]);
  return sum / double(sources.size());
}

struct Side {
  const char* name;
  std::vector<std::string> argv;
  fs::path out;
  std::vector<double> cpu, wall, peak;
};

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using namespace corvane;
  using namespace corvane::bench;
  int rounds = 5, frames = 100, side = 600, method = media::animation_method;
  float quality = media::animation_quality;
  if (argc >= 7 && std::string(argv[1]) == "--encode")
    return encode_child(argv[2], std::atoi(argv[3]), std::strtof(argv[4], nullptr), std::atoi(argv[5]), argv[6]);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = arg.substr(arg.find('=') + 1);
    if (arg.starts_with("rounds=")) rounds = std::stoi(value);
    else if (arg.starts_with("frames=")) frames = std::stoi(value);
    else if (arg.starts_with("side=")) side = std::stoi(value);
    else if (arg.starts_with("quality=")) quality = std::stof(value);
    else if (arg.starts_with("method=")) method = std::stoi(value);
    else {
      std::fprintf(stderr, "usage: ugoira_bench [rounds=N] [frames=N] [side=PX] [quality=Q] [method=M]\n");
      return 2;
    }
  }
  const fs::path dir = fs::temp_directory_path() / ("ugoira_bench." + std::to_string(getpid()));
  fs::create_directories(dir);

  // The work, made by a child of its own so that this process stays small (each encode's child
  // starts as a copy of it): JPEG frames as files (for img2webp) and in a stored zip (for the bot).
  if (const pid_t maker = fork(); maker == 0) {
    std::vector<test::ZipEntry> entries;
    for (int i = 0; i < frames; ++i) {
      entries.push_back({test::frame_name(i), test::jpeg_file(test::draw_textured_frame(side, i)), false});
      write_file(dir / entries.back().name, entries.back().bytes);
    }
    write_file(dir / "frames.zip", test::zip_file(entries));
    _exit(0);
  } else {
    int status = 0;
    waitpid(maker, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  std::vector<std::string> img2webp = {"/usr/bin/img2webp", "-loop", "0", "-lossy", "-q", std::to_string(quality),
                                       "-m", "4"};
  for (int i = 0; i < frames; ++i)
    img2webp.insert(img2webp.end(), {"-d", std::to_string(delay_of(i)), (dir / test::frame_name(i)).string()});
  img2webp.insert(img2webp.end(), {"-o", (dir / "img2webp.webp").string()});
  const std::string self = fs::canonical("/proc/self/exe").string();
  auto ours = [&](int m) {
    const fs::path out = dir / ("corvane_m" + std::to_string(m) + ".webp");
    return std::vector<std::string>{self, "--encode", dir.string(), std::to_string(frames), std::to_string(quality),
                                    std::to_string(m), out.string()};
  };
  std::vector<Side> sides = {
      {"corvane", ours(method), dir / ("corvane_m" + std::to_string(method) + ".webp"), {}, {}, {}},
      {"corvane, method 4", ours(4), dir / "corvane_m4.webp", {}, {}, {}},
      {"img2webp", img2webp, dir / "img2webp.webp", {}, {}, {}},
  };
  if (method == 4) sides.erase(sides.begin() + 1);
  for (int round = 0; round < rounds; ++round) {
    // In turn, so that a change in the machine's load falls on every side alike.
    for (Side& s : sides) {
      const Run r = run_child(s.argv);
      s.cpu.push_back(r.cpu_s), s.wall.push_back(r.wall_s), s.peak.push_back(double(r.peak_kib));
    }
  }

  std::vector<test::Rgba> sources;  // what the frames' JPEGs decode to
  for (int i = 0; i < frames; ++i) sources.push_back(test::decode_file(read_file(dir / test::frame_name(i)), false));
  std::printf("%d frames of %d×%d, JPEG, in a stored zip of %.1f MiB (the bot holds it, downloaded, through the "
              "encode); quality %.0f; %d rounds, medians\n\n",
              frames, side, side, double(fs::file_size(dir / "frames.zip")) / (1 << 20), quality, rounds);
  std::printf("| encoder | method | CPU s | wall s | peak RSS MiB | output MiB | mean error |\n"
              "|---|---:|---:|---:|---:|---:|---:|\n");
  const Side& reference = sides.back();
  for (const Side& s : sides) {
    const int m = &s == &reference ? 4 : (s.name == std::string("corvane") ? method : 4);
    std::printf("| %s | %d | %.2f | %.2f | %.1f | %.2f | %.2f |\n", s.name, m, median(s.cpu), median(s.wall),
                median(s.peak) / 1024, double(fs::file_size(s.out)) / (1 << 20), animation_error(s.out, sources));
  }
  const Side& bot = sides.front();
  std::printf("\ncorvane / img2webp: CPU %.2f, output size %.3f\n", median(bot.cpu) / median(reference.cpu),
              double(fs::file_size(bot.out)) / double(fs::file_size(reference.out)));
  if (!std::getenv("UGOIRA_BENCH_KEEP")) fs::remove_all(dir);
  return 0;
}
