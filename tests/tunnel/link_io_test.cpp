// Reading, writing and closing an established link over real peers.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "link_fixture.h"

namespace quorlen {
namespace {

using linkpeer::LinkPeer;
using linkpeer::Via;
using linktest::fastTimings;
using linktest::grantFor;
using linktest::tlsOnly;

std::shared_ptr<clink> dialOrDie(const LinkPeer& peer, const std::string& wantTransport) {
  auto l = dialLink(grantFor(peer), fastTimings());
  if (!l.ok()) {
    ADD_FAILURE() << l.error().text();
    return nullptr;
  }
  EXPECT_EQ((*l)->transport, wantTransport);
  return *l;
}

std::vector<uint8_t> frame(uint16_t declared, std::vector<uint8_t> body) {
  auto h = encodeFrameHeader(declared);
  body.insert(body.begin(), h.begin(), h.end());
  return body;
}

TEST(LinkRead, StreamFramesAgainstTheBuffer) {
  LinkPeer peer(tlsOnly());
  auto l = dialOrDie(peer, "tls");
  ASSERT_TRUE(l);
  std::vector<uint8_t> full(2048);
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i * 7);
  // The oversized frame's body starts like a frame of its own: reading it
  // afterwards proves that "frame too large" left the body unread.
  std::vector<uint8_t> oversized(2049, 0xee);
  oversized[0] = 0x00;
  oversized[1] = 0x01;
  oversized[2] = 0x07;
  peer.sendRaw(Via::Tls, frame(2048, full));
  peer.sendRaw(Via::Tls, frame(0, {}));
  peer.sendRaw(Via::Tls, frame(2049, oversized));

  std::array<uint8_t, kLinkBufferSize> buf{};
  auto n = l->read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  ASSERT_EQ(*n, 2048u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.end()), full);

  n = l->read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 0u);

  n = l->read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(is(n.error(), errFrameTooLarge));
  EXPECT_EQ(n.error().text(), "frame too large");

  n = l->read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(buf[0], 0x07);
}

TEST(LinkRead, DatagramLongerThanTheBufferIsAnError) {
  LinkPeer peer;
  auto l = dialOrDie(peer, "dtls");
  ASSERT_TRUE(l);
  peer.sendRaw(Via::Dtls, std::vector<uint8_t>(100, 2));
  peer.sendRaw(Via::Dtls, {2, 9});
  std::array<uint8_t, 50> small{};
  auto n = l->read(small);
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().text().find("longer than the read buffer"), std::string::npos) << n.error().text();
  // The rest of the long record is gone; the next record comes whole.
  std::array<uint8_t, kLinkBufferSize> buf{};
  n = l->read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), (std::vector<uint8_t>{2, 9}));
}

TEST(LinkWrite, StreamMessagesArriveWhole) {
  LinkPeer peer(tlsOnly());
  auto l = dialOrDie(peer, "tls");
  ASSERT_TRUE(l);
  std::vector<std::vector<uint8_t>> msgs = {{msgKeepalive}, std::vector<uint8_t>(kMaxClientMessage, msgPacket), {}};
  for (const auto& m : msgs) ASSERT_FALSE(l->writeRaw(m));
  ASSERT_TRUE(peer.waitReceived(1 + msgs.size(), std::chrono::seconds(5)));
  auto got = peer.received();
  for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(got[1 + i].bytes, msgs[i]) << "message " << i;
}

// Writing to a server that has gone away is an error for the writer, never a
// signal that ends the process.
TEST(LinkWrite, PeerGoneIsAnErrorNotASignal) {
  auto peer = std::make_unique<LinkPeer>(tlsOnly());
  auto l = dialOrDie(*peer, "tls");
  ASSERT_TRUE(l);
  peer.reset();
  std::array<uint8_t, kLinkBufferSize> buf{};
  EXPECT_FALSE(l->read(buf).ok()) << "the peer has closed";
  Error err;
  for (int i = 0; i < 100 && !err; ++i) err = l->writeRaw(std::vector<uint8_t>(100, msgPacket));
  EXPECT_TRUE(err) << "writes to a closed connection kept succeeding";
}

// A server that stops reading: TLS writes back up until the write limit, and
// after a write that could not finish no other write can corrupt the stream.
TEST(LinkWrite, StalledStreamHitsTheWriteLimit) {
  auto opts = tlsOnly();
  opts.stallAfterAuth = true;
  LinkPeer peer(opts);
  LinkTimings t = fastTimings();
  t.write = std::chrono::milliseconds(300);
  auto l = dialLink(grantFor(peer), t);
  ASSERT_TRUE(l.ok()) << l.error().text();
  const std::vector<uint8_t> msg(kMaxClientMessage, msgPacket);
  Error err;
  for (int i = 0; i < 100'000 && !err; ++i) err = (*l)->writeRaw(msg);
  ASSERT_TRUE(err) << "socket buffers never filled";
  EXPECT_TRUE(is(err, errTimeout)) << err.text();
  Error again = (*l)->writeRaw(std::vector<uint8_t>{msgKeepalive});
  EXPECT_TRUE(is(again, errTimeout)) << again.text();
}

// A writer waiting for room in the socket is woken by Close.
TEST(LinkClose, WakesABlockedWrite) {
  auto opts = tlsOnly();
  opts.stallAfterAuth = true;
  LinkPeer peer(opts);
  LinkTimings t = fastTimings();
  t.write = std::chrono::seconds(60);
  auto l = dialLink(grantFor(peer), t);
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::atomic<int> written{0};
  auto writing = std::async(std::launch::async, [&] {
    const std::vector<uint8_t> msg(kMaxClientMessage, msgPacket);
    for (int i = 0; i < 100'000; ++i) {
      if (Error e = (*l)->writeRaw(msg)) return e;
      ++written;
    }
    return Error::New("never blocked");
  });
  // Give the writer time to fill the socket buffers (a few megabytes on
  // loopback); whether it is blocked or between writes, Close must end it.
  EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  (*l)->Close();
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Error e = writing.get();
  EXPECT_TRUE(is(e, errConnClosed)) << e.text();
  EXPECT_GT(written.load(), 0);
}

// Close from another thread ends a read that waits for data, and the link
// stays closed however often Close is called.
TEST(LinkClose, WakesABlockedReadAndIsIdempotent) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "dtls");
    LinkPeer peer(tls ? tlsOnly() : linkpeer::PeerOptions{});
    auto l = dialOrDie(peer, tls ? "tls" : "dtls");
    ASSERT_TRUE(l);
    auto reading = std::async(std::launch::async, [&] {
      std::array<uint8_t, kLinkBufferSize> buf{};
      return l->read(buf);
    });
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "nothing to read yet";
    l->Close();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto n = reading.get();
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(is(n.error(), errConnClosed)) << n.error().text();
    l->Close();
    Error w = l->writeRaw(std::vector<uint8_t>{msgKeepalive});
    EXPECT_TRUE(is(w, errConnClosed)) << w.text();
  }
}

// One reader and two writers on one link while a fourth thread closes it:
// every thread ends, nothing crashes and no descriptor is left open.
TEST(LinkConcurrency, CloseDuringReadsAndWrites) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "dtls");
    const int fdsBefore = linktest::countFds();
    {
      LinkPeer peer(tls ? tlsOnly() : linkpeer::PeerOptions{});
      auto l = dialOrDie(peer, tls ? "tls" : "dtls");
      ASSERT_TRUE(l);

      std::mutex mu;
      std::condition_variable cv;
      int reads = 0;
      auto reader = std::async(std::launch::async, [&] {
        std::array<uint8_t, kLinkBufferSize> buf{};
        for (int i = 0; i < 1'000'000; ++i) {
          auto n = l->read(buf);
          if (!n) return n.error();
          std::lock_guard lock(mu);
          ++reads;
          cv.notify_all();
        }
        return Error::New("reader never failed");
      });
      auto writer = [&](uint8_t id) {
        std::vector<uint8_t> msg(200, id);
        msg[0] = msgPacket;
        for (int i = 0; i < 20'000; ++i) {
          if (Error e = l->writeRaw(msg)) return e;
        }
        return Error{};
      };
      auto w1 = std::async(std::launch::async, writer, uint8_t{1});
      auto w2 = std::async(std::launch::async, writer, uint8_t{2});
      auto closer = std::async(std::launch::async, [&] {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return reads >= 50; });
        lock.unlock();
        l->Close();
        l->Close();
      });
      for (auto* f : {&w1, &w2}) {
        if (f->wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
          std::fprintf(stderr, "a writer did not end\n");
          std::abort();  // a hung thread cannot be joined; fail loudly instead
        }
      }
      if (reader.wait_for(std::chrono::seconds(20)) != std::future_status::ready ||
          closer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "the reader or the closer did not end\n");
        std::abort();
      }
      EXPECT_GE(reads, 50);
      Error readErr = reader.get();
      EXPECT_TRUE(is(readErr, errConnClosed)) << readErr.text();
      for (auto* f : {&w1, &w2}) {
        Error e = f->get();
        // A writer may have finished all its messages before the close.
        if (e) {
          EXPECT_TRUE(is(e, errConnClosed)) << e.text();
        }
      }
    }
    EXPECT_EQ(linktest::countFds(), fdsBefore);
  }
}

}  // namespace
}  // namespace quorlen
