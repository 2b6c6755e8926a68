#pragma once
// The service's whole state, in memory: accounts and their tokens, payments,
// the room servers, their rooms and the sessions of each room. One mutex
// guards it all; every operation is short and makes no network call. The
// HTTP layers (registry_api, room_api, admin_api) turn requests into these
// calls; failures carry the HTTP status they answer with (reply.h).
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/records.h"
#include "refservice/session_directory.h"
#include "util/result.h"

namespace quorlen::refsvc {

struct StoreConfig {
  int64_t pricePerPersonDayIrr = 50000;
  int64_t mtu = 1400;
  uint32_t subnet = 0xC6130000;  // 198.19.0.0, sliced into a /24 per room
  int subnetPrefix = 16;
  int64_t serverCapacity = 500;  // members a server takes, for its load figures
  int64_t minCapacity = 2, maxCapacity = 64;
  int64_t maxDays = 365;
  int64_t trialCapacity = 3, trialDays = 1;
  int64_t maxCheckoutDays = 100000;
  std::function<int64_t()> clock;  // wall-clock seconds; the system clock when empty
};

struct AccountSeed {
  std::string username;
  std::string password;
  double quorlDays = 0;
};

// A room server as the registry lists it.
struct ServerEntry {
  std::string id, name, region;
  std::string apiUrl;    // http://host:port
  std::string dataAddr;  // host:port
  std::string certSha256;
};

struct Checkout {
  std::string id;
  int64_t quorlDays = 0;
  int64_t totalIrr = 0;
};

struct Payment {
  std::string id;
  std::string username;
  int64_t quorlDays = 0;
  int64_t totalIrr = 0;
  bool paid = false;
};

// Where a room lives, for the knobs that act on its data endpoint.
struct RoomRef {
  std::string serverId;
  std::string roomId;
  std::string code;  // share code
};

class Store {
 public:
  explicit Store(StoreConfig cfg);

  // ---- set-up ----
  // Fails for an empty or duplicate user name or an empty password.
  Error addAccount(const AccountSeed& seed);
  void addServer(ServerEntry s);
  // A room with a chosen code and no owner (for scripts and the demo).
  Result<api::RoomInfo> addFixedRoom(const std::string& serverId, const std::string& code, const std::string& name,
                                     int64_t capacity, int64_t days);
  const StoreConfig& config() const { return cfg_; }

  // ---- registry ----
  api::ServerList servers();
  // Least loaded first; only `region` when it is not empty; at most n.
  api::ServerList suggest(size_t n, const std::string& region);
  Result<api::LoginResponse> login(const std::string& username, const std::string& password);
  void logout(const std::string& token);
  Result<api::AccountInfo> account(const std::string& token);
  Result<Checkout> checkout(const std::string& token, int64_t quorlDays);
  Result<Payment> payment(const std::string& id);
  // Credits the account once; a second time fails with 409.
  Result<Payment> pay(const std::string& id);

  // ---- room server `serverId` ----
  Result<api::JoinResponse> join(const std::string& serverId, const api::JoinRequest& req);
  // The session that ended.
  Result<uint64_t> leave(const std::string& serverId, const api::SessionAuth& auth);
  Result<api::SessionInfo> sessionInfo(const std::string& serverId, const api::SessionAuth& auth);
  Result<std::vector<api::RoomInfo>> rooms(const std::string& token, const std::string& serverId);
  Result<api::RoomInfo> createRoom(const std::string& token, const std::string& serverId,
                                   const api::CreateRoomRequest& req);
  Result<api::RoomInfo> resizeRoom(const std::string& token, const std::string& serverId, const std::string& roomId,
                                   int64_t capacity);
  Result<api::RoomInfo> extendRoom(const std::string& token, const std::string& serverId, const std::string& roomId,
                                   int64_t days);
  Error deleteRoom(const std::string& token, const std::string& serverId, const std::string& roomId);
  Result<api::RoomInfo> contribute(const std::string& token, const std::string& serverId, const api::Contribution& c);

  // ---- data endpoints ----
  std::optional<SessionGrant> authenticate(const std::string& serverId, uint64_t session, const SessionKey& key);

  // ---- fault knobs ----
  // Forgets every session (of one server, or of all when empty); rooms stay.
  size_t forgetSessions(const std::string& serverId);
  // Ends a room named by share code, room code on `serverId`, or room id.
  Result<RoomRef> endRoom(const std::string& serverId, const std::string& codeOrId);
  // The share code of a room id ("" when gone).
  std::string shareCodeOf(const std::string& roomId);

 private:
  struct Account {
    std::string id, username;
    std::array<uint8_t, 16> salt{};
    std::array<uint8_t, 32> hash{};
    double quorlDays = 0;
    bool trialAvailable = true;
  };
  struct Session {
    uint64_t id = 0;
    SessionKey key{};
    std::string serverId, roomId, nick, mode;
    uint32_t ip = 0;
  };
  struct Room {
    std::string id, serverId, code, name, ownerId;
    int64_t capacity = 0;
    bool trial = false;
    std::set<std::string> contributors;
    int64_t created = 0, expires = 0;
    int slice = -1;
    std::set<uint64_t> sessions;
  };

  int64_t now() const;
  api::AccountInfo infoLocked(const Account& a) const;
  api::RoomInfo infoLocked(const Room& r) const;
  Result<Account*> byTokenLocked(const std::string& token);
  Room* roomByCodeLocked(const std::string& serverId, const std::string& code);
  Result<Room*> ownedRoomLocked(const Account& a, const std::string& serverId, const std::string& roomId);
  Result<Room*> newRoomLocked(const std::string& serverId, const std::string& code, const std::string& name);
  Error chargeLocked(Account& a, double quorlDays);
  Result<const Session*> sessionLocked(const std::string& serverId, const api::SessionAuth& auth);
  void dropSessionLocked(uint64_t id);
  void endRoomLocked(Room& r);
  uint32_t sliceNet(int slice) const;
  int roomPrefix() const;

  const StoreConfig cfg_;
  std::mutex mu_;
  std::vector<ServerEntry> servers_;                 // guarded by mu_
  std::map<std::string, Account> accounts_;          // by id; guarded by mu_
  std::map<std::string, std::string> byUser_;        // user name -> account id
  std::map<std::string, std::string> tokens_;        // SHA-256 of the token (hex) -> account id
  std::map<std::string, Payment> payments_;          // by id
  std::map<std::string, std::string> paymentOwner_;  // payment id -> account id
  std::map<std::string, Room> rooms_;                // by id
  std::map<std::pair<std::string, std::string>, std::string> codes_;  // (server, code) -> room id
  std::map<uint64_t, Session> sessions_;
  std::vector<bool> slices_;  // address slices in use
};

// The SessionDirectory of one server, backed by the store.
class ServerSessions final : public SessionDirectory {
 public:
  ServerSessions(Store& store, std::string serverId) : store_(store), serverId_(std::move(serverId)) {}
  std::optional<SessionGrant> authenticate(uint64_t id, const SessionKey& key) override {
    return store_.authenticate(serverId_, id, key);
  }

 private:
  Store& store_;
  std::string serverId_;
};

}  // namespace quorlen::refsvc
