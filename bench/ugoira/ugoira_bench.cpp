// The animation encode of a 600×600 work of 100 JPEG frames, against img2webp at the same quality,
// method and delays, in the same run. Each encode runs in a child process (this program again, or
// img2webp) reading the frames from files, so that its CPU time (user + system) and peak resident
// memory are its own; the table gives the median of the rounds and each side's output size.
//
//   bench/ugoira/ugoira_bench [rounds=5] [frames=100] [side=600] [quality=Q]
//
// The frames are drawn in code: a scene with a moving figure over fine texture, so that, like a
// drawn work, each frame holds detail the encoder must keep. The zip is stored, as pixiv's are.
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

test::Rgba draw(int side, int index) {
  test::Rgba frame = test::draw_frame(side, side, index);
  // Texture that stays put (paper, hatching) and a little that does not (the figure's shading).
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      std::uint32_t h = std::uint32_t(x) * 73856093u ^ std::uint32_t(y) * 19349663u;
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      const int grain = int(h >> 30) - 2;
      const int hatch = ((x + y + index) % 12 == 0) ? -24 : 0;
      std::uint8_t* p = &frame.bytes[(std::size_t(y) * side + x) * 4];
      for (int c = 0; c < 3; ++c) p[c] = std::uint8_t(std::clamp(int(p[c]) + grain + hatch, 0, 255));
    }
  }
  return frame;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// The child: the zip in `dir`, encoded as the bot encodes it, into dir/ours.webp.
int encode_child(const fs::path& dir, int frames, float quality) {
  std::vector<media::FrameSpec> specs;
  for (int i = 0; i < frames; ++i) specs.push_back({test::frame_name(i), delay_of(i)});
  const std::string zip = read_file(dir / "frames.zip");
  auto webp = media::encode_webp_animation(zip, specs, media::FrameType::jpeg, quality);
  if (!webp) {
    std::fprintf(stderr, "encode failed: %s\n", webp.error().reason.c_str());
    return 1;
  }
  write_file(dir / "ours.webp", *webp);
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

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using namespace corvane;
  using namespace corvane::bench;
  int rounds = 5, frames = 100, side = 600;
  float quality = media::animation_quality;
  if (argc >= 5 && std::string(argv[1]) == "--encode")
    return encode_child(argv[2], std::atoi(argv[3]), std::strtof(argv[4], nullptr));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = arg.substr(arg.find('=') + 1);
    if (arg.starts_with("rounds=")) rounds = std::stoi(value);
    else if (arg.starts_with("frames=")) frames = std::stoi(value);
    else if (arg.starts_with("side=")) side = std::stoi(value);
    else if (arg.starts_with("quality=")) quality = std::stof(value);
    else {
      std::fprintf(stderr, "usage: ugoira_bench [rounds=N] [frames=N] [side=PX] [quality=Q]\n");
      return 2;
    }
  }
  const fs::path dir = fs::temp_directory_path() / ("ugoira_bench." + std::to_string(getpid()));
  fs::create_directories(dir);

  // The work: JPEG frames as files (for img2webp) and in a stored zip (for the bot).
  std::vector<test::ZipEntry> entries;
  std::vector<std::string> img2webp = {"/usr/bin/img2webp", "-loop", "0", "-lossy", "-q", std::to_string(quality),
                                       "-m", "4"};
  for (int i = 0; i < frames; ++i) {
    const std::string name = test::frame_name(i);
    std::string jpeg = test::jpeg_file(draw(side, i));
    write_file(dir / name, jpeg);
    entries.push_back({name, std::move(jpeg), false});
    img2webp.insert(img2webp.end(), {"-d", std::to_string(delay_of(i)), (dir / name).string()});
  }
  const std::string zip = test::zip_file(entries);
  write_file(dir / "frames.zip", zip);
  img2webp.insert(img2webp.end(), {"-o", (dir / "theirs.webp").string()});
  const std::vector<std::string> ours = {fs::canonical("/proc/self/exe").string(), "--encode", dir.string(),
                                         std::to_string(frames), std::to_string(quality)};

  std::vector<double> our_cpu, our_wall, our_peak, their_cpu, their_wall, their_peak;
  for (int round = 0; round < rounds; ++round) {
    // Alternated, so that a change in the machine's load falls on both sides alike.
    const Run a = run_child(ours);
    const Run b = run_child(img2webp);
    our_cpu.push_back(a.cpu_s), our_wall.push_back(a.wall_s), our_peak.push_back(double(a.peak_kib));
    their_cpu.push_back(b.cpu_s), their_wall.push_back(b.wall_s), their_peak.push_back(double(b.peak_kib));
  }
  const auto our_size = fs::file_size(dir / "ours.webp");
  const auto their_size = fs::file_size(dir / "theirs.webp");
  const auto animation = test::read_animation(read_file(dir / "ours.webp"));

  std::printf("%d frames of %d×%d in a stored zip of %.1f MiB (the bot holds it, downloaded, through the encode), "
              "quality %.0f, method 4; %d rounds, medians\n\n",
              frames, side, side, double(zip.size()) / (1 << 20), quality, rounds);
  std::printf("| encoder | CPU s | wall s | peak RSS MiB | output MiB |\n|---|---:|---:|---:|---:|\n");
  std::printf("| corvane | %.2f | %.2f | %.1f | %.2f |\n", median(our_cpu), median(our_wall), median(our_peak) / 1024,
              double(our_size) / (1 << 20));
  std::printf("| img2webp | %.2f | %.2f | %.1f | %.2f |\n", median(their_cpu), median(their_wall),
              median(their_peak) / 1024, double(their_size) / (1 << 20));
  std::printf("\ncorvane / img2webp: CPU %.2f, output size %.3f; frames read back: %zu\n",
              median(our_cpu) / median(their_cpu), double(our_size) / double(their_size),
              animation ? animation->frames.size() : 0);
  fs::remove_all(dir);
  return 0;
}
