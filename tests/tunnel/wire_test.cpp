#include "tunnel/wire.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "util/hex.h"

namespace quorlen {
namespace {

// Session "ff" becomes eight big-endian bytes after the type byte. The 64 hex 'a' digits become 32
// bytes of 0xaa, so the message is 1 + 8 + 32 = 41 bytes.
TEST(WireAuth, LayoutOfSessionAndKey) {
  auto m = buildAuth("ff", std::string(64, 'a'));
  ASSERT_TRUE(m.ok()) << m.error().text();
  std::vector<uint8_t> want = {1, 0, 0, 0, 0, 0, 0, 0, 0xff};
  want.insert(want.end(), 32, 0xaa);
  EXPECT_EQ(std::vector<uint8_t>(m->begin(), m->end()), want);
}

// The key always fills exactly 32 bytes. A 16-byte key gets 16 trailing zeros, a 40-byte key keeps
// its first 32 bytes, and an empty key gives 32 zeros.
TEST(WireAuth, KeyIsPaddedOrCutTo32Bytes) {
  std::vector<uint8_t> k16(16), k40(40);
  std::iota(k16.begin(), k16.end(), 1);
  std::iota(k40.begin(), k40.end(), 1);
  struct Case {
    std::vector<uint8_t> key;
    std::vector<uint8_t> wantKey;
  } cases[] = {
      {k16, [&] { auto w = k16; w.resize(32, 0); return w; }()},
      {k40, std::vector<uint8_t>(k40.begin(), k40.begin() + 32)},
      {{}, std::vector<uint8_t>(32, 0)},
  };
  for (const auto& c : cases) {
    auto m = buildAuth("1", hexEncode(c.key));
    ASSERT_TRUE(m.ok());
    // The key starts at offset 9, after the type byte and the eight session bytes.
    EXPECT_EQ(std::vector<uint8_t>(m->begin() + 9, m->end()), c.wantKey) << "key of " << c.key.size() << " bytes";
  }
}

// encodeAuth takes a numeric session and raw key bytes, with no hex text. The session values cover
// zero, one, a mixed pattern and all ones.
TEST(WireAuth, RoundTripThroughParse) {
  for (uint64_t session : {uint64_t{0}, uint64_t{1}, uint64_t{0x0123456789abcdef}, ~uint64_t{0}}) {
    std::vector<uint8_t> key(32);
    // Key bytes count up from the session's low byte and wrap past 255, so each session gets its
    // own key.
    std::iota(key.begin(), key.end(), uint8_t(session));
    auto m = encodeAuth(session, key);
    auto f = parseAuth(m);
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->session, session);
    EXPECT_EQ(std::vector<uint8_t>(f->key.begin(), f->key.end()), key);
  }
}

// A session is hex text with at most 16 significant digits, in either letter case. Extra leading
// zeros are allowed, while a prefix, a sign, a space, a non-hex digit or empty text is refused.
TEST(WireAuth, SessionTexts) {
  struct Case {
    const char* session;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"ff", true, 0xff},
      {"FFffFFffFFffFFff", true, ~uint64_t{0}},
      {"0000000000000000001", true, 1},  // 19 digits, but only one significant
      {"10000000000000000", false, 0},   // 17 significant digits
      {"", false, 0},
      {"0x10", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"12g", false, 0},
  };
  for (const auto& c : cases) {
    // Key "00" is valid, so only the session text decides the outcome.
    auto m = buildAuth(c.session, "00");
    EXPECT_EQ(m.ok(), c.ok) << '"' << c.session << '"';
    if (m.ok()) {
      EXPECT_EQ(parseAuth(*m)->session, c.value) << c.session;
    }
  }
}

// Key errors are reported by their text: "invalid byte" for a non-hex digit, "odd length" for an
// odd count of digits.
TEST(WireAuth, KeyIsCheckedBeforeSession) {
  auto badKey = buildAuth("1", "zz");
  ASSERT_FALSE(badKey.ok());
  EXPECT_NE(badKey.error().text().find("invalid byte"), std::string::npos) << badKey.error().text();
  auto oddKey = buildAuth("1", "abc");
  ASSERT_FALSE(oddKey.ok());
  EXPECT_NE(oddKey.error().text().find("odd length"), std::string::npos) << oddKey.error().text();
  // Both wrong: the key's error wins.
  auto both = buildAuth("", "abc");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().text(), oddKey.error().text());
}

// parseAuth needs the exact length and the type byte of an authentication message. A message one
// byte short, one byte long, of the packet type or empty is refused.
TEST(WireAuth, ParseRefusesBadMessages) {
  auto good = encodeAuth(7, std::vector<uint8_t>(32, 1));
  std::vector<uint8_t> wrongType(good.begin(), good.end());
  wrongType[0] = msgPacket;
  std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(good.begin(), good.end() - 1),
      [&] { std::vector<uint8_t> v(good.begin(), good.end()); v.push_back(0); return v; }(),
      wrongType,
  };
  for (const auto& b : bad) EXPECT_FALSE(parseAuth(b).ok()) << b.size() << " bytes";
}

// Reply byte 4 means accepted and 5 means unknown session. Bytes after the first are ignored; an
// empty reply or any other first byte is unexpected.
TEST(WireReply, OnlyTheFirstByteCounts) {
  struct Case {
    std::vector<uint8_t> reply;
    AuthReply want;
  } cases[] = {
      {{4}, AuthReply::Accepted},
      {{4, 5, 6, 7}, AuthReply::Accepted},
      {{5}, AuthReply::UnknownSession},
      {{5, 4}, AuthReply::UnknownSession},
      {{}, AuthReply::Unexpected},
      {{2, 4}, AuthReply::Unexpected},
      {{0}, AuthReply::Unexpected},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyAuthReply(c.reply), c.want) << hexEncode(c.reply);
}

// Lengths up to 65535 survive the two-byte header. A 65535-byte payload gives a 65537-byte frame,
// while 65536 bytes fail and leave the output untouched.
TEST(WireFrame, HeaderRoundTrip) {
  for (uint32_t n : {0u, 1u, 255u, 256u, 1601u, 2048u, 65535u}) {
    auto h = encodeFrameHeader(static_cast<uint16_t>(n));
    EXPECT_EQ(decodeFrameHeader(h), n);
  }
  EXPECT_EQ(encodeFrameHeader(0x0102)[0], 0x01);  // big-endian
  std::vector<uint8_t> out;
  EXPECT_TRUE(encodeFrame(std::vector<uint8_t>(65535, 1), out).ok());
  EXPECT_EQ(out.size(), 65537u);
  out.clear();
  EXPECT_FALSE(encodeFrame(std::vector<uint8_t>(65536, 1), out).ok());
  EXPECT_TRUE(out.empty());
}

// Frames cut into pieces of every size come out whole and in order.
TEST(WireFrame, ReaderReassemblesAnySplit) {
  // The messages include empty ones and one of 2048 bytes. Chunk 0 means random pieces of 1 to 7
  // bytes from a fixed seed, so runs repeat, and the guard bounds the loop if the reader stalls.
  std::vector<std::vector<uint8_t>> msgs = {{3}, {}, std::vector<uint8_t>(2048, 0x5a), {2, 1, 2, 3}, {}};
  std::vector<uint8_t> stream;
  for (const auto& m : msgs) ASSERT_TRUE(encodeFrame(m, stream).ok());
  std::mt19937 rng(42);
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}, stream.size(), size_t{0}}) {
    FrameReader r;
    std::vector<std::vector<uint8_t>> got;
    size_t pos = 0;
    for (int guard = 0; pos < stream.size() && guard < 100000; ++guard) {
      size_t n = chunk ? chunk : 1 + rng() % 7;  // 0: random pieces
      std::span<const uint8_t> in(stream.data() + pos, std::min(n, stream.size() - pos));
      while (!in.empty()) {
        // feed returns the bytes it took and stops at the end of a frame. The rest of the piece is
        // fed again after next() releases the held message.
        size_t used = r.feed(in);
        in = in.subspan(used);
        pos += used;
        ASSERT_FALSE(r.error());
        if (r.ready()) {
          got.emplace_back(r.message().begin(), r.message().end());
          r.next();
        } else {
          // A feed that finishes no frame must have used up the whole piece.
          ASSERT_TRUE(in.empty());
        }
      }
    }
    // A trailing empty frame completes on its header alone.
    EXPECT_EQ(got, msgs) << "pieces of " << chunk;
  }
}

// With a limit of 2048, a 2048-byte frame is read whole. For 2049 or more the reader takes only
// the 2-byte header, sets errFrameTooLarge and refuses everything after it.
TEST(WireFrame, ReaderRefusesFrameLongerThanItsLimit) {
  struct Case {
    uint16_t length;
    bool ok;
  } cases[] = {{2048, true}, {2049, false}, {65535, false}};
  for (const auto& c : cases) {
    FrameReader r(2048);
    auto h = encodeFrameHeader(c.length);
    std::vector<uint8_t> stream(h.begin(), h.end());
    stream.resize(2 + c.length, 7);
    size_t used = r.feed(stream);
    if (c.ok) {
      EXPECT_TRUE(r.ready());
      EXPECT_EQ(used, stream.size());
    } else {
      EXPECT_TRUE(is(r.error(), errFrameTooLarge));
      EXPECT_EQ(r.error().text(), "frame too large");
      EXPECT_EQ(used, 2u) << "the body must stay unread";
      EXPECT_EQ(r.feed(stream), 0u) << "nothing is taken after an error";
    }
  }
}

// Frames {1,2} and {3}: the first feed takes 2 + 2 = 4 bytes and stops. The next takes nothing
// until next() is called, then 2 + 1 = 3 bytes.
TEST(WireFrame, ReaderHoldsOneMessageAtATime) {
  std::vector<uint8_t> stream;
  ASSERT_TRUE(encodeFrame(std::vector<uint8_t>{1, 2}, stream).ok());
  ASSERT_TRUE(encodeFrame(std::vector<uint8_t>{3}, stream).ok());
  FrameReader r;
  size_t used = r.feed(stream);
  EXPECT_EQ(used, 4u);
  ASSERT_TRUE(r.ready());
  EXPECT_EQ(r.feed(std::span(stream).subspan(used)), 0u) << "a held message blocks further input";
  r.next();
  EXPECT_EQ(r.feed(std::span(stream).subspan(used)), 3u);
  ASSERT_TRUE(r.ready());
  EXPECT_EQ(std::vector<uint8_t>(r.message().begin(), r.message().end()), std::vector<uint8_t>{3});
}

}  // namespace
}  // namespace quorlen
