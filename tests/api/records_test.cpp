/*
 * Round-trips the API record types through the project's JSON reader and writer and pins their
 * exact wire form: key names and order, which keys are dropped when empty or unset, and how
 * optional fields keep a missing or null value apart from zero or an empty list. The mustRead and
 * mustWrite helpers record a non-fatal failure and still return a value, so one test keeps
 * checking after a bad decode or encode. Reading matches keys in any letter case, skips unknown
 * keys and lets the last matching key win. Writing emits one fixed spelling per key, and a time
 * that was never set is written as the zero time.
 */
#include "api/records.h"

#include <gtest/gtest.h>

#include <string>

#include "util/json.h"

namespace quorlen::api {
namespace {

// Decodes into a value-initialized T; a decode error becomes a non-fatal test failure that quotes
// the input, and the partly filled value is still returned.
template <class T>
T mustRead(std::string_view text) {
  T out{};
  const Error err = json::decodeText(text, out);
  EXPECT_FALSE(err) << text << ": " << err.text();
  return out;
}

// On an encode error this records a failure and returns an empty string, so later comparisons fail
// visibly instead of dereferencing a failed result.
template <class T>
std::string mustWrite(const T& in) {
  Result<std::string> s = json::toJson(in);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? *s : std::string();
}

// The form a time field takes when it was never set; ServerInfo's last_seen and SessionInfo's
// expires both show it.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

TEST(ServerInfoJson, RttOmittedUntilMeasuredAndLastSeenAlwaysWritten) {
  ServerInfo s = mustRead<ServerInfo>(
      R"({"id":"main","name":"Main","region":"eu","api_url":"https://a.example/","data_addr":"a.example:4443",)"
      R"("capacity":100,"load":3,"rooms":2})");
  // rtt_ms is absent while RTTms is zero, yet last_seen is written even though the input never set
  // it.
  EXPECT_EQ(mustWrite(s),
            std::string(R"({"id":"main","name":"Main","region":"eu","api_url":"https://a.example/",)"
                        R"("data_addr":"a.example:4443","capacity":100,"load":3,"rooms":2,"last_seen":")") +
                kZeroTime + R"("})");
  // Any nonzero RTTms makes rtt_ms appear, placed after last_seen as the last key.
  s.RTTms = 1;  // measured at 0.4 ms
  EXPECT_NE(mustWrite(s).find(R"("last_seen":"0001-01-01T00:00:00Z","rtt_ms":1})"), std::string::npos);

  // The registry's time and measured value pass through.
  ServerInfo back = mustRead<ServerInfo>(R"({"last_seen":"2024-05-01T10:00:00.25+03:30","rtt_ms":12})");
  EXPECT_EQ(back.RTTms, 12);
  EXPECT_NE(mustWrite(back).find(R"("last_seen":"2024-05-01T10:00:00.25+03:30","rtt_ms":12})"), std::string::npos);
}

TEST(ServerListJson, MissingNullAndEmptyServers) {
  // Servers is optional: a missing key and an explicit null both leave it empty, while [] gives a
  // present but empty vector.
  EXPECT_FALSE(mustRead<ServerList>(R"({"version":3,"changed":true})").Servers.has_value());
  EXPECT_FALSE(mustRead<ServerList>(R"({"servers":null})").Servers.has_value());
  ServerList empty = mustRead<ServerList>(R"({"servers":[]})");
  ASSERT_TRUE(empty.Servers.has_value());
  EXPECT_TRUE(empty.Servers->empty());
  // An empty list is dropped on write just like an absent one, while version and changed are
  // written with their zero values.
  EXPECT_EQ(mustWrite(empty), R"({"version":0,"changed":false})");

  // Key matching ignores letter case, so "ID" and "Rtt_Ms" fill the second server.
  ServerList two = mustRead<ServerList>(R"({"servers":[{"id":"a"},{"ID":"b","Rtt_Ms":4}]})");
  ASSERT_EQ(two.Servers->size(), 2u);
  EXPECT_EQ((*two.Servers)[1].ID, "b");
  EXPECT_EQ((*two.Servers)[1].RTTms, 4);
}

// BalanceIRR is optional so that zero stays distinct from absent: present values, zero included,
// are written and read back equal, while a missing key or null leaves it empty.
TEST(RoomInfoJson, OptionalBalanceKeepsZero) {
  struct Case {
    const char* in;
    bool present;
  } cases[] = {{R"({"balance_irr":0})", true},
               {R"({"balance_irr":250000})", true},
               {R"({})", false},
               {R"({"balance_irr":null})", false},
               {R"({"balance_irr":5,"BALANCE_IRR":null})", false}};
  // In the last case the later upper-case null overrides the earlier 5, because matching ignores
  // case and the last matching key wins.
  for (const Case& c : cases) {
    RoomInfo r = mustRead<RoomInfo>(c.in);
    EXPECT_EQ(r.BalanceIRR.has_value(), c.present) << c.in;
    const std::string out = mustWrite(r);
    EXPECT_EQ(out.find("balance_irr") != std::string::npos, c.present) << out;
    if (c.present) {
      EXPECT_EQ(mustRead<RoomInfo>(out), r) << out;
    }
  }
  // A zero balance is still written, and as the last key of the room.
  EXPECT_NE(mustWrite(mustRead<RoomInfo>(R"({"balance_irr":0})")).find(R"(,"balance_irr":0})"), std::string::npos);
}

TEST(RoomInfoJson, BadRepliesFailWithTheReadersError) {
  struct Case {
    const char* in;
    const char* field;
  } cases[] = {
      {R"({"id":"r","expires":""})", "expires"},
      {R"({"capacity":2.5})", "capacity"},
      {R"({"capacity":1e2})", "capacity"},
      {R"({"capacity":"4"})", "capacity"},
      {R"({"created":"2024-01-01 10:00:00Z"})", "created"},
      {R"({"created":1714550400})", "created"},
      {R"({"trial":"yes"})", "trial"},
      {R"({"balance_irr":1.5})", "balance_irr"},
      {R"([])", ""},
  };
  // Each bad value must make decodeText return an error whose text names the field; for the
  // top-level array the field is empty, so any error text passes.
  for (const Case& c : cases) {
    RoomInfo r;
    const Error err = json::decodeText(c.in, r);
    ASSERT_TRUE(err) << c.in;
    EXPECT_NE(err.text().find(c.field), std::string::npos) << c.in << " -> " << err.text();
  }
  // A bad time ends the read at once; a type mismatch lets later keys apply.
  RoomInfo r;
  // The bad time stops decoding, so name, read before it, is kept and code, read after it, stays
  // empty.
  EXPECT_TRUE(json::decodeText(R"({"name":"a","expires":"x","code":"c"})", r));
  EXPECT_EQ(r.Name, "a");
  EXPECT_EQ(r.Code, "");
  r = RoomInfo{};
  // The fractional capacity still returns an error, but decoding went on, so code was filled.
  EXPECT_TRUE(json::decodeText(R"({"capacity":2.5,"code":"c"})", r));
  EXPECT_EQ(r.Code, "c");
}

TEST(RecordsJson, OtherLetterCaseFillsAndUnknownKeysAreSkipped) {
  RoomInfo r = mustRead<RoomInfo>(
      R"({"ID":"r1","Name":"n","PER_DAY_IRR":9,"Per_Day_Irr":10,"unknown":{"deep":[1,{"x":null}]},"code":"c"})");
  EXPECT_EQ(r.ID, "r1");
  EXPECT_EQ(r.Name, "n");
  // Both keys match per_day_irr once case is ignored; 10 wins because its key comes later.
  EXPECT_EQ(r.PerDayIRR, 10);  // the last matching key wins
  EXPECT_EQ(r.Code, "c");

  // Mixed-case keys fill the fields and the unknown "extra" is ignored; on write every key is
  // lower case in a fixed order and extra is gone.
  JoinResponse j = mustRead<JoinResponse>(
      R"({"Session":"0a1b","KEY":"00ff","cert_SHA256":"ab","ip":"10.7.0.2","prefix":24,"mtu":1400,)"
      R"("data_addr":"h:1","room_name":"R","mode":"tap","expires":"2030-01-01T00:00:00Z","extra":true})");
  EXPECT_EQ(j.Session, "0a1b");
  EXPECT_EQ(j.Key, "00ff");
  EXPECT_EQ(j.CertSHA256, "ab");
  EXPECT_EQ(j.Prefix, 24);
  EXPECT_EQ(j.MTU, 1400);
  EXPECT_EQ(mustWrite(j), R"({"session":"0a1b","key":"00ff","cert_sha256":"ab","ip":"10.7.0.2","prefix":24,"mtu":1400,)"
                          R"("data_addr":"h:1","room_name":"R","mode":"tap","expires":"2030-01-01T00:00:00Z"})");
}

TEST(AccountInfoJson, EmailOmittedWhenEmptyOtherKeysAlways) {
  AccountInfo a;
  a.ID = "u1";
  a.Username = "ali";
  // Email is omitted while empty, but verified, balance_irr and trial_available are written with
  // their zero values.
  a.QuorlDays = 1.25;
  EXPECT_EQ(
      mustWrite(a),
      R"({"id":"u1","username":"ali","verified":false,"balance_irr":0,"quorl_days":1.25,"trial_available":false})");
  a.Email = "a@b.example";
  a.Verified = true;
  EXPECT_EQ(mustRead<AccountInfo>(mustWrite(a)), a);
  // Once set, email is written between username and verified.
  EXPECT_NE(mustWrite(a).find(R"("username":"ali","email":"a@b.example","verified":true)"), std::string::npos);

  // The nested account object is decoded into Account, with fields it lacks left at their
  // defaults.
  LoginResponse lr = mustRead<LoginResponse>(R"({"token":"t0k","account":{"id":"u1","quorl_days":0.5}})");
  EXPECT_EQ(lr.Token, "t0k");
  EXPECT_EQ(lr.Account.QuorlDays, 0.5);
}

TEST(SessionInfoJson, MembersNullVersusEmpty) {
  // The unknown key is dropped, expires is written as the zero time and a missing members list is
  // written as null.
  EXPECT_EQ(mustWrite(mustRead<SessionInfo>(R"({"room_name":"r","capacity":8,"extra":1})")),
            std::string(R"({"room_name":"r","expires":")") + kZeroTime + R"(","capacity":8,"members":null})");
  EXPECT_NE(mustWrite(mustRead<SessionInfo>(R"({"members":null})")).find(R"("members":null)"), std::string::npos);
  // members keeps null and [] apart when written back out.
  EXPECT_NE(mustWrite(mustRead<SessionInfo>(R"({"members":[]})")).find(R"("members":[])"), std::string::npos);
  SessionInfo s = mustRead<SessionInfo>(R"({"members":[{"nick":"<b>","ip":"10.0.0.2","mode":"tun","x":1}]})");
  ASSERT_TRUE(s.Members.has_value());
  EXPECT_EQ(s.Members->at(0), (MemberInfo{"<b>", "10.0.0.2", "tun"}));
  EXPECT_NE(mustWrite(s).find(R"([{"nick":"\u003cb\u003e","ip":"10.0.0.2","mode":"tun"}])"), std::string::npos);
}

TEST(LoginRequestJson, CapitalKeysWhateverCaseThePageUsed) {
  for (const char* in : {R"({"username":"ali","password":"p&w"})", R"({"USERNAME":"ali","Password":"p&w"})",
                         R"({"password":"p&w","username":"ali"})"}) {
    LoginRequest r = mustRead<LoginRequest>(in);
    EXPECT_EQ(mustWrite(r), R"({"Username":"ali","Password":"p\u0026w"})") << in;
  }
}

// hostRoom writes server first, then the room's own keys flattened at the same level rather than
// nested under a key.
TEST(HostRoomJson, ServerFirstThenRoomKeysAtTheSameLevel) {
  hostRoom h;
  h.Server = "main";
  h.Room = mustRead<RoomInfo>(R"({"id":"r1","name":"Lan","code":"ABCDE-FGHIJ","capacity":8,"members":2,)"
                              R"("trial":true,"contributors":1,"per_day_irr":5000,)"
                              R"("created":"2024-01-01T00:00:00Z","expires":"2024-02-01T00:00:00Z"})");
  const std::string out = mustWrite(h);
  EXPECT_EQ(out, R"({"server":"main","id":"r1","name":"Lan","code":"ABCDE-FGHIJ","capacity":8,"members":2,)"
                 R"("trial":true,"contributors":1,"per_day_irr":5000,"created":"2024-01-01T00:00:00Z",)"
                 R"("expires":"2024-02-01T00:00:00Z"})");
  // Read back (as the page's tests do) the flattened keys land in the room.
  hostRoom back = mustRead<hostRoom>(out);
  EXPECT_EQ(back.Server, "main");
  EXPECT_EQ(back.Room, h.Room);

  // A vector is written as a JSON array of those flat objects, and an empty vector as [] rather
  // than null.
  std::vector<hostRoom> rows{h, hostRoom{"b", RoomInfo{}}};
  EXPECT_EQ(mustWrite(rows).substr(0, 12), R"([{"server":")");
  EXPECT_EQ(mustWrite(std::vector<hostRoom>{}), "[]");
}

TEST(SmallBodiesJson, KeysAndOrder) {
  // The non-ASCII nickname is written as is, not escaped.
  EXPECT_EQ(mustWrite(JoinRequest{"ABCDE-FGHIJ", "علی", "tap"}),
            R"({"code":"ABCDE-FGHIJ","nickname":"علی","mode":"tap"})");
  EXPECT_EQ(mustWrite(SessionAuth{"1f", "aa"}), R"({"session":"1f","key":"aa"})");
  // These request bodies write zero values instead of omitting them.
  EXPECT_EQ(mustWrite(CreateRoomRequest{}), R"({"name":"","capacity":0,"days":0,"trial":false})");
  EXPECT_EQ(mustWrite(CapacityChange{6}), R"({"capacity":6})");
  EXPECT_EQ(mustWrite(Extension{30}), R"({"days":30})");
  EXPECT_EQ(mustWrite(Contribution{"ABCDE-FGHIJ", 3}), R"({"code":"ABCDE-FGHIJ","days":3})");
  EXPECT_EQ(mustWrite(CheckoutRequest{12}), R"({"quorl_days":12})");

  CheckoutRequest c;
  // A truthy Error means failure: a fractional or quoted quorl_days is refused, while null is
  // accepted and leaves QuorlDays at 0.
  EXPECT_TRUE(json::decodeText(R"({"quorl_days":1.5})", c));
  EXPECT_TRUE(json::decodeText(R"({"quorl_days":"3"})", c));
  EXPECT_FALSE(json::decodeText(R"({"quorl_days":null})", c));
  EXPECT_EQ(c.QuorlDays, 0);
  // Empty input fails with the text "EOF".
  EXPECT_EQ(json::decodeText("", c).text(), "EOF");

  CreateRoomRequest cr = mustRead<CreateRoomRequest>(R"({"name":"x","capacity":4,"days":7,"trial":true,"junk":1})");
  // The junk key is dropped and the four known keys come out in their fixed order.
  EXPECT_EQ(mustWrite(cr), R"({"name":"x","capacity":4,"days":7,"trial":true})");

  EXPECT_EQ(mustRead<ErrorReply>(R"({"error":"room is full"})").Message, "room is full");
  // A missing error key leaves Message empty without failing the decode.
  EXPECT_EQ(mustRead<ErrorReply>(R"({})").Message, "");
}

TEST(FreeFormJson, SortedKeysNumbersAsDoublesNullPasses) {
  FreeForm q = mustRead<FreeForm>(R"({"total_irr":1250000,"quorl_days":2.50,"note":"<x>","nested":{"b":1,"a":null}})");
  // FreeForm keeps an arbitrary object: writing sorts keys at every level, prints 2.50 as 2.5,
  // keeps null values and escapes < and >.
  EXPECT_EQ(mustWrite(q), R"({"nested":{"a":null,"b":1},"note":"\u003cx\u003e","quorl_days":2.5,"total_irr":1250000})");
  ASSERT_NE(q.get("total_irr"), nullptr);

  // A top-level null is accepted as its own state and written back as null.
  FreeForm n = mustRead<FreeForm>("null");
  EXPECT_TRUE(n.isNull());
  EXPECT_EQ(mustWrite(n), "null");

  // A top-level array, string or bare number is refused, as is a number beyond double range.
  for (const char* bad : {"[]", "\"url\"", "3", R"({"a":1e400})"}) {
    FreeForm v;
    EXPECT_TRUE(json::decodeText(bad, v)) << bad;
  }
}

}  // namespace
}  // namespace quorlen::api
