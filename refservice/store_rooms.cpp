// Rooms, their address slices and the sessions of their members.
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "refservice/random.h"
#include "refservice/reply.h"
#include "refservice/store.h"
#include "util/hex.h"

namespace quorlen::refsvc {
namespace {

constexpr int64_t kDay = 86400;

// Wraps unix seconds in the Time type the API records use.
Time timeOf(int64_t sec) {
  Time t;
  t.unixSec = sec;
  return t;
}

// Formats a host-order address as a dotted quad, e.g. 0xC6130501 as 198.19.5.1.
std::string ipText(uint32_t ip) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, ip >> 16 & 255, ip >> 8 & 255, ip & 255);
  return b;
}

// Room codes are matched without regard to case and surrounding blanks.
std::string normalCode(std::string_view code) {
  while (!code.empty() && std::isspace(static_cast<unsigned char>(code.front()))) code.remove_prefix(1);
  while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back()))) code.remove_suffix(1);
  std::string s(code);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Error roomNotFound() { return apiError(404, "room not found"); }
Error sessionNotFound() { return apiError(404, "session not found"); }

}  // namespace

// A subnet narrower than /24 gives rooms the subnet's own prefix.
int Store::roomPrefix() const { return std::max(cfg_.subnetPrefix, 24); }

uint32_t Store::sliceNet(int slice) const {
  // A prefix of 0 takes a mask of 0 directly, because shifting a 32-bit value by 32 is undefined.
  const uint32_t mask = cfg_.subnetPrefix == 0 ? 0 : ~0u << (32 - cfg_.subnetPrefix);
  return (cfg_.subnet & mask) | (uint32_t(slice) << (32 - roomPrefix()));
}

api::RoomInfo Store::infoLocked(const Room& r) const {
  api::RoomInfo i;
  i.ID = r.id;
  i.Name = r.name;
  i.Code = r.serverId + "." + r.code;
  i.Capacity = r.capacity;
  i.Members = static_cast<int64_t>(r.sessions.size());
  i.Trial = r.trial;
  i.Contributors = static_cast<int64_t>(r.contributors.size());
  // The per-day price is places times pricePerPersonDayIrr, e.g. 8 × 50000 = 400000; trials show
  // 0.
  i.PerDayIRR = r.trial ? 0 : r.capacity * cfg_.pricePerPersonDayIrr;
  i.Created = timeOf(r.created);
  i.Expires = timeOf(r.expires);
  return i;
}

Store::Room* Store::roomByCodeLocked(const std::string& serverId, const std::string& code) {
  // The requested code is normalised, so it matches only codes stored in normal form; an index
  // entry whose room is gone gives nullptr.
  auto it = codes_.find({serverId, normalCode(code)});
  if (it == codes_.end()) return nullptr;
  auto r = rooms_.find(it->second);
  return r == rooms_.end() ? nullptr : &r->second;
}

Result<Store::Room*> Store::newRoomLocked(const std::string& serverId, const std::string& code,
                                          const std::string& name) {
  // Caller must hold mu_. Rooms are made only on servers already registered with addServer.
  if (std::none_of(servers_.begin(), servers_.end(), [&](const ServerEntry& s) { return s.id == serverId; }))
    return apiError(404, "server not found");
  // The first free slice is taken, so freed slices are reused lowest first.
  auto free = std::find(slices_.begin(), slices_.end(), false);
  if (free == slices_.end()) return apiError(503, "no room addresses left on this service");
  std::string c = code;
  // An empty code asks for a random one, with up to 100 tries at a code unused on this server; a
  // chosen code that is taken fails with 409.
  for (int i = 0; c.empty() && i < 100; ++i) {
    std::string candidate = randomRoomCode();
    if (!codes_.count({serverId, candidate})) c = candidate;
  }
  if (c.empty() || codes_.count({serverId, c})) return apiError(409, "room code already in use");
  Room r;
  r.id = randomHex(8);
  r.serverId = serverId;
  r.code = c;
  r.name = name;
  r.created = now();
  // The slice is claimed only after every check has passed, so a failure leaves slices_ unchanged.
  r.slice = static_cast<int>(free - slices_.begin());
  *free = true;
  codes_[{serverId, c}] = r.id;
  // A pointer into the map is returned, which stays valid until the room is erased; capacity,
  // expiry and owner are left for the caller to set.
  auto& slot = rooms_[r.id];
  slot = std::move(r);
  return &slot;
}

Result<api::RoomInfo> Store::addFixedRoom(const std::string& serverId, const std::string& code,
                                          const std::string& name, int64_t capacity, int64_t days) {
  // Codes are stored normalised so that roomByCodeLocked finds them; a dot would make the share
  // code split at the wrong place in endRoom.
  std::string c = normalCode(code);
  if (c.empty() || c.find('.') != std::string::npos) return Error::New("bad room code " + code);
  std::lock_guard lk(mu_);
  auto r = newRoomLocked(serverId, c, name);
  if (!r) return Error::New("room " + serverId + "." + c + ": " + r.error().text());
  (*r)->capacity = capacity;
  (*r)->expires = (*r)->created + days * kDay;
  return infoLocked(**r);
}

Result<api::JoinResponse> Store::join(const std::string& serverId, const api::JoinRequest& req) {
  // The request checks run before the lock.
  if (req.Mode != "tun" && req.Mode != "tap") return apiError(400, "mode must be \"tun\" or \"tap\"");
  if (req.Nickname.empty()) return apiError(400, "nickname is required");
  if (req.Nickname.size() > 64) return apiError(400, "nickname is too long");
  std::lock_guard lk(mu_);
  Room* r = roomByCodeLocked(serverId, req.Code);
  if (!r) return roomNotFound();
  // An expired room answers 404 although it still exists; its sessions are not removed here.
  if (r->expires <= now()) return apiError(404, "room has expired");
  if (static_cast<int64_t>(r->sessions.size()) >= r->capacity) return apiError(409, "room is full");
  const ServerEntry* server = nullptr;
  for (const auto& s : servers_)
    if (s.id == serverId) server = &s;
  if (!server) return roomNotFound();
  // The lowest free host address of the room's slice.
  const uint32_t net = sliceNet(r->slice);
  // Usable hosts exclude the network and broadcast addresses: a /24 gives 254.
  const uint32_t hosts = (uint32_t{1} << (32 - roomPrefix())) - 2;
  std::set<uint32_t> used;
  for (uint64_t id : r->sessions) used.insert(sessions_[id].ip);
  uint32_t ip = 0;
  // The lowest free host wins: with members on .1 and .3, a newcomer gets .2.
  for (uint32_t h = 1; h <= hosts && ip == 0; ++h)
    if (!used.count(net + h)) ip = net + h;
  if (ip == 0) return apiError(409, "room is full");
  Session s;
  // Zero is never used as a session id, and ids are redrawn until one is unused.
  do s.id = randomU64();
  while (s.id == 0 || sessions_.count(s.id));
  randomBytes(s.key.data(), s.key.size());
  s.serverId = serverId;
  s.roomId = r->id;
  s.nick = req.Nickname;
  s.mode = req.Mode;
  s.ip = ip;
  r->sessions.insert(s.id);
  api::JoinResponse out;
  char idText[17];
  // The id goes out as lower-case hex without leading zeros; 16 digits and the terminator fit in
  // the 17 bytes.
  std::snprintf(idText, sizeof idText, "%llx", static_cast<unsigned long long>(s.id));
  out.Session = idText;
  out.Key = hexEncode(s.key.data(), s.key.size());
  out.CertSHA256 = server->certSha256;
  out.IP = ipText(ip);
  out.Prefix = roomPrefix();
  out.MTU = cfg_.mtu;
  out.DataAddr = server->dataAddr;
  out.RoomName = r->name;
  out.Mode = req.Mode;
  out.Expires = timeOf(r->expires);
  // The session is stored last, after every field of the reply has been read from it.
  sessions_[s.id] = std::move(s);
  return out;
}

Result<const Store::Session*> Store::sessionLocked(const std::string& serverId, const api::SessionAuth& auth) {
  // A malformed id or key, or a key that is not 32 bytes, gets the same 404 as an unknown session.
  auto id = parseHexU64(auth.Session);
  auto key = hexDecode(auth.Key);
  if (!id || !key || key->size() != 32) return sessionNotFound();
  auto it = sessions_.find(*id);
  // A session of another server is not found here, and the key is compared in constant time.
  if (it == sessions_.end() || it->second.serverId != serverId ||
      CRYPTO_memcmp(it->second.key.data(), key->data(), 32) != 0)
    return sessionNotFound();
  return &it->second;
}

// Caller must hold mu_; an unknown id does nothing. The session also leaves its room's member set.
void Store::dropSessionLocked(uint64_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  auto r = rooms_.find(it->second.roomId);
  if (r != rooms_.end()) r->second.sessions.erase(id);
  sessions_.erase(it);
}

Result<uint64_t> Store::leave(const std::string& serverId, const api::SessionAuth& auth) {
  std::lock_guard lk(mu_);
  auto s = sessionLocked(serverId, auth);
  if (!s) return s.error();
  uint64_t id = (*s)->id;
  dropSessionLocked(id);
  return id;
}

Result<api::SessionInfo> Store::sessionInfo(const std::string& serverId, const api::SessionAuth& auth) {
  std::lock_guard lk(mu_);
  auto s = sessionLocked(serverId, auth);
  if (!s) return s.error();
  auto r = rooms_.find((*s)->roomId);
  if (r == rooms_.end()) return roomNotFound();
  api::SessionInfo info;
  info.RoomName = r->second.name;
  info.Expires = timeOf(r->second.expires);
  info.Capacity = r->second.capacity;
  std::vector<const Session*> members;
  for (uint64_t id : r->second.sessions) members.push_back(&sessions_[id]);
  // Members are listed in address order.
  std::sort(members.begin(), members.end(), [](const Session* a, const Session* b) { return a->ip < b->ip; });
  info.Members.emplace();
  for (const Session* m : members) info.Members->push_back({m->nick, ipText(m->ip), m->mode});
  return info;
}

// Makes the same checks as sessionLocked, but on a binary key from a data endpoint, and returns
// the address grant; it runs on the endpoint's thread, so it takes the store lock.
std::optional<SessionGrant> Store::authenticate(const std::string& serverId, uint64_t session, const SessionKey& key) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end() || it->second.serverId != serverId ||
      CRYPTO_memcmp(it->second.key.data(), key.data(), key.size()) != 0)
    return std::nullopt;
  // A mode of "tap" gives an Ethernet grant; any other mode, which join allows only as "tun",
  // gives an IP grant.
  return SessionGrant{it->second.roomId, it->second.mode == "tap", it->second.ip, roomPrefix()};
}

}  // namespace quorlen::refsvc
