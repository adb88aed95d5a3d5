// A game's main loop that keeps its world on its own thread. Loader threads
// emit "loaded" as each asset is ready; the handler is registered with the
// main loop's vorlisk::Loop, so it runs on the main thread, at the step of
// the frame the loop chooses, and touches the world with no lock. Each
// frame drains what arrived since the last one, then waits a moment for
// more, as a frame's pacing would.
#include <vorlisk/emitter.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kLoaders = 3;
constexpr int kAssetsEach = 4;
constexpr std::size_t kAssets = std::size_t{kLoaders} * kAssetsEach;

// Touched on the main thread only.
struct World {
  std::vector<std::string> assets;
  int frames = 0;
};

}  // namespace

int main() {
  const auto emitter = vorlisk::NewEmitter();
  vorlisk::Loop mainLoop;
  World world;
  const std::thread::id mainThread = std::this_thread::get_id();
  bool onMainThread = true;
  emitter->On(
      "loaded",
      [&](const std::string& asset, int loader) {
        onMainThread = onMainThread && std::this_thread::get_id() == mainThread;
        world.assets.push_back(asset + " (loader " + std::to_string(loader) + ")");
      },
      mainLoop);

  std::vector<std::thread> loaders;
  loaders.reserve(kLoaders);
  for (int loader = 0; loader < kLoaders; ++loader) {
    loaders.emplace_back([&emitter, loader] {
      for (int asset = 0; asset < kAssetsEach; ++asset) {
        emitter->Emit("loaded", "mesh-" + std::to_string(loader) + "-" + std::to_string(asset),
                      loader);
      }
    });
  }

  // The frames: update the world from what has arrived, then wait for the
  // next arrival for at most a frame's time. Bounded, so that a lost event
  // shows as a wrong count rather than a hang.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (world.assets.size() < kAssets && std::chrono::steady_clock::now() < giveUp) {
    ++world.frames;
    mainLoop.RunPending();
    mainLoop.RunFor(std::chrono::milliseconds(16));
  }
  for (std::thread& loader : loaders) {
    loader.join();
  }

  std::printf("%zu assets in %d frames, all on the main thread: %s\n", world.assets.size(),
              world.frames, onMainThread ? "yes" : "no");
  const bool ok = world.assets.size() == kAssets && onMainThread &&
                  emitter->WaitForTasks(std::chrono::seconds(0));
  return ok ? 0 : 1;
}
