// Per-packet work of the data path that makes no system call: the message
// built around each adapter packet, the stream framing of the TLS link, the
// authentication message, the relay's choice of receivers, and the AEAD
// sealing a record costs (the part of SSL_write that grows with the packet).
// A measurement, not a test: nothing here passes or fails.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "refservice/relay_room.h"
#include "tunnel/wire.h"

namespace quorlen {
namespace {

constexpr size_t kPacket = 1414;  // a full frame on the 1400-byte adapter

std::vector<uint8_t> packetOf(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

// What readDev does per packet once the adapter handed it over: the type byte
// in front (the packet was read one byte in) and the tx counter.
void BM_ReadDevMessage(benchmark::State& state) {
  std::array<uint8_t, 1 + kLinkBufferSize> buf{};
  auto pkt = packetOf(kPacket);
  std::memcpy(buf.data() + 1, pkt.data(), pkt.size());
  std::atomic<uint64_t> tx{0};
  for (auto _ : state) {
    tx.fetch_add(pkt.size(), std::memory_order_relaxed);
    buf[0] = msgPacket;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}
BENCHMARK(BM_ReadDevMessage);

// writeRaw over TLS: the frame is built into a buffer kept by the link.
void BM_EncodeFrame(benchmark::State& state) {
  auto msg = packetOf(size_t(state.range(0)));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(encodeFrame(msg, out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeFrame)->Arg(64)->Arg(kPacket + 1);

// A peer reading a framed stream in the pieces TLS records arrive in.
void BM_FrameReader(benchmark::State& state) {
  const size_t perChunk = size_t(state.range(0));
  std::vector<uint8_t> stream;
  auto msg = packetOf(kPacket + 1);
  for (size_t i = 0; i < perChunk; ++i) (void)encodeFrame(msg, stream);
  FrameReader r;
  for (auto _ : state) {
    std::span<const uint8_t> in(stream);
    while (!in.empty()) {
      in = in.subspan(r.feed(in));
      if (r.ready()) {
        benchmark::DoNotOptimize(r.message().data());
        r.next();
      }
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(perChunk));
}
BENCHMARK(BM_FrameReader)->Arg(1)->Arg(8);

void BM_BuildAuth(benchmark::State& state) {
  const std::string session = "00000000075bcd15";
  const std::string key(64, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(buildAuth(session, key));
}
BENCHMARK(BM_BuildAuth);

void BM_ParseAuth(benchmark::State& state) {
  std::array<uint8_t, kSessionKeySize> key{};
  AuthMessage m = encodeAuth(123456789, key);
  for (auto _ : state) benchmark::DoNotOptimize(parseAuth(m));
}
BENCHMARK(BM_ParseAuth);

// The relay's switch for a room of `range(0)` TAP members, every frame to a
// learned address (the common case under load).
struct BenchLink : refsvc::Link {
  bool stream() const override { return false; }
  bool send(const uint8_t*, size_t) override { return true; }
  void farewell() override {}
};

void BM_RelayReceiversTap(benchmark::State& state) {
  const int members = int(state.range(0));
  refsvc::RelayRoom room(std::make_shared<refsvc::RoomCounters>());
  std::vector<std::unique_ptr<BenchLink>> links;
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < members; ++i) {
    auto l = std::make_unique<BenchLink>();
    l->grant.tap = true;
    room.add(l.get());
    auto f = packetOf(kPacket);
    std::memset(f.data(), 0, 12);
    f[5] = uint8_t(i + 1);   // destination: the next member
    f[11] = uint8_t(i);      // source: this member
    f[0] = f[6] = 0x02;
    frames.push_back(f);
    links.push_back(std::move(l));
  }
  std::vector<refsvc::Link*> out;
  for (int i = 0; i < members; ++i) room.receivers(*links[i], frames[i].data(), frames[i].size(), out);  // learn
  size_t i = 0;
  for (auto _ : state) {
    room.receivers(*links[i], frames[i].data(), frames[i].size(), out);
    benchmark::DoNotOptimize(out.data());
    if (++i == size_t(members)) i = 0;
  }
}
BENCHMARK(BM_RelayReceiversTap)->Arg(2)->Arg(8);

// Sealing one packet message with the record ciphers a link may negotiate.
void sealBench(benchmark::State& state, const EVP_CIPHER* cipher) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 12> iv{};
  auto msg = packetOf(kPacket + 1);
  std::vector<uint8_t> out(msg.size() + 32);
  std::array<uint8_t, 13> aad{};
  std::array<uint8_t, 16> tag{};
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1) {
    state.SkipWithError("cipher unavailable");
    return;
  }
  for (auto _ : state) {
    int n = 0, f = 0;
    iv[11]++;
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size()));
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, msg.data(), int(msg.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &f);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(tag.size()), tag.data());
    benchmark::DoNotOptimize(tag.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}
void BM_SealAes128Gcm(benchmark::State& s) { sealBench(s, EVP_aes_128_gcm()); }
void BM_SealAes256Gcm(benchmark::State& s) { sealBench(s, EVP_aes_256_gcm()); }
void BM_SealChaCha20Poly1305(benchmark::State& s) { sealBench(s, EVP_chacha20_poly1305()); }
BENCHMARK(BM_SealAes128Gcm);
BENCHMARK(BM_SealAes256Gcm);
BENCHMARK(BM_SealChaCha20Poly1305);

}  // namespace
}  // namespace quorlen

BENCHMARK_MAIN();
