// DriverKernel: the SMC of an Intel Mac running Linux, read through the
// applesmc driver's directory (`<sysfs root>/sys/devices/platform/applesmc.768`)
// and presented as the kernel the SMC client talks to: one "AppleSMC" service
// whose user client answers the 80-byte record through selector 2 with the
// commands of doc/smc_record.md (9 key information, 5 read bytes, 8 key at
// index), as the simulated controller does.
//
// Two ways to read, chosen each time the service is looked up:
// - Attributes (any user): exactly what the driver exposes. Each `temp<N>_label`
//   names a temperature key, "sp78", 2 bytes, whose value is `temp<N>_input`
//   (millidegrees) re-encoded so the client decodes the driver's value exactly;
//   each fan `fan<i+1>_input/_min/_max/_output` is `F<i>Ac/Mn/Mx/Tg`, "fpe2",
//   2 bytes; "FNum" ("ui8 ") counts the fans; "#KEY" ("ui32") counts the keys
//   presented. Keys are in byte-value order, "#KEY" at index 0. Building the
//   table reads the labels and the directory listing once; after that a read of
//   a key is one read of one file.
// - Raw (when `key_at_index` is writable, i.e. root): every key of the SMC
//   through the selection attributes (`key_at_index` and `key_at_index_name`,
//   `_type`, `_data_length`, `_data`). The selection is shared with every other
//   reader of the driver, so each selection is checked after it is read (the
//   index or the name read back) and retried, at most kSelectionAttempts times.
//   The table of index, name, type and size is read once, at the first lookup.
//
// Absent means: no directory (the service is not found), a key that is not
// presented (result SMCParam::kKeyNotFound), a file that vanished, fails to read or does
// not hold a number (result SMCParam::kNotReadable): never an error of the process.
// Not thread-safe: one thread at a time, like the SMC client. The files object
// must outlive the kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/applesmc/attribute_files.h"
#include "platform/applesmc/driver_directory.h"
#include "platform/kernel.h"
#include "platform/smc_device.h"
#include "platform/smc_param.h"

namespace sensor_helper {

namespace applesmc {

class DriverKernel : public platform::Kernel, private platform::SMCKeyStore {
 public:
  static constexpr int kSelectionAttempts = 4;
  // The most keys the raw table takes, whatever `key_count` claims.
  static constexpr std::uint32_t kMaxRawKeys = 100000;

  enum class Mode { none, attributes, raw };

  DriverKernel(std::string directory, AttributeFiles& files);

  Service firstMatchingService(std::string_view className) override;
  int openUserClient(Service service, std::uint32_t type, Connection* connection) override;
  void release(Service service) override;
  int callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                       std::size_t inputSize, void* output, std::size_t* outputSize) override;
  void close(Connection connection) override;

  // How the last lookup found the driver; none before one or without a driver.
  Mode mode() const { return mode_; }

 private:
  enum class Source { constant, millidegrees, rpm, raw };

  struct Key {
    std::uint32_t code = 0;
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    Source source = Source::constant;
    std::string file;                 // the value's attribute (millidegrees, rpm)
    std::vector<std::uint8_t> bytes;  // a constant's value
    std::uint32_t index = 0;          // raw: the key's index on the controller
  };

  // The key store the record's commands read (platform/smc_device.h).
  std::optional<Information> information(std::uint32_t code) override;
  Read read(std::uint32_t code, std::span<std::uint8_t> bytes) override;
  std::optional<std::uint32_t> keyAtIndex(std::uint32_t index) override;

  bool scanAttributes();
  bool scanRaw();
  const Key* keyAt(std::uint32_t index);
  const Key* find(std::uint32_t code);
  void completeRawTable();
  std::optional<Key> rawEntry(std::uint32_t index);
  std::optional<std::vector<std::uint8_t>> value(const Key& key);
  std::optional<std::vector<std::uint8_t>> rawValue(const Key& key);
  std::string path(std::string_view attribute) const;

  std::string directory_;
  AttributeFiles& files_;
  Mode mode_ = Mode::none;
  std::vector<Key> keys_;    // attributes: all, sorted; raw: by index, filled as read
  std::vector<bool> known_;  // raw: which indices keys_ holds
  bool rawComplete_ = false;
  std::unordered_map<std::uint32_t, std::size_t> byCode_;
  int openConnections_ = 0;
};

}  // namespace applesmc

}  // namespace sensor_helper
