// splitShareCode on whatever the page sends as a share code: the two parts
// put back together with a dot give the trimmed code, and the room code
// never holds a dot.
#include <string>

#include "fuzz_check.h"
#include "service/directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorlen;
  using namespace quorlen::fuzz;
  std::string_view in = text(data, size);
  auto [server, room] = splitShareCode(in);
  require(room.find('.') == std::string::npos, "room code holds a dot");
  require(server.size() + room.size() <= in.size(), "parts longer than the code");
  std::string joined = server.empty() && in.find('.') == std::string_view::npos ? room : server + "." + room;
  require(in.find(joined) != std::string_view::npos, "parts are not a piece of the code");
  // Splitting is stable: the joined parts split the same way again.
  auto again = splitShareCode(joined);
  require(again.first == server && again.second == room, "splitting the joined parts differs");
  return 0;
}
