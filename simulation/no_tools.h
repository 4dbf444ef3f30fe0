// NoTools: the tools the helper starts (platform::Tools), which in a world do
// nothing. Owned by its world; stateless, so any thread may call it.
#pragma once

#include <string>
#include <vector>

#include "platform/files.h"

namespace sensor_helper {

namespace simulation {

class NoTools : public platform::Tools {
 public:
  void run(const std::string&, const std::vector<std::string>&) override {}
};

}  // namespace simulation

}  // namespace sensor_helper
