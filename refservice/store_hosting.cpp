// What an account does with rooms: create, list, resize, extend, delete,
// contribute; and the knobs that end rooms and forget sessions.
#include <algorithm>
#include <cctype>

#include "refservice/reply.h"
#include "refservice/store.h"

namespace quorlen::refsvc {
namespace {
constexpr int64_t kDay = 86400;

// Strips leading and trailing whitespace, so "  Lab  " names a room "Lab" and an all-blank name
// counts as empty.
std::string trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}
}  // namespace

// Caller must hold mu_. A room on another server is also treated as missing.
Result<Store::Room*> Store::ownedRoomLocked(const Account& a, const std::string& serverId, const std::string& roomId) {
  auto it = rooms_.find(roomId);
  // Somebody else's room answers as if it did not exist.
  if (it == rooms_.end() || it->second.serverId != serverId || it->second.ownerId != a.id)
    return apiError(404, "room not found");
  return &it->second;
}

Result<std::vector<api::RoomInfo>> Store::rooms(const std::string& token, const std::string& serverId) {
  std::lock_guard lk(mu_);
  auto a = byTokenLocked(token);
  if (!a) return a.error();
  std::vector<const Room*> mine;
  for (const auto& [id, r] : rooms_)
    if (r.serverId == serverId && r.ownerId == (*a)->id) mine.push_back(&r);
  // Oldest first, by creation second.
  std::sort(mine.begin(), mine.end(), [](const Room* x, const Room* y) { return x->created < y->created; });
  std::vector<api::RoomInfo> out;
  for (const Room* r : mine) out.push_back(infoLocked(*r));
  return out;
}

Result<api::RoomInfo> Store::createRoom(const std::string& token, const std::string& serverId,
                                        const api::CreateRoomRequest& req) {
  // All input checks run before the lock; only the token and the balance need the store.
  const std::string name = trimmed(req.Name);
  if (name.empty()) return apiError(400, "room name is required");
  if (name.size() > 64) return apiError(400, "room name is too long");
  int64_t capacity = req.Capacity, days = req.Days;
  // A trial ignores the requested size and length and uses the configured trial values.
  if (req.Trial) {
    capacity = cfg_.trialCapacity;
    days = cfg_.trialDays;
  } else {
    if (capacity < cfg_.minCapacity || capacity > cfg_.maxCapacity)
      return apiError(400, "capacity must be between " + std::to_string(cfg_.minCapacity) + " and " +
                               std::to_string(cfg_.maxCapacity));
    if (days < 1 || days > cfg_.maxDays)
      return apiError(400, "days must be between 1 and " + std::to_string(cfg_.maxDays));
  }
  std::lock_guard lk(mu_);
  auto a = byTokenLocked(token);
  if (!a) return a.error();
  Account& acct = **a;
  if (req.Trial && !acct.trialAvailable) return apiError(409, "the free trial has already been used");
  // Cost in quorl-days is places times days, e.g. capacity 8 for 30 days costs 240; a trial costs
  // nothing.
  const double cost = req.Trial ? 0.0 : double(capacity * days);
  // The balance is charged before the room is made, so a failure to make it must refund the cost,
  // as below.
  if (Error e = chargeLocked(acct, cost)) return e;
  auto r = newRoomLocked(serverId, "", name);
  if (!r) {
    acct.quorlDays += cost;  // nothing was made, nothing is owed
    return r.error();
  }
  // The trial counts as spent only once the room exists.
  if (req.Trial) acct.trialAvailable = false;
  Room& room = **r;
  room.ownerId = acct.id;
  room.capacity = capacity;
  room.trial = req.Trial;
  // Expiry counts from the creation second that newRoomLocked just stamped.
  room.expires = room.created + days * kDay;
  return infoLocked(room);
}

Result<api::RoomInfo> Store::resizeRoom(const std::string& token, const std::string& serverId,
                                        const std::string& roomId, int64_t capacity) {
  std::lock_guard lk(mu_);
  auto a = byTokenLocked(token);
  if (!a) return a.error();
  auto r = ownedRoomLocked(**a, serverId, roomId);
  if (!r) return r.error();
  Room& room = **r;
  if (room.trial) return apiError(409, "a trial room cannot be resized");
  if (capacity < cfg_.minCapacity || capacity > cfg_.maxCapacity)
    return apiError(400, "capacity must be between " + std::to_string(cfg_.minCapacity) + " and " +
                             std::to_string(cfg_.maxCapacity));
  // A room can shrink only down to its current member count.
  if (capacity < static_cast<int64_t>(room.sessions.size()))
    return apiError(409, "the room has more members than that");
  // Shrinking neither charges nor refunds.
  if (capacity > room.capacity) {
    // The added places are paid for the time the room has left.
    const double daysLeft = double(std::max<int64_t>(0, room.expires - now())) / kDay;
    // E.g. growing from 4 to 6 places with 1.5 days left charges 2 × 1.5 = 3 quorl-days; an
    // expired room charges 0.
    if (Error e = chargeLocked(**a, double(capacity - room.capacity) * daysLeft)) return e;
  }
  room.capacity = capacity;
  return infoLocked(room);
}

Result<api::RoomInfo> Store::extendRoom(const std::string& token, const std::string& serverId,
                                        const std::string& roomId, int64_t days) {
  if (days < 1 || days > cfg_.maxDays)
    return apiError(400, "days must be between 1 and " + std::to_string(cfg_.maxDays));
  std::lock_guard lk(mu_);
  auto a = byTokenLocked(token);
  if (!a) return a.error();
  auto r = ownedRoomLocked(**a, serverId, roomId);
  if (!r) return r.error();
  Room& room = **r;
  if (room.trial) return apiError(409, "a trial room cannot be extended");
  // The charge uses the current capacity for the whole extension.
  if (Error e = chargeLocked(**a, double(room.capacity * days))) return e;
  // An expired room is extended from now, not from its old expiry: a room that expired yesterday
  // and gets 2 days expires 2 days from now.
  room.expires = std::max(room.expires, now()) + days * kDay;
  return infoLocked(room);
}

Error Store::deleteRoom(const std::string& token, const std::string& serverId, const std::string& roomId) {
  std::lock_guard lk(mu_);
  auto a = byTokenLocked(token);
  if (!a) return a.error();
  auto r = ownedRoomLocked(**a, serverId, roomId);
  if (!r) return r.error();
  endRoomLocked(**r);
  return {};
}

Result<api::RoomInfo> Store::contribute(const std::string& token, const std::string& serverId,
                                        const api::Contribution& c) {
  if (c.Days < 1 || c.Days > cfg_.maxDays)
    return apiError(400, "days must be between 1 and " + std::to_string(cfg_.maxDays));
  std::lock_guard lk(mu_);
  auto a = byTokenLocked(token);
  if (!a) return a.error();
  // A contribution names the room by share code, so any logged-in account can pay for a room it
  // does not own.
  Room* room = roomByCodeLocked(serverId, c.Code);
  if (!room) return apiError(404, "room not found");
  if (room->trial) return apiError(409, "a trial room cannot be extended");
  if (Error e = chargeLocked(**a, double(room->capacity * c.Days))) return e;
  room->expires = std::max(room->expires, now()) + c.Days * kDay;
  // contributors is a set, so an account that contributes twice counts once, and the owner is
  // never counted.
  if ((*a)->id != room->ownerId) room->contributors.insert((*a)->id);
  return infoLocked(*room);
}

void Store::endRoomLocked(Room& r) {
  // Iterates over a copy because dropSessionLocked erases from r.sessions.
  for (uint64_t id : std::set<uint64_t>(r.sessions)) dropSessionLocked(id);
  // Frees the room's address slice for the next room.
  if (r.slice >= 0 && static_cast<size_t>(r.slice) < slices_.size()) slices_[r.slice] = false;
  // The code index is cleared before the room itself, since r refers into rooms_.
  codes_.erase({r.serverId, r.code});
  rooms_.erase(r.id);  // r is gone from here on
}

size_t Store::forgetSessions(const std::string& serverId) {
  std::lock_guard lk(mu_);
  // Ids are collected first because dropping a session erases it from sessions_, the map being
  // walked.
  std::vector<uint64_t> ids;
  for (const auto& [id, s] : sessions_)
    if (serverId.empty() || s.serverId == serverId) ids.push_back(id);
  for (uint64_t id : ids) dropSessionLocked(id);
  return ids.size();
}

Result<RoomRef> Store::endRoom(const std::string& serverId, const std::string& codeOrId) {
  std::lock_guard lk(mu_);
  Room* room = nullptr;
  // The text is tried as a room id first, then as a code.
  auto byId = rooms_.find(codeOrId);
  if (byId != rooms_.end()) {
    room = &byId->second;
  } else {
    std::string server = serverId, code = codeOrId;
    // A text with a dot is split at its last dot, so "main.ABCD" means code ABCD on server main
    // whatever serverId says.
    if (auto dot = codeOrId.rfind('.'); dot != std::string::npos) {
      server = codeOrId.substr(0, dot);
      code = codeOrId.substr(dot + 1);
    }
    room = roomByCodeLocked(server, code);
  }
  if (!room) return apiError(404, "room not found");
  // The reference is built before the room is erased, since endRoomLocked destroys *room.
  RoomRef ref{room->serverId, room->id, room->serverId + "." + room->code};
  endRoomLocked(*room);
  return ref;
}

std::string Store::shareCodeOf(const std::string& roomId) {
  std::lock_guard lk(mu_);
  auto it = rooms_.find(roomId);
  // The share code is the server id, a dot and the room code, the form endRoom accepts.
  return it == rooms_.end() ? "" : it->second.serverId + "." + it->second.code;
}

}  // namespace quorlen::refsvc
