/*
 * Wraps an Engine in a handle that callers on any thread can use. start sets the engine up on the
 * caller's thread and only then hands its loop to a new thread. Drops and the UDP mode are posted
 * as closures to that thread, while counters and link counts are read directly from atomics or the
 * mutex-guarded stats map. The handle owns the engine, so each posted closure's raw Engine pointer
 * stays valid until stop() has joined the thread.
 */
#include "refservice/data_endpoint.h"

#include <chrono>
#include <future>

#include "refservice/engine.h"

namespace quorlen::refsvc {

Result<std::unique_ptr<DataEndpoint>> DataEndpoint::start(const DataEndpointConfig& cfg, SessionDirectory& dir) {
  auto e = std::make_unique<Engine>(cfg, dir);
  if (Error err = e->setUp()) return wrap("data endpoint " + cfg.serverId, err);
  Engine* raw = e.get();
  // The thread gets a raw pointer because the unique_ptr moves into the DataEndpoint next.
  e->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<DataEndpoint>(new DataEndpoint(std::move(e)));
}

DataEndpoint::DataEndpoint(std::unique_ptr<Engine> e) : e_(std::move(e)) {}

DataEndpoint::~DataEndpoint() {
  stop();
  if (e_->listenPeer) BIO_ADDR_free(e_->listenPeer);
}

void DataEndpoint::stop() {
  // A second stop(), or the destructor after an explicit stop(), finds the thread already joined
  // and returns.
  if (!e_->thread.joinable()) return;
  e_->stopping.store(true);
  // The empty command writes the wake eventfd, so an epoll_wait blocked with no timeout returns
  // and the loop sees stopping.
  e_->post([] {});
  e_->thread.join();
}

uint16_t DataEndpoint::port() const { return e_->cfg.port; }
const std::string& DataEndpoint::host() const { return e_->cfg.host; }
std::string DataEndpoint::address() const { return e_->address; }
const std::string& DataEndpoint::certSha256() const { return e_->certHex; }

void DataEndpoint::dropAllLinks() {
  Engine* e = e_.get();
  e->post([e] { e->killAll(false, true); });
}

void DataEndpoint::dropSession(uint64_t session) {
  Engine* e = e_.get();
  e->post([e, session] {
    auto it = e->bySession.find(session);
    if (it != e->bySession.end()) e->kill(it->second, true);
  });
}

void DataEndpoint::dropRoom(const std::string& roomId) {
  Engine* e = e_.get();
  e->post([e, roomId] {
    auto it = e->rooms.find(roomId);
    if (it == e->rooms.end()) return;
    std::vector<Link*> members = it->second->members();  // kill() edits the room
    for (Link* l : members) e->kill(l, true);
  });
}

Error DataEndpoint::setUdpMode(UdpMode mode) {
  // The promise is shared with the closure, so an answer that comes after the 5-second wait has
  // given up still lands in a live promise. After stop() no posted closure runs, so this ends in
  // the timeout error.
  auto done = std::make_shared<std::promise<Error>>();
  auto fut = done->get_future();
  Engine* e = e_.get();
  e->post([e, mode, done] { done->set_value(e->applyUdpMode(mode)); });
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return Error::New("the data endpoint did not answer");
  return fut.get();
}

UdpMode DataEndpoint::udpMode() const { return e_->udpModeShown.load(); }

void DataEndpoint::setSilent(bool on) { e_->silent.store(on); }
bool DataEndpoint::silent() const { return e_->silent.load(); }

std::vector<RoomCountersSnapshot> DataEndpoint::counters() const {
  std::vector<RoomCountersSnapshot> out;
  // Every field is a separate relaxed load, so one snapshot's numbers can straddle a packet that
  // is being counted.
  std::lock_guard lk(e_->statsMu);
  for (const auto& [room, c] : e_->stats) {
    RoomCountersSnapshot s;
    s.room = room;
    s.rxPackets = c->rxPackets.load(std::memory_order_relaxed);
    s.rxBytes = c->rxBytes.load(std::memory_order_relaxed);
    s.txPackets = c->txPackets.load(std::memory_order_relaxed);
    s.txBytes = c->txBytes.load(std::memory_order_relaxed);
    s.dropped = c->dropped.load(std::memory_order_relaxed);
    out.push_back(std::move(s));
  }
  return out;
}

LinkCounts DataEndpoint::links() const { return {e_->nDtls.load(), e_->nTls.load(), e_->nUp.load()}; }

}  // namespace quorlen::refsvc
