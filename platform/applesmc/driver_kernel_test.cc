/*
 * Runs the SMC client against a DriverKernel whose attribute files live in memory, and checks that
 * what the client decodes equals what the files hold. Each test fills a file store, hands it to a
 * kernel and opens the client, which looks up the service; that lookup picks attributes or raw
 * mode from the files present and from whether key_at_index is writable. Later reads go back to
 * the same store, so a test can change a file, make it fail or move the raw selection between two
 * calls. The read and write counters pin down how much file access a call costs. Raw results are
 * compared with a simulated controller built from the same machine profile.
 */
#include "platform/applesmc/driver_kernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "platform/applesmc/no_hid_event_system.h"
#include "platform/default/machine_choice.h"
#include "platform/sim/simulated_smc.h"
#include "sensing/smc.h"
#include "sensing/smc_test_peer.h"
#include "sensing/snapshot_builder.h"
#include "tests/driver_trees.h"
#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

using applesmc::DriverKernel;
using ::testing::ElementsAreArray;
using testing_support::DriverTree;

// Only a key into the in-memory map, so no such directory need exist on disk. It must stay above
// kDirectoryPrefix, which is initialised from it.
const std::string kDirectory = applesmc::driverDirectory("/root-of-test");
const std::string kDirectoryPrefix = kDirectory + "/";

// A driver directory held in memory, which a test changes between calls.
// Counts reads and writes.
class MemoryFiles : public applesmc::AttributeFiles {
 public:
  // The tree names files relative to the driver directory, while the kernel asks by full path, so
  // the prefix is added here.
  explicit MemoryFiles(const DriverTree& tree) {
    for (const auto& [name, content] : tree) files[kDirectoryPrefix + name] = content;
  }

  // Counts the attempt before looking, so a read that fails also adds to `reads`. A path in
  // `failing` gives nothing even though its file exists and is still listed, which is different
  // from a removed file.
  std::optional<std::string> read(const std::string& path) override {
    ++reads;
    if (failing.contains(path)) return std::nullopt;
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  // Refuses every write, so a raw selection can't succeed on this class; SelectionFiles overrides
  // it for that.
  bool write(const std::string&, std::string_view) override {
    ++writes;
    return false;
  }
  bool writable(const std::string& path) override { return writableFiles.contains(path); }
  // A directory exists here only through the files below it: with none left it reads as missing,
  // not as empty. Callers pass the path without a trailing slash, and the slash added for the
  // match keeps out a sibling whose name merely starts the same way.
  std::optional<std::vector<std::string>> list(const std::string& path) override {
    if (failing.contains(path)) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& [file, content] : files) {
      if (file.starts_with(path + "/")) names.push_back(file.substr(path.size() + 1));
    }
    if (names.empty()) return std::nullopt;
    return names;
  }

  // This and the next two helpers take a name relative to the driver directory, whereas the
  // containers below hold full paths.
  void remove(const std::string& name) { files.erase(kDirectoryPrefix + name); }
  void set(const std::string& name, std::string content) {
    files[kDirectoryPrefix + name] = std::move(content);
  }
  void fail(const std::string& name) { failing.insert(kDirectoryPrefix + name); }

  std::map<std::string, std::string> files;
  // May also hold the directory's own path, which makes list() fail while single files still read.
  std::set<std::string> failing;
  // Empty by default, which keeps the kernel in attributes mode; adding the path of key_at_index
  // is what offers it raw mode.
  std::set<std::string> writableFiles;
  int reads = 0;
  int writes = 0;
};

// Parses the dump anew on each call, so a test may edit the tree it gets without affecting the
// others.
DriverTree realDump() {
  return testing_support::treeFromDump(testing_support::readFile(
      testing_support::sourceDir() + "/tests/data/applesmc-macbookpro11-1.txt"));
}

// Uses EXPECT because ASSERT can't return from a function that has a result. On a load failure the
// test is marked failed and goes on with an empty profile.
sim::MachineProfile machine(const std::string& file) {
  std::string error;
  auto profile =
      platform::loadMachineProfile(testing_support::sourceDir() + "/machines/" + file, &error);
  EXPECT_TRUE(profile) << error;
  return profile ? *profile : sim::MachineProfile{};
}

// The labels of a tree's temperatures, by N.
std::vector<std::pair<std::string, std::string>> temperatures(const DriverTree& tree) {
  std::vector<std::pair<std::string, std::string>> list;
  // Stops at the first missing number, so it suits only a tree whose labels run unbroken from
  // temp1.
  for (int n = 1; tree.contains("temp" + std::to_string(n) + "_label"); ++n) {
    std::string label = tree.at("temp" + std::to_string(n) + "_label");
    // Drops the newline that ends the attribute, leaving the bare four-character key; the label
    // must not be empty.
    label.pop_back();
    list.emplace_back(label, "temp" + std::to_string(n) + "_input");
  }
  return list;
}

TEST(DriverKernel, PresentsTheRealDumpAsSortedKeys) {
  const DriverTree tree = realDump();
  MemoryFiles files(tree);
  DriverKernel kernel(kDirectory, files);
  auto smc = SMC::open(kernel);
  ASSERT_TRUE(smc);
  EXPECT_EQ(kernel.mode(), DriverKernel::Mode::attributes);

  std::vector<std::string> expected{"#KEY", "F0Ac", "F0Mn", "F0Mx", "F0Tg", "FNum"};
  for (const auto& [label, input] : temperatures(tree)) expected.push_back(label);
  std::sort(expected.begin(), expected.end());  // byte order: "TH0V" before "TH0a"
  // One fan gives four keys, which with "#KEY" and "FNum" makes six; the 31 temperatures bring the
  // table to 37, at indexes 0 to 36.
  EXPECT_EQ(expected.size(), 6u + 31u);
  EXPECT_THAT(smc->allKeys(), ElementsAreArray(expected));
  // The count includes "#KEY" itself.
  EXPECT_EQ(smc->value("#KEY"), static_cast<double>(expected.size()));
}

TEST(DriverKernel, EveryValueDecodesAsTheDriverGaveIt) {
  const DriverTree tree = realDump();
  MemoryFiles files(tree);
  DriverKernel kernel(kDirectory, files);
  auto smc = SMC::open(kernel);
  ASSERT_TRUE(smc);
  for (const auto& [label, input] : temperatures(tree)) {
    // Exact comparison works because these readings fall on whole steps of 1/256 degree: 48250
    // millidegrees is 48.25, stored as 12352, and 12352 / 256 is 48.25 again.
    EXPECT_EQ(smc->value(label), std::stod(tree.at(input)) / 1000.0) << label;
    const auto info = SMCTestPeer::keyInfo(*smc, *SMC::keyCode(label));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->dataType, *SMC::keyCode("sp78"));
    EXPECT_EQ(info->dataSize, 2u);
  }
  EXPECT_EQ(smc->value("TH0C"), -127.0) << "how a missing sensor reads";
  // "fpe2" keeps two fraction bits, so 1309 rpm is stored as 1309 * 4 = 5236 and decodes back
  // without loss.
  const std::pair<const char*, double> fans[] = {
      {"F0Ac", 1309}, {"F0Mn", 1299}, {"F0Mx", 6199}, {"F0Tg", 1299}, {"FNum", 1}};
  for (const auto& [key, rpm] : fans) EXPECT_EQ(smc->value(key), rpm) << key;
  EXPECT_EQ(SMCTestPeer::keyInfo(*smc, *SMC::keyCode("F0Ac"))->dataType, *SMC::keyCode("fpe2"));
  EXPECT_EQ(SMCTestPeer::keyInfo(*smc, *SMC::keyCode("FNum"))->dataType, *SMC::keyCode("ui8 "));
  EXPECT_EQ(SMCTestPeer::keyInfo(*smc, *SMC::keyCode("FNum"))->dataSize, 1u);
  EXPECT_EQ(SMCTestPeer::keyInfo(*smc, *SMC::keyCode("#KEY"))->dataType, *SMC::keyCode("ui32"));
  for (const char* absent : {"PSTR", "PDTR", "F1Ac", "TC9P"}) {
    EXPECT_FALSE(smc->value(absent)) << absent << ": not exposed by the driver";
  }
}

TEST(DriverKernel, OneFileReadPerKeyReadOnceOpen) {
  MemoryFiles files(realDump());
  DriverKernel kernel(kDirectory, files);
  auto smc = SMC::open(kernel);
  ASSERT_TRUE(smc);
  const auto keys = smc->allKeys();
  // Without this warm-up pass, key information requests would mix with the value reads being
  // counted below.
  for (const auto& key : keys) smc->value(key);  // key information now cached by the client
  files.reads = 0;
  int fileKeys = 0;
  for (const auto& key : keys) {
    ASSERT_TRUE(smc->value(key)) << key;
    // These two are constants held in the table, so reading them touches no file and they are left
    // out of the expected count.
    if (key != "#KEY" && key != "FNum") ++fileKeys;
  }
  EXPECT_EQ(files.reads, fileKeys);
  EXPECT_EQ(files.writes, 0);
}

TEST(DriverKernel, FilesThatVanishFailOrHoldNoNumberYieldNothing) {
  struct Case {
    const char* what;
    std::function<void(MemoryFiles&)> change;
  };
  // "sp78" is a signed 16-bit count of 1/256 degree, so it ends at 32767. 128000 gives 32768, one
  // too many; 127999 gives 32767.744, which rounds to 32768 and must be refused too; -128500 gives
  // -32896, below the minimum of -32768.
  const Case cases[] = {
      {"vanished", [](MemoryFiles& f) { f.remove("temp9_input"); }},
      {"fails to read", [](MemoryFiles& f) { f.fail("temp9_input"); }},
      {"empty", [](MemoryFiles& f) { f.set("temp9_input", ""); }},
      {"not a number", [](MemoryFiles& f) { f.set("temp9_input", "48250x\n"); }},
      {"a number too large for sp78", [](MemoryFiles& f) { f.set("temp9_input", "128000\n"); }},
      {"a number that rounds past sp78", [](MemoryFiles& f) { f.set("temp9_input", "127999\n"); }},
      {"a number too small for sp78", [](MemoryFiles& f) { f.set("temp9_input", "-128500\n"); }},
      {"a huge number", [](MemoryFiles& f) { f.set("temp9_input", "99999999999999999999\n"); }},
  };
  for (const auto& c : cases) {
    // A new store and kernel for each case, so one change can't carry over into the next.
    MemoryFiles files(realDump());
    DriverKernel kernel(kDirectory, files);
    auto smc = SMC::open(kernel);
    ASSERT_TRUE(smc);
    // Shows the key working first, so the failure after the change is due to the change alone. The
    // table is already built by then, which is why the key stays presented while its value goes.
    ASSERT_EQ(smc->value("TC0P"), 48.25) << c.what;
    c.change(files);
    EXPECT_FALSE(smc->value("TC0P")) << c.what;
    EXPECT_TRUE(SMCTestPeer::keyInfo(*smc, *SMC::keyCode("TC0P")))
        << c.what << ": the key is still presented";
    EXPECT_EQ(smc->value("TC0E"), 57.25) << c.what << ": other keys unaffected";
  }
  // The two fraction bits leave 14 bits for whole rpm: 16384 * 4 = 65536 no longer fits in 16
  // bits, and the type has no sign for -1.
  for (const char* rpm : {"-1\n", "16384\n", "fast\n"}) {
    MemoryFiles files(realDump());
    DriverKernel kernel(kDirectory, files);
    auto smc = SMC::open(kernel);
    // Files number fans from 1 and keys from 0, so fan1 is F0.
    files.set("fan1_input", rpm);
    EXPECT_FALSE(smc->value("F0Ac")) << rpm;
    EXPECT_EQ(smc->value("F0Mx"), 6199) << rpm;
  }
}

// Covers both ends of the range, negative fractions, a text without its newline, and rounding. 1
// millidegree is 0.256 of a step and becomes 0; 2 is 0.512 and becomes one step; 127998 is
// 32767.488 and still rounds down to the largest value, 32767.
TEST(DriverKernel, ExtremeReadingsReEncodeExactly) {
  const std::pair<const char*, double> cases[] = {{"-127000\n", -127.0},
                                                  {"127750\n", 127.75},
                                                  {"250\n", 0.25},
                                                  {"-250\n", -0.25},
                                                  {"0\n", 0.0},
                                                  {"-128000\n", -128},
                                                  {"45000", 45.0},
                                                  // Between steps: to the nearest 1/256 °C.
                                                  {"1\n", 0.0},
                                                  {"2\n", 1 / 256.0},
                                                  {"-2\n", -1 / 256.0},
                                                  {"127998\n", 32767 / 256.0}};
  for (const auto& [text, celsius] : cases) {
    MemoryFiles files(realDump());
    files.set("temp9_input", text);
    DriverKernel kernel(kDirectory, files);
    auto smc = SMC::open(kernel);
    ASSERT_TRUE(smc);
    EXPECT_EQ(smc->value("TC0P"), celsius) << text;
  }
}

TEST(DriverKernel, LabelsThatDoNotNameAKeyAreLeftOut) {
  DriverTree tree = realDump();
  tree["temp9_label"] = "TC0PX\n";
  tree["temp10_label"] = "\n";
  tree["temp11_label"] = "TC0E\n";  // a second file for a key already presented
  // Numbers 40 and 41 lie beyond the dump's 31 temperatures, and neither gets an input file. If
  // such a label displaced the built-in key, that key would have no value and the "#KEY" and
  // "FNum" checks below would fail.
  tree["temp40_label"] = "#KEY\n";  // labels naming the backend's own keys lose to them
  tree["temp41_label"] = "FNum\n";
  tree.erase("temp12_label");
  MemoryFiles files(tree);
  // This label file is still listed but can't be read, unlike temp12, whose label is gone from the
  // listing.
  files.fail("temp13_label");
  DriverKernel kernel(kDirectory, files);
  auto smc = SMC::open(kernel);
  ASSERT_TRUE(smc);
  const auto keys = smc->allKeys();
  // The keys that temp9 to temp13 would have named; each is lost for a different reason set up
  // above.
  for (const char* gone : {"TC0P", "TC1C", "TCGC", "TCSA", "TCXC"}) {
    EXPECT_THAT(keys, ::testing::Not(::testing::Contains(gone))) << gone;
  }
  // TC0E now has two label files, and must neither appear twice nor vanish.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "TC0E"), 1);
  EXPECT_EQ(smc->value("#KEY"), static_cast<double>(keys.size()));
  EXPECT_EQ(smc->value("FNum"), 1.0);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(DriverKernel, TreeWithoutFansHasNoFanKeys) {
  DriverTree tree = realDump();
  std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("fan"); });
  MemoryFiles files(tree);
  DriverKernel kernel(kDirectory, files);
  applesmc::NoHIDEventSystem hid;
  // Goes through the snapshot builder, to show that a machine without fans still delivers its
  // sensors.
  SnapshotBuilder builder(kernel, hid);
  EXPECT_TRUE(builder.fans().empty());
  EXPECT_FALSE(builder.sensors().empty());
  auto smc = SMC::open(kernel);
  // "FNum" stays presented with the value 0, so having no fans differs from having no answer.
  EXPECT_EQ(smc->value("FNum"), 0.0);
  EXPECT_FALSE(smc->value("F0Ac"));
}

TEST(DriverKernel, FanCountIsTheHighestFanNumber) {
  DriverTree tree = realDump();
  // fan3 maps to index 2, so "FNum" has to be 3. A count of the fans present would be 2, and a
  // client reading only the indexes below it would never reach F2Ac. Only the speed file is added,
  // so this fan is reported without limits.
  tree["fan3_input"] = "2000\n";  // fan2 vanished: its keys are absent, fan 2 reads
  MemoryFiles files(tree);
  DriverKernel kernel(kDirectory, files);
  applesmc::NoHIDEventSystem hid;
  SnapshotBuilder builder(kernel, hid);
  const auto fans = builder.fans();
  ASSERT_EQ(fans.size(), 2u);
  EXPECT_EQ(fans[0].index, 0);
  EXPECT_EQ(fans[1].index, 2);
  EXPECT_EQ(fans[1].rpm, 2000);
}

TEST(DriverKernel, NoDriverNoService) {
  struct Case {
    const char* what;
    std::function<void(MemoryFiles&)> change;
  };
  // The last case inserts the bare directory path directly, since fail() would put the prefix and
  // a slash before it.
  const Case cases[] = {
      {"no directory", [](MemoryFiles& f) { f.files.clear(); }},
      {"another driver's name", [](MemoryFiles& f) { f.set("name", "coretemp\n"); }},
      {"no name", [](MemoryFiles& f) { f.remove("name"); }},
      {"directory not listable", [](MemoryFiles& f) { f.failing.insert(kDirectory); }},
  };
  for (const auto& c : cases) {
    MemoryFiles files(realDump());
    // The change comes before the lookup, as the kernel decides there whether a driver is present.
    c.change(files);
    DriverKernel kernel(kDirectory, files);
    EXPECT_FALSE(SMC::open(kernel)) << c.what;
    EXPECT_EQ(kernel.mode(), DriverKernel::Mode::none) << c.what;
  }
  MemoryFiles files(realDump());
  DriverKernel kernel(kDirectory, files);
  // Here the driver is present, so the refusal rests on the class name alone.
  EXPECT_EQ(kernel.firstMatchingService("IOHIDSystem"), 0u);
}

// Separates two kinds of failure. A call outside the contract returns nonzero; a well-formed
// record that can't be satisfied returns 0 and carries the reason in `result`.
TEST(DriverKernel, RefusesCallsOutsideTheRecordContract) {
  MemoryFiles files(realDump());
  DriverKernel kernel(kDirectory, files);
  platform::Kernel::Connection connection = 0;
  EXPECT_NE(kernel.openUserClient(1, 0, &connection), 0) << "before the service was found";
  const auto service = kernel.firstMatchingService("AppleSMC");
  ASSERT_NE(service, 0u);
  EXPECT_NE(kernel.openUserClient(service, 1, &connection), 0);
  ASSERT_EQ(kernel.openUserClient(service, 0, &connection), 0);
  // Zero-initialised, so data32 asks for index 0 until it is set below.
  SMCParam request{};
  request.data8 = SMCParam::keyAtIndex;
  SMCParam reply{};
  std::size_t size = sizeof reply;
  // Each of these three calls breaks one thing only: the selector, the input size (79 instead of
  // 80 bytes), and then the connection.
  EXPECT_NE(kernel.callStructMethod(connection, 3, &request, sizeof request, &reply, &size), 0);
  EXPECT_NE(kernel.callStructMethod(connection, 2, &request, 79, &reply, &size), 0);
  EXPECT_NE(kernel.callStructMethod(connection + 1, 2, &request, sizeof request, &reply, &size), 0);
  ASSERT_EQ(kernel.callStructMethod(connection, 2, &request, sizeof request, &reply, &size), 0);
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(reply.key, *SMC::keyCode("#KEY"));
  request.data32 = 37;  // one past the last key
  ASSERT_EQ(kernel.callStructMethod(connection, 2, &request, sizeof request, &reply, &size), 0);
  EXPECT_EQ(reply.result, SMCParam::kKeyNotFound);
  // A command the kernel doesn't answer; the call itself still succeeds.
  request.data8 = 7;
  ASSERT_EQ(kernel.callStructMethod(connection, 2, &request, sizeof request, &reply, &size), 0);
  EXPECT_EQ(reply.result, SMCParam::kBadCommand);
  kernel.close(connection);
  // The same record was accepted just above, so only the closed connection can cause the refusal.
  EXPECT_NE(kernel.callStructMethod(connection, 2, &request, sizeof request, &reply, &size), 0);
}

// The driver's selection attributes over a controller's full key table,
// shared with another reader that `interfere` lets move the selection.
class SelectionFiles : public MemoryFiles {
 public:
  // The base class holds just the plain files the kernel needs to find the driver and size its
  // table. The key_at_index entry makes that name appear in the listing; its content is answered
  // from `selection` instead.
  explicit SelectionFiles(const sim::MachineProfile& profile)
      : MemoryFiles(DriverTree{{"name", "applesmc\n"},
                               {"key_count", std::to_string(profile.smc.size()) + "\n"},
                               {"key_at_index", "0\n"}}),
        keys_(profile.smc) {
    writableFiles.insert(kDirectory + "/key_at_index");
  }

  // Answers the selection attributes from whichever key is selected at that moment and passes
  // other paths to the base class. Each branch counts its own read and the base counts the rest,
  // so no read is counted twice.
  std::optional<std::string> read(const std::string& path) override {
    // Has to run before the key is picked, so that a moved selection already shows in this very
    // read.
    if (interfere) interfere(*this);
    const auto& key = keys_[selection];
    const std::string attribute = path.substr(kDirectory.size() + 1);
    if (attribute == "key_at_index") {
      ++reads;
      return std::to_string(selection) + "\n";
    }
    if (attribute == "key_at_index_name") {
      ++reads;
      return std::string(key.key.begin(), key.key.end()) + "\n";
    }
    if (attribute == "key_at_index_type") {
      ++reads;
      // The padding is lost on the way: "ui8 " is printed as "ui8", and the kernel must pad it
      // back to four characters for the type codes to match the controller's.
      std::string type(key.type.begin(), key.type.end());
      while (type.ends_with(' ')) type.pop_back();  // as the driver prints it
      return type + "\n";
    }
    if (attribute == "key_at_index_data_length") {
      ++reads;
      return std::to_string(key.size) + "\n";
    }
    if (attribute == "key_at_index_data") {
      ++reads;
      // An unreadable key fails only here; its name, type and length can still be read.
      if (!key.readable) return std::nullopt;
      // The value's raw bytes, with no newline added, since any byte may be part of the value.
      return std::string(key.bytes.begin(), key.bytes.end());
    }
    return MemoryFiles::read(path);
  }

  // Counts refused writes as well. An index at or past the end is refused and leaves the selection
  // where it was. The text must begin with a number, or stoul throws.
  bool write(const std::string& path, std::string_view text) override {
    ++writes;
    if (path != kDirectory + "/key_at_index") return false;
    const std::size_t index = std::stoul(std::string(text));
    if (index >= keys_.size()) return false;
    selection = index;
    return true;
  }

  // Public so that `interfere` can move it as another reader of the driver would.
  std::size_t selection = 0;
  // Called before each read when set; an empty function means no other reader.
  std::function<void(SelectionFiles&)> interfere;

 private:
  std::vector<sim::MachineProfile::SMCKey> keys_;
};

// Every key reads the same through both clients (NaN as NaN).
void expectSameValues(SMC& smc, SMC& reference, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    const auto value = smc.value(key);
    const auto expected = reference.value(key);
    // NaN is unequal to itself, so a plain comparison would fail on two matching NaN values. The
    // other branch compares the optionals, so a key with no value in the reference must have none
    // here either.
    if (expected && std::isnan(*expected)) {
      EXPECT_TRUE(value && std::isnan(*value)) << key;
    } else {
      EXPECT_EQ(value, expected) << key;
    }
  }
}

TEST(DriverKernelRaw, PresentsTheFullKeySpaceAsTheControllerHasIt) {
  const auto profile = machine("macbookair7-2.json");
  SelectionFiles files(profile);
  DriverKernel kernel(kDirectory, files);
  auto smc = SMC::open(kernel);
  ASSERT_TRUE(smc);
  EXPECT_EQ(kernel.mode(), DriverKernel::Mode::raw);
  // The same client reads both kernels from the same profile, so a difference can only come from
  // DriverKernel or its files.
  sim::SimulatedSMC simulated(profile);
  auto reference = SMC::open(simulated);
  const auto keys = smc->allKeys();
  EXPECT_EQ(keys, reference->allKeys());
  // Guards against both clients returning the same shortened list.
  ASSERT_EQ(keys.size(), profile.smc.size());
  expectSameValues(*smc, *reference, keys);
  for (const auto& key : keys) {
    EXPECT_EQ(SMCTestPeer::keyInfo(*smc, *SMC::keyCode(key))->dataType,
              SMCTestPeer::keyInfo(*reference, *SMC::keyCode(key))->dataType)
        << key;
  }
  EXPECT_TRUE(smc->value("PSTR")) << "power is readable with the raw attributes";
}

TEST(DriverKernelRaw, ASelectionMovedByAnotherReaderIsReadAgain) {
  const auto profile = machine("macbookair7-2.json");
  SelectionFiles files(profile);
  DriverKernel kernel(kDirectory, files);
  auto smc = SMC::open(kernel);
  ASSERT_TRUE(smc);
  sim::SimulatedSMC simulated(profile);
  auto reference = SMC::open(simulated);
  // Every seventh read, another reader selects key 5 just before it.
  int count = 0;
  // Reading a value takes two reads, the data and then the name. A move on every seventh read
  // therefore can't disturb two tries in a row, and a retry succeeds well within
  // kSelectionAttempts. It is installed before allKeys(), so the key list is tested under it as
  // well.
  files.interfere = [&](SelectionFiles& f) {
    if (++count % 7 == 0) f.selection = 5;
  };
  const auto keys = smc->allKeys();
  EXPECT_EQ(keys, reference->allKeys());
  expectSameValues(*smc, *reference, keys);
}

TEST(DriverKernelRaw, AReaderThatAlwaysMovesTheSelectionYieldsNothingBounded) {
  const auto profile = machine("macbookair7-2.json");
  SelectionFiles files(profile);
  DriverKernel kernel(kDirectory, files);
  auto smc = SMC::open(kernel);
  ASSERT_TRUE(smc);
  // Reading once beforehand leaves the failing call below with nothing but its own selections to
  // count.
  ASSERT_TRUE(smc->value("TC0P"));  // the table is read
  // Every read now sees index 0, so the name that comes back never matches TC0P and each attempt
  // is rejected.
  files.interfere = [](SelectionFiles& f) { f.selection = 0; };
  files.writes = 0;
  EXPECT_FALSE(smc->value("TC0P"));
  // Exactly the limit: the kernel neither gives up early nor keeps trying for as long as the other
  // reader interferes.
  EXPECT_EQ(files.writes, DriverKernel::kSelectionAttempts);
  files.interfere = nullptr;
  EXPECT_TRUE(smc->value("TC0P")) << "once the other reader stops";
}

TEST(DriverKernelRaw, TheTableIsReadOnceThenEachKeyReadIsOneSelection) {
  const auto profile = machine("macbookair7-2.json");
  SelectionFiles files(profile);
  DriverKernel kernel(kDirectory, files);
  auto smc = SMC::open(kernel);
  ASSERT_TRUE(smc);
  const auto keys = smc->allKeys();
  EXPECT_EQ(files.writes, static_cast<int>(profile.smc.size()) + 1)
      << "one selection per index, and the read of \"#KEY\"";
  // Lets the client learn each key's information first, so the counts below cover value reads
  // alone.
  for (const auto& key : keys) smc->value(key);
  files.reads = files.writes = 0;
  ASSERT_EQ(smc->allKeys(), keys);
  EXPECT_EQ(files.writes, 1) << "\"#KEY\" is read; the table is not read again";
  for (const char* key : {"TC0P", "F0Ac", "PSTR"}) {
    files.reads = files.writes = 0;
    EXPECT_TRUE(smc->value(key)) << key;
    EXPECT_EQ(files.writes, 1) << key;
    EXPECT_EQ(files.reads, 2) << key << ": the data and the name that checks it";
  }
  files.writes = 0;
  EXPECT_FALSE(smc->value("ZZZZ"));
  EXPECT_EQ(files.writes, 0) << "a key the table lacks costs no selection";
}

TEST(DriverKernelRaw, WithoutAKeyCountTheAttributesAreRead) {
  DriverTree tree = realDump();
  tree.erase("key_count");
  MemoryFiles files(tree);
  // Offers raw mode, yet without key_count the size of the table is unknown, so the kernel has to
  // fall back. As this store refuses every write, the value below can only have come from
  // temp9_input.
  files.writableFiles.insert(kDirectory + "/key_at_index");
  DriverKernel kernel(kDirectory, files);
  auto smc = SMC::open(kernel);
  ASSERT_TRUE(smc);
  EXPECT_EQ(kernel.mode(), DriverKernel::Mode::attributes);
  EXPECT_EQ(smc->value("TC0P"), 48.25);
}

TEST(NoHIDEventSystem, GivesNoTemperatureReader) {
  applesmc::NoHIDEventSystem hid;
  // createClient() gives 0, the null reference, so opening must report absence rather than return
  // a reader with no sensors.
  EXPECT_FALSE(ThermalSensors::open(hid));
}

}  // namespace

}  // namespace sensor_helper
