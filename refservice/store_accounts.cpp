// Accounts, tokens, payments and the registry's server directory.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "refservice/random.h"
#include "refservice/reply.h"
#include "refservice/store.h"
#include "util/hex.h"

namespace quorlen::refsvc {
namespace {

// Iteration count for password hashing; every login pays this cost once, whether or not the name
// exists.
constexpr int kPbkdf2Rounds = 100000;

// PBKDF2-HMAC-SHA256 of the password with the account's 16-byte salt, giving the 32 bytes kept in
// Account::hash.
std::array<uint8_t, 32> passwordHash(const std::string& password, const std::array<uint8_t, 16>& salt) {
  std::array<uint8_t, 32> out{};
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                    kPbkdf2Rounds, EVP_sha256(), static_cast<int>(out.size()), out.data());
  return out;
}

// Tokens are kept only as the hex of their SHA-256 (64 characters), so every lookup hashes the
// presented token first.
std::string tokenKey(const std::string& token) {
  uint8_t d[32];
  SHA256(reinterpret_cast<const uint8_t*>(token.data()), token.size(), d);
  return hexEncode(d, sizeof d);
}

Error badToken() { return apiError(401, "invalid or expired token"); }

}  // namespace

// One address slice per possible room /24 inside the subnet: a /16 gives 2^(24-16) = 256 slices,
// and a prefix of 24 or longer gives a single slice.
Store::Store(StoreConfig cfg) : cfg_(std::move(cfg)) {
  const int sliceBits = cfg_.subnetPrefix >= 24 ? 0 : 24 - cfg_.subnetPrefix;
  slices_.assign(size_t{1} << sliceBits, false);
}

int64_t Store::now() const {
  // An injected clock replaces the system clock, so expiry times can be driven from outside.
  if (cfg_.clock) return cfg_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Error Store::addAccount(const AccountSeed& seed) {
  if (seed.username.empty()) return Error::New("account without a user name");
  if (seed.password.empty()) return Error::New("account " + seed.username + " has an empty password");
  // isfinite refuses NaN and infinities, which would make every later balance comparison
  // meaningless.
  if (!std::isfinite(seed.quorlDays) || seed.quorlDays < 0)
    return Error::New("account " + seed.username + " has a bad balance");
  Account a;
  a.id = "acct-" + randomHex(6);
  a.username = seed.username;
  randomBytes(a.salt.data(), a.salt.size());
  a.hash = passwordHash(seed.password, a.salt);
  a.quorlDays = seed.quorlDays;
  // The slow PBKDF2 runs before the lock is taken so it does not hold up other store calls; the
  // duplicate check is then made under the lock.
  std::lock_guard lk(mu_);
  if (byUser_.count(seed.username)) return Error::New("account " + seed.username + " is given twice");
  byUser_[a.username] = a.id;
  accounts_[a.id] = std::move(a);
  return {};
}

void Store::addServer(ServerEntry s) {
  std::lock_guard lk(mu_);
  servers_.push_back(std::move(s));
}

// SIZE_MAX means no limit and no sorting in suggest, so the full list keeps registration order.
api::ServerList Store::servers() { return suggest(SIZE_MAX, ""); }

api::ServerList Store::suggest(size_t n, const std::string& region) {
  std::lock_guard lk(mu_);
  struct Row {
    api::ServerInfo info;
    double ratio;
  };
  std::vector<Row> rows;
  Time seen;
  seen.unixSec = now();
  for (const auto& s : servers_) {
    if (!region.empty() && s.region != region) continue;
    api::ServerInfo i;
    i.ID = s.id;
    i.Name = s.name;
    i.Region = s.region;
    i.APIURL = s.apiUrl;
    i.DataAddr = s.dataAddr;
    i.Capacity = cfg_.serverCapacity;
    // Load is the number of live sessions on this server and Rooms its room count, both found by
    // scanning the whole store.
    for (const auto& [id, sess] : sessions_) i.Load += sess.serverId == s.id;
    for (const auto& [id, r] : rooms_) i.Rooms += r.serverId == s.id;
    i.LastSeen = seen;
    rows.push_back({std::move(i), 0});
    // The ratio is load over the configured server capacity, e.g. 50 sessions of 500 gives 0.1; a
    // capacity of 0 makes every ratio 0.
    rows.back().ratio = cfg_.serverCapacity > 0 ? double(rows.back().info.Load) / double(cfg_.serverCapacity) : 0;
  }
  if (n != SIZE_MAX) {
    // stable_sort keeps registration order among servers with equal load, so ties always come back
    // in the same order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ratio < b.ratio; });
    if (rows.size() > n) rows.resize(n);
  }
  api::ServerList out;
  out.Version = 1;
  // Every reply is a full list at version 1, marked as changed.
  out.Changed = true;
  out.Servers.emplace();
  for (auto& r : rows) out.Servers->push_back(std::move(r.info));
  return out;
}

api::AccountInfo Store::infoLocked(const Account& a) const {
  api::AccountInfo i;
  i.ID = a.id;
  i.Username = a.username;
  i.Verified = true;
  i.QuorlDays = a.quorlDays;
  i.TrialAvailable = a.trialAvailable;
  return i;
}

Result<api::LoginResponse> Store::login(const std::string& username, const std::string& password) {
  std::array<uint8_t, 16> salt{};
  std::array<uint8_t, 32> want{};
  std::string id;
  {
    // The name is looked up under the lock, but the hash is computed after the lock is released;
    // an unknown name leaves id empty.
    std::lock_guard lk(mu_);
    auto it = byUser_.find(username);
    if (it != byUser_.end()) {
      id = it->second;
      salt = accounts_[id].salt;
      want = accounts_[id].hash;
    }
  }
  // The hash is computed for unknown names too, so timing does not tell them apart.
  auto got = passwordHash(password, salt);
  // CRYPTO_memcmp compares in constant time, and the result counts only when the name was also
  // found.
  const bool match = CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
  if (id.empty() || !match) return apiError(401, "invalid username or password");
  std::string token = randomHex(32);
  std::lock_guard lk(mu_);
  // The account is looked up again after relocking rather than trusting what was read before the
  // hash.
  auto it = accounts_.find(id);
  if (it == accounts_.end()) return apiError(401, "invalid username or password");
  // Each login adds a new token; earlier tokens of the account stay valid until they are logged
  // out.
  tokens_[tokenKey(token)] = id;
  api::LoginResponse r;
  r.Token = std::move(token);
  r.Account = infoLocked(it->second);
  return r;
}

void Store::logout(const std::string& token) {
  std::lock_guard lk(mu_);
  // Logging out an unknown token does nothing.
  tokens_.erase(tokenKey(token));
}

// Caller must hold mu_. Empty, unknown and orphaned tokens all give the same 401.
Result<Store::Account*> Store::byTokenLocked(const std::string& token) {
  if (token.empty()) return badToken();
  auto it = tokens_.find(tokenKey(token));
  if (it == tokens_.end()) return badToken();
  auto a = accounts_.find(it->second);
  if (a == accounts_.end()) return badToken();
  return &a->second;
}

Result<api::AccountInfo> Store::account(const std::string& token) {
  std::lock_guard lk(mu_);
  auto a = byTokenLocked(token);
  if (!a) return a.error();
  return infoLocked(**a);
}

Error Store::chargeLocked(Account& a, double quorlDays) {
  // A hair of tolerance, so that paying exactly the balance never fails on rounding.
  if (a.quorlDays + 1e-9 < quorlDays) {
    return apiError(402, "insufficient balance: this needs " + json::formatDouble(quorlDays).value() +
                             " quorl-days and the account has " + json::formatDouble(a.quorlDays).value());
  }
  // The clamp absorbs the tolerance: a balance of 2.9999999999 paying 3 ends at 0 rather than a
  // tiny negative.
  a.quorlDays = std::max(0.0, a.quorlDays - quorlDays);
  return {};
}

Result<Checkout> Store::checkout(const std::string& token, int64_t quorlDays) {
  if (quorlDays < 1 || quorlDays > cfg_.maxCheckoutDays)
    return apiError(400, "quorl_days must be between 1 and " + std::to_string(cfg_.maxCheckoutDays));
  std::lock_guard lk(mu_);
  auto a = byTokenLocked(token);
  if (!a) return a.error();
  Payment p;
  p.id = randomHex(16);
  p.username = (*a)->username;
  p.quorlDays = quorlDays;
  // Price is days times pricePerPersonDayIrr, e.g. 10 × 50000 = 500000.
  p.totalIrr = quorlDays * cfg_.pricePerPersonDayIrr;
  // A checkout only records an unpaid payment; the balance changes when pay runs.
  paymentOwner_[p.id] = (*a)->id;
  payments_[p.id] = p;
  return Checkout{p.id, p.quorlDays, p.totalIrr};
}

Result<Payment> Store::payment(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = payments_.find(id);
  if (it == payments_.end()) return apiError(404, "payment not found");
  return it->second;
}

Result<Payment> Store::pay(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = payments_.find(id);
  if (it == payments_.end()) return apiError(404, "payment not found");
  // The paid flag limits crediting to once per payment.
  if (it->second.paid) return apiError(409, "this payment is already complete");
  auto acct = accounts_.find(paymentOwner_[id]);
  if (acct == accounts_.end()) return apiError(404, "payment not found");
  // Balances are fractional quorl-days, while payments are whole days.
  acct->second.quorlDays += double(it->second.quorlDays);
  it->second.paid = true;
  return it->second;
}

}  // namespace quorlen::refsvc
