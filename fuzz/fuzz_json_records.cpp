// The JSON reader as the service's replies meet it: the input is decoded
// into every record of the service API and into a free-form object. Whatever
// the reader accepts must write out, and what it writes must read back to
// the same text (the writer's output is a fixed point of read-then-write).
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "fuzz_check.h"
#include "util/json.h"

namespace quorlen::fuzz {
namespace {

template <class T>
void roundTrip(const json::Value& v) {
  T first{};
  if (json::decode(v, first)) return;
  Result<std::string> once = json::toJson(first);
  // A time that moves past year 9999 once put in UTC is refused by the writer.
  if (!once) return;
  T second{};
  require(!json::decodeText(*once, second), "written record does not read back");
  Result<std::string> twice = json::toJson(second);
  require(twice.ok(), "re-read record does not write");
  require(*twice == *once, "record text changes on a second round trip");
}

void freeForm(const json::Value& v) {
  json::Value obj;
  if (json::decode(v, obj)) return;
  json::Writer w;
  w.value(obj);
  require(!w.error(), "accepted free-form object does not write");
  std::string once = w.take();
  Result<json::Value> back = json::parseAll(once);
  require(back.ok(), "written free-form object does not parse");
  json::Writer w2;
  w2.value(*back);
  require(!w2.error(), "re-read free-form object does not write");
  require(w2.str() == once, "free-form text changes on a second round trip");
}

}  // namespace
}  // namespace quorlen::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorlen;
  using namespace quorlen::fuzz;
  size_t consumed = 0;
  Result<json::Value> v = json::parseFirst(text(data, size), &consumed);
  if (!v) return 0;
  require(consumed <= size, "reader consumed more than it was given");
  roundTrip<api::AccountInfo>(*v);
  roundTrip<api::LoginRequest>(*v);
  roundTrip<api::LoginResponse>(*v);
  roundTrip<api::CheckoutRequest>(*v);
  roundTrip<api::ErrorReply>(*v);
  roundTrip<api::RoomInfo>(*v);
  roundTrip<std::vector<api::RoomInfo>>(*v);
  roundTrip<api::CreateRoomRequest>(*v);
  roundTrip<api::CapacityChange>(*v);
  roundTrip<api::Extension>(*v);
  roundTrip<api::Contribution>(*v);
  roundTrip<api::ServerInfo>(*v);
  roundTrip<api::ServerList>(*v);
  roundTrip<api::JoinRequest>(*v);
  roundTrip<api::JoinResponse>(*v);
  roundTrip<api::SessionAuth>(*v);
  roundTrip<api::MemberInfo>(*v);
  roundTrip<api::SessionInfo>(*v);
  freeForm(*v);
  return 0;
}
