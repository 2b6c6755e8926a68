// The configuration file loader on any file content: it never fails, a text
// it does not take leaves the settings as they were, and the file it would
// write back loads to the same settings.
#include <string>

#include "app/config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorlen;
  using namespace quorlen::fuzz;
  Config cfg = defaultConfig();
  loadConfigText(text(data, size), cfg);
  std::string once = encodeConfig(cfg);
  Config back = defaultConfig();
  back.Registry = back.Server = "-";
  loadConfigText(once, back);
  require(encodeConfig(back) == once, "written configuration does not load back to the same settings");
  return 0;
}
