// The helper's snapshot over the applesmc driver backend, on driver
// directories laid out on disk: the real dump and a tree synthesized from the
// MacBookAir7,2 dump. Counts, per steady snapshot, the keys read through the
// record and the attribute files read; every key read whose value lives in a
// file is one read of one file, and nothing else is read.
#include <benchmark/benchmark.h>

#include <cstring>

#include "contract/helper_snapshot.h"
#include "platform/applesmc/driver_kernel.h"
#include "platform/applesmc/no_hid_event_system.h"
#include "platform/default/machine_choice.h"
#include "sensing/smc.h"
#include "sensing/snapshot_builder.h"
#include "tests/driver_trees.h"
#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

// Counts the reads and writes that reach the files.
class CountingFiles : public applesmc::AttributeFiles {
 public:
  explicit CountingFiles(applesmc::AttributeFiles& inner) : inner_(inner) {}
  std::optional<std::string> read(const std::string& path) override {
    ++reads;
    return inner_.read(path);
  }
  bool write(const std::string& path, std::string_view text) override {
    ++writes;
    return inner_.write(path, text);
  }
  bool writable(const std::string& path) override { return inner_.writable(path); }
  std::optional<std::vector<std::string>> list(const std::string& path) override {
    return inner_.list(path);
  }
  long long reads = 0;
  long long writes = 0;

 private:
  applesmc::AttributeFiles& inner_;
};

// Counts the key reads (command 5) made through the record, and those of the
// keys the backend holds itself rather than in a file ("#KEY", "FNum").
class CountingKernel : public platform::Kernel {
 public:
  explicit CountingKernel(platform::Kernel& inner) : inner_(inner) {}
  Service firstMatchingService(std::string_view name) override {
    return inner_.firstMatchingService(name);
  }
  int openUserClient(Service s, std::uint32_t t, Connection* c) override {
    return inner_.openUserClient(s, t, c);
  }
  void release(Service s) override { inner_.release(s); }
  void close(Connection c) override { inner_.close(c); }
  int callStructMethod(Connection c, std::uint32_t selector, const void* in, std::size_t inSize,
                       void* out, std::size_t* outSize) override {
    SMCParam request;
    std::memcpy(&request, in, sizeof request);
    if (request.data8 == SMCParam::readBytes) {
      ++keyReads;
      if (request.key == *SMC::keyCode("#KEY") || request.key == *SMC::keyCode("FNum")) {
        ++heldKeyReads;
      }
    }
    return inner_.callStructMethod(c, selector, in, inSize, out, outSize);
  }
  long long keyReads = 0;
  long long heldKeyReads = 0;

 private:
  platform::Kernel& inner_;
};

testing_support::DriverTree tree(int which) {
  if (which == 0) {
    return testing_support::treeFromDump(testing_support::readFile(
        testing_support::sourceDir() + "/tests/data/applesmc-macbookpro11-1.txt"));
  }
  std::string error;
  auto machine = platform::loadMachineProfile(
      testing_support::sourceDir() + "/machines/macbookair7-2.json", &error);
  return testing_support::presentThroughDriver(*machine).tree;
}

sensor_helper::HelperSnapshot snapshot(SnapshotBuilder& builder) {
  return {1, "1.0", builder.sensors(), builder.fans(), builder.power()};
}

void BM_SteadySnapshot(benchmark::State& state) {
  const std::string root = testing_support::scratchDirectory("bench");
  const std::string directory =
      testing_support::writeTree(tree(static_cast<int>(state.range(0))), root);
  auto posix = applesmc::makePosixAttributeFiles();
  CountingFiles files(*posix);
  applesmc::DriverKernel driver(directory, files);
  CountingKernel kernel(driver);
  applesmc::NoHIDEventSystem hid;
  SnapshotBuilder builder(kernel, hid);
  benchmark::DoNotOptimize(snapshot(builder));  // the first snapshot lists the keys
  files.reads = files.writes = kernel.keyReads = kernel.heldKeyReads = 0;
  for (auto _ : state) benchmark::DoNotOptimize(snapshot(builder));
  const auto n = static_cast<double>(state.iterations());
  state.counters["key_reads_per_snapshot"] = static_cast<double>(kernel.keyReads) / n;
  state.counters["file_reads_per_snapshot"] = static_cast<double>(files.reads) / n;
  state.counters["file_reads_per_file_key_read"] =
      static_cast<double>(files.reads) / static_cast<double>(kernel.keyReads - kernel.heldKeyReads);
  state.counters["file_writes"] = static_cast<double>(files.writes);
}
BENCHMARK(BM_SteadySnapshot)->Arg(0)->Arg(1)->ArgName("tree")->Unit(benchmark::kMicrosecond);

void BM_FirstSnapshot(benchmark::State& state) {
  const std::string root = testing_support::scratchDirectory("bench");
  const std::string directory =
      testing_support::writeTree(tree(static_cast<int>(state.range(0))), root);
  auto posix = applesmc::makePosixAttributeFiles();
  CountingFiles files(*posix);
  applesmc::DriverKernel driver(directory, files);
  long long reads = 0;
  for (auto _ : state) {
    files.reads = 0;
    applesmc::NoHIDEventSystem hid;
    SnapshotBuilder builder(driver, hid);  // finds the service: lists and reads the labels
    benchmark::DoNotOptimize(snapshot(builder));
    reads = files.reads;
  }
  state.counters["file_reads"] = static_cast<double>(reads);
}
BENCHMARK(BM_FirstSnapshot)->Arg(0)->Arg(1)->ArgName("tree")->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace sensor_helper

BENCHMARK_MAIN();
