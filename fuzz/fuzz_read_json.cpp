// readJSON as the control API's endpoints call it: the input is a request
// body, read into each body record the page posts, with the 64 KiB limit.
#include <string>

#include "api/records.h"
#include "control/reply.h"
#include "control/room_requests.h"
#include "fuzz_check.h"
#include "util/json.h"

namespace quorlen::fuzz {
namespace {

// The body of POST /api/connect, as its endpoint declares it.
struct ConnectBody {
  std::string Code;
  std::string Nickname;
};

template <class T>
void readInto(const ControlRequest& req) {
  T target{};
  Error err = readJSON(req, target);
  if (req.body.size() > kMaxBodyBytes) require(is(err, errBodyTooLarge()), "oversized body not refused");
  // Every failure is a sentence for the page's {"error": ...}.
  if (err) require(!err.text().empty(), "failure without a message");
}

}  // namespace
}  // namespace quorlen::fuzz

template <>
struct quorlen::json::Fields<quorlen::fuzz::ConnectBody> {
  using T = quorlen::fuzz::ConnectBody;
  static constexpr auto list = std::make_tuple(field("code", &T::Code), field("nickname", &T::Nickname));
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorlen;
  using namespace quorlen::fuzz;
  ControlRequest req;
  req.method = "POST";
  req.setTarget("/api/connect");
  req.body.assign(text(data, size));
  readInto<ConnectBody>(req);
  readInto<RoomActionRequest>(req);
  readInto<ContributionRequest>(req);
  readInto<api::CreateRoomRequest>(req);
  readInto<api::LoginRequest>(req);
  readInto<api::CheckoutRequest>(req);
  readInto<json::Value>(req);
  return 0;
}
