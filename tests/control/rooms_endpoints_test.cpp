// The room endpoints against a fake registry and two fake room servers: which
// server is asked, with what, and what the page gets back.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "endpoint_fixture.h"

namespace quorlen::testing {
namespace {

using fake::FakeService;
using fake::Reply;
using namespace std::chrono_literals;

// These fields become id, api_url and data_addr in the registry's server JSON.
struct ServerEntry {
  std::string id;
  std::string apiURL;
  std::string dataAddr;
};

std::string serverList(const std::vector<ServerEntry>& servers) {
  std::string out = R"({"version":1,"changed":true,"servers":[)";
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i) out += ",";
    out += R"({"id":")" + servers[i].id + R"(","name":"S","api_url":")" + servers[i].apiURL + R"(","data_addr":")" +
           servers[i].dataAddr + R"("})";
  }
  return out + "]}";
}

// A room as a server sends it, and the same keys as the page gets them.
std::string roomKeys(const std::string& id) {
  // The name holds < and > to test escaping. expires has fractional seconds and a +03:30 offset,
  // so times must be passed on without reformatting.
  return R"("id":")" + id +
         R"(","name":"LAN <1>","code":"ABCDE-FGHIJ","capacity":8,"members":2,"trial":false,"contributors":1,)"
         R"("per_day_irr":1000,"created":"2024-01-02T03:04:05Z","expires":"2024-02-02T03:04:05.5+03:30")";
}
std::string roomJson(const std::string& id) { return "{" + roomKeys(id) + "}"; }
// Each pass replaces one character, and since the replacements contain no < or >, the loop ends.
std::string pageRoomKeys(const std::string& id) {
  std::string k = roomKeys(id);
  // The page's JSON escapes < and > as a Go program's encoder does.
  for (auto [from, to] : {std::pair<std::string, std::string>{"<", "\\u003c"}, {">", "\\u003e"}}) {
    for (size_t p; (p = k.find(from)) != std::string::npos;) k.replace(p, 1, to);
  }
  return k;
}
// A page row is the server's room with a "server" key naming its server id put first.
std::string pageRow(const std::string& server, const std::string& id) {
  return R"({"server":")" + server + R"(",)" + pageRoomKeys(id) + "}";
}

class RoomEndpoints : public EndpointTest {
 protected:
  // Registers main and b with the registry. Their api_url values end in slashes.
  void SetUp() override {
    EndpointTest::SetUp();
    // api_url with trailing slashes, which are removed before a path is added.
    listServers({{"main", main.url() + "//", "127.0.0.1:1001"}, {"b", b.url() + "/", "127.0.0.1:1002"}});
  }

  // Sets the reply the fake registry gives for the server list.
  void listServers(const std::vector<ServerEntry>& servers) {
    registry.on("GET", "/v1/servers", Reply::json(serverList(servers)));
  }

  // The token is set under app.mu.
  void login(const std::string& token) {
    std::lock_guard lk(app.mu);
    app.cfg.Token = token;
  }

  FakeService main;
  FakeService b;
};

// Both servers refuse with 401, yet the page gets 200 and an empty list. Neither request carries
// an Authorization header, and the registry is asked only once.
TEST_F(RoomEndpoints, LoggedOutListAsksEveryServerWithoutCredentials) {
  main.on("GET", "/v1/rooms", Reply::json(R"({"error":"login required"})", 401));
  b.on("GET", "/v1/rooms", Reply::json(R"({"error":"login required"})", 401));
  ControlResponse r = call("GET", "/api/rooms");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]\n");
  for (FakeService* s : {&main, &b}) {
    auto reqs = s->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/rooms");
    EXPECT_FALSE(reqs[0].header("Authorization"));
  }
  EXPECT_EQ(registry.count("GET", "/v1/servers"), 1u);
}

TEST_F(RoomEndpoints, ListJoinsEveryServersRoomsInTheirOrder) {
  login("tok-1");
  main.on("GET", "/v1/rooms", Reply::json("[" + roomJson("m1") + "," + roomJson("m2") + "]"));
  b.on("GET", "/v1/rooms", Reply::json("[" + roomJson("b1") + "]"));
  ControlResponse r = call("GET", "/api/rooms");
  ASSERT_EQ(r.status, 200);
  const std::string mainRows = pageRow("main", "m1") + "," + pageRow("main", "m2");
  const std::string bRows = pageRow("b", "b1");
  // Blocks come in the order the replies arrived; each block keeps its server's order.
  EXPECT_TRUE(r.body == "[" + mainRows + "," + bRows + "]\n" || r.body == "[" + bRows + "," + mainRows + "]\n")
      << r.body;
  for (FakeService* s : {&main, &b}) {
    auto reqs = s->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  }
}

// A room list is fetched from both servers, each request carrying the token.
TEST_F(RoomEndpoints, ListAsksTheServersAtOnce) {
  // main answers only once b has been asked: asked one after the other, b
  // would be asked only after main's wait ran out.
  bool bAskedMeanwhile = false;
  main.on("GET", "/v1/rooms", [&](const fake::Request&) {
    // Blocks main's handler for up to 5 seconds until b has received one request.
    bAskedMeanwhile = b.waitForRequests(1, 5s);
    return Reply::json("[" + roomJson("m1") + "]");
  });
  b.on("GET", "/v1/rooms", Reply::json("[]"));
  ControlResponse r = call("GET", "/api/rooms");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(bAskedMeanwhile);
  EXPECT_EQ(r.body, "[" + pageRow("main", "m1") + "]\n");
}

// A failure of any kind from b drops only b's rooms, and main's row still shows. In "one bad
// room", a capacity of 2.5 discards b's whole reply, the good room included.
TEST_F(RoomEndpoints, AFailingServerShowsNoRooms) {
  main.on("GET", "/v1/rooms", Reply::json("[" + roomJson("m1") + "]"));
  struct Case {
    const char* name;
    std::string apiURL;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"down", unreachableURL(), Reply{}},
      {"refusing", b.url(), Reply::json(R"({"error":"bad token"})", 401)},
      {"garbage", b.url(), Reply::json("[{")},
      {"one bad room", b.url(), Reply::json("[" + roomJson("b1") + R"(,{"capacity":2.5}])")},
      {"not a list", b.url(), Reply::json(roomJson("b1"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is set again on each pass so that only the "down" case points b at an unreachable
    // URL.
    listServers({{"main", main.url(), "127.0.0.1:1001"}, {"b", c.apiURL, "127.0.0.1:1002"}});
    b.on("GET", "/v1/rooms", c.reply);
    ControlResponse r = call("GET", "/api/rooms");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[" + pageRow("main", "m1") + "]\n");
  }
}

TEST_F(RoomEndpoints, ListNeedsTheRegistrysServerList) {
  // A list stored earlier is not used when the registry cannot be reached.
  ASSERT_TRUE(refreshServers(app));
  app.cfg.Registry = unreachableURL();
  ControlResponse r = call("GET", "/api/rooms");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(errorOf(r).find("/v1/servers"), std::string::npos) << errorOf(r);
  EXPECT_EQ(main.requests().size() + b.requests().size(), 0u);

  app.cfg.Registry = registry.url();
  // The registry's own error text reaches the page unchanged.
  registry.on("GET", "/v1/servers", Reply::json(R"({"error":"maintenance"})", 503));
  EXPECT_EQ(errorOf(call("GET", "/api/rooms")), "maintenance");

  // An empty list, or a reply with no servers key, gives an empty page list and no calls to any
  // server.
  for (const std::string reply : {R"({"servers":[]})", R"({"version":2})"}) {
    SCOPED_TRACE(reply);
    registry.on("GET", "/v1/servers", Reply::json(reply));
    ControlResponse none = call("GET", "/api/rooms");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "[]\n");
  }
  EXPECT_EQ(main.requests().size() + b.requests().size(), 0u);
}

// The page body is forwarded to the configured server with all four keys and defaults filled in.
// In the third case the key "Days" still sets days, so key matching ignores case. "extra" is
// dropped, and a negative value is passed on unchanged.
TEST_F(RoomEndpoints, CreateSendsAllKeysToTheConfiguredServer) {
  login("tok-1");
  app.cfg.Server = "b";
  b.on("POST", "/v1/rooms", Reply::json(roomJson("new1"), 201));
  struct Case {
    std::string page;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {R"({"name":"LAN","capacity":8,"days":3,"trial":true})", R"({"name":"LAN","capacity":8,"days":3,"trial":true})"},
      {R"({})", R"({"name":"","capacity":0,"days":0,"trial":false})"},
      {R"({"Days":-4,"capacity":0,"extra":1})", R"({"name":"","capacity":0,"days":-4,"trial":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    b.clearRequests();
    ControlResponse r = call("POST", "/api/rooms", c.page);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, pageRow("b", "new1") + "\n");
    auto reqs = b.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/rooms");
    EXPECT_EQ(reqs[0].body, c.sent);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  }
  EXPECT_TRUE(main.requests().empty());
}

// In automatic mode the registry's suggestions are pinged by data_addr, and the fastest one is
// used: b at 2ms beats main at 30ms. The row then names b.
TEST_F(RoomEndpoints, CreateInAutomaticModeNamesTheChosenServer) {
  // The registry suggests main first, but b answers faster.
  registry.on("GET", "/v1/servers/suggest?n=3",
              Reply::json(serverList({{"main", main.url(), "127.0.0.1:1001"}, {"b", b.url(), "127.0.0.1:1002"}})));
  app.ping = [](const std::string& addr) -> Result<std::chrono::nanoseconds> {
    return std::chrono::nanoseconds(addr == "127.0.0.1:1002" ? 2ms : 30ms);
  };
  b.on("POST", "/v1/rooms", Reply::json(roomJson("auto1")));
  ControlResponse r = call("POST", "/api/rooms", R"({"name":"x","capacity":4,"days":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, pageRow("b", "auto1") + "\n");
  EXPECT_TRUE(main.requests().empty());
}

// A capacity of 2.5 is refused before any call. An empty body gives the decoder's "EOF". The
// server's 402 error text is passed through.
TEST_F(RoomEndpoints, CreateFailures) {
  b.on("POST", "/v1/rooms", Reply::json(R"({"error":"not enough quorl-days"})", 402));
  struct Case {
    const char* name;
    std::string server;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown server", "nowhere", "{}", "server \"nowhere\" is not available"},
      {"server refuses", "b", "{}", "not enough quorl-days"},
      {"fraction", "b", R"({"capacity":2.5})", ""},
      {"no body", "b", "", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.cfg.Server = c.server;
    ControlResponse r = call("POST", "/api/rooms", c.body);
    EXPECT_EQ(r.status, 400);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error);
    }
  }
  // The unknown server, the fraction and the empty body never reach b.
  EXPECT_EQ(b.count("POST", "/v1/rooms"), 1u);  // only the refused one went out

  app.cfg.Server = "auto";
  registry.on("GET", "/v1/servers/suggest?n=3", Reply::json(R"({"servers":[]})"));
  // An empty suggestion list gives its own error.
  EXPECT_EQ(errorOf(call("POST", "/api/rooms", "{}")), "the registry has no available servers right now");
}

// contribute becomes POST .../extend with only days, capacity becomes PATCH with only capacity,
// and delete becomes DELETE with no body. Zero and negative days are forwarded unchanged.
TEST_F(RoomEndpoints, ActionsReachTheRoomsPath) {
  login("tok-1");
  main.on("POST", "/v1/rooms/r1/extend", Reply::json(roomJson("r1")));
  main.on("PATCH", "/v1/rooms/r1", Reply::json(roomJson("r1")));
  main.on("DELETE", "/v1/rooms/r1", Reply::withStatus(204));
  struct Case {
    std::string body;
    std::string method;
    std::string target;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {R"({"server":"main","id":"r1","action":"contribute","days":3,"capacity":9})", "POST", "/v1/rooms/r1/extend",
       R"({"days":3})"},
      {R"({"server":"main","id":"r1","action":"contribute","days":0})", "POST", "/v1/rooms/r1/extend", R"({"days":0})"},
      {R"({"server":"main","id":"r1","action":"contribute","days":-2})", "POST", "/v1/rooms/r1/extend",
       R"({"days":-2})"},
      {R"({"server":"main","id":"r1","action":"capacity","capacity":12,"days":3})", "PATCH", "/v1/rooms/r1",
       R"({"capacity":12})"},
      {R"({"server":"main","id":"r1","action":"delete"})", "DELETE", "/v1/rooms/r1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    main.clearRequests();
    ControlResponse r = call("POST", "/api/rooms/action", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    auto reqs = main.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.sent);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  }
}

// '/', space, '?' and '#' are percent-encoded so the id stays one segment. "." and ".." are fully
// encoded as %2E so they cannot act as dot segments, while "..." is left as is. UTF-8 bytes are
// encoded with upper-case hex.
TEST_F(RoomEndpoints, RoomIdIsOnePathSegment) {
  main.on("DELETE", "/v1/rooms", Reply::withStatus(204));
  struct Case {
    std::string id;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"a/b c", "/v1/rooms/a%2Fb%20c"},
      {"../servers?x#y", "/v1/rooms/..%2Fservers%3Fx%23y"},
      {"..", "/v1/rooms/%2E%2E"},
      {".", "/v1/rooms/%2E"},
      {"...", "/v1/rooms/..."},
      {"r\xc3\xa9", "/v1/rooms/r%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    main.clearRequests();
    // The request body is built with json::Writer so that each id is escaped correctly as JSON.
    json::Writer w;
    w.beginObject();
    w.key("server");
    w.string("main");
    w.key("id");
    w.string(c.id);
    w.key("action");
    w.string("delete");
    w.endObject();
    (void)call("POST", "/api/rooms/action", w.take());
    auto reqs = main.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target);
  }
}

// Action names must match exactly: case, a trailing space and an empty name are all refused.
TEST_F(RoomEndpoints, UnknownActionsMakeNoCall) {
  for (const std::string action : {"extend", "Delete", "CAPACITY", "", "delete "}) {
    SCOPED_TRACE(action);
    ControlResponse r =
        call("POST", "/api/rooms/action", R"({"server":"main","id":"r1","action":")" + action + R"(","days":1})");
    EXPECT_EQ(errorOf(r), "unknown action");
  }
  EXPECT_TRUE(main.requests().empty());
}

// With main gone from the list, even "nonsense" gets "offline", so the server is checked before
// the action. Each call refreshes the list exactly once.
TEST_F(RoomEndpoints, ActionOnAServerNoLongerListed) {
  listServers({{"b", b.url(), "127.0.0.1:1002"}});  // main has gone
  ASSERT_TRUE(refreshServers(app));
  for (const std::string action : {"delete", "nonsense"}) {
    SCOPED_TRACE(action);
    registry.clearRequests();
    ControlResponse r = call("POST", "/api/rooms/action", R"({"server":"main","id":"r1","action":")" + action + "\"}");
    EXPECT_EQ(errorOf(r), "server \"main\" is offline");
    EXPECT_EQ(registry.count("GET", "/v1/servers"), 1u);  // one refresh, no more
  }
  // The server id appears in the message quoted, with its quote and newline escaped.
  EXPECT_EQ(errorOf(call("POST", "/api/rooms/action", R"({"server":"a\"b\n","action":"delete"})")),
            "server \"a\\\"b\\n\" is offline");
  EXPECT_TRUE(main.requests().empty());
}

// An error of "?" means the call must fail but its text is not checked.
TEST_F(RoomEndpoints, ActionRepliesAndTheirBodies) {
  struct Case {
    const char* name;
    std::string action;
    Reply reply;
    std::string error;  // empty: success
  };
  // contribute and capacity accept 204 but must decode a room from a 200, so an empty 200 is
  // "EOF". delete accepts any 2xx and ignores the body. A 404 is reported by its status text.
  const std::vector<Case> cases = {
      {"extend 204", "contribute", Reply::withStatus(204), ""},
      {"capacity 204", "capacity", Reply::withStatus(204), ""},
      {"extend empty 200", "contribute", Reply::json(""), "EOF"},
      {"capacity empty 200", "capacity", Reply::json(""), "EOF"},
      {"capacity bad room", "capacity", Reply::json(R"({"expires":""})"), "?"},
      {"extend refused", "contribute", Reply::json(R"({"error":"room expired"})", 410), "room expired"},
      {"delete 200 garbage", "delete", Reply::json("<html>"), ""},
      {"delete 202", "delete", Reply::withStatus(202), ""},
      {"delete 299", "delete", Reply::withStatus(299, "Odd"), ""},
      {"delete 404", "delete", Reply::withStatus(404), "404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chooses the method and path that each action is sent to.
    main.on(c.action == "contribute" ? "POST" : c.action == "capacity" ? "PATCH" : "DELETE",
            c.action == "contribute" ? "/v1/rooms/r1/extend" : "/v1/rooms/r1", c.reply);
    ControlResponse r = call("POST", "/api/rooms/action",
                             R"({"server":"main","id":"r1","action":")" + c.action + R"(","days":1,"capacity":2})");
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
    } else {
      EXPECT_EQ(r.status, 400);
      if (c.error != "?") {
        EXPECT_EQ(errorOf(r), c.error);
      }
    }
  }
}

// An empty body, fractional days, a numeric id or an array are each refused with 400, before even
// the registry is asked.
TEST_F(RoomEndpoints, ActionBodyMustBeReadable) {
  for (const std::string body : {"", R"({"server":"main","id":"r1","action":"contribute","days":1.5})",
                                 R"({"server":"main","id":7,"action":"delete"})", "[]"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call("POST", "/api/rooms/action", body).status, 400);
  }
  EXPECT_TRUE(main.requests().empty());
  EXPECT_TRUE(registry.requests().empty());
}

// The code's "serverid." prefix picks the server and is stripped. Surrounding whitespace is
// trimmed, and days is sent unchanged, even when it is 0 or negative.
TEST_F(RoomEndpoints, ContributionGoesToTheCodesServer) {
  login("tok-1");
  main.on("POST", "/v1/contribute", Reply::json(roomJson("r7")));
  struct Case {
    std::string page;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {R"({"code":"main.ABCDE-FGHIJ","days":2})", R"({"code":"ABCDE-FGHIJ","days":2})"},
      {R"({"code":"  main.ABCDE-FGHIJ\n","days":0})", R"({"code":"ABCDE-FGHIJ","days":0})"},
      {R"({"code":"main.ABCDE-FGHIJ","days":-5})", R"({"code":"ABCDE-FGHIJ","days":-5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    main.clearRequests();
    ControlResponse r = call("POST", "/api/contribute", c.page);
    EXPECT_EQ(r.status, 200);
    // The server's room as it is: no "server" key.
    EXPECT_EQ(r.body, "{" + pageRoomKeys("r7") + "}\n");
    auto reqs = main.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/contribute");
    EXPECT_EQ(reqs[0].body, c.sent);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  }
  EXPECT_TRUE(b.requests().empty());
}

TEST_F(RoomEndpoints, ContributionNeedsAKnownServer) {
  // The configured server is never a fallback for a contribution.
  app.cfg.Server = "b";
  struct Case {
    std::string code;
    std::string error;
  };
  // With no dot or an empty prefix, the server is ""; "a.b.ABCDE" splits at the last dot, giving
  // "a.b".
  const std::vector<Case> cases = {
      {"ABCDE-FGHIJ", "the room code must look like serverid.XXXXX-XXXXX (server \"\" not found)"},
      {".ABCDE-FGHIJ", "the room code must look like serverid.XXXXX-XXXXX (server \"\" not found)"},
      {"gone.ABCDE-FGHIJ", "the room code must look like serverid.XXXXX-XXXXX (server \"gone\" not found)"},
      {"a.b.ABCDE", "the room code must look like serverid.XXXXX-XXXXX (server \"a.b\" not found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ControlResponse r = call("POST", "/api/contribute", R"({"code":")" + c.code + R"(","days":1})");
    EXPECT_EQ(errorOf(r), c.error);
  }
  EXPECT_TRUE(main.requests().empty());
  EXPECT_TRUE(b.requests().empty());

  main.on("POST", "/v1/contribute", Reply::json(R"({"error":"room not found"})", 404));
  // The server's 404 text reaches the page. Days given as a string is refused before any call,
  // which is why the count below is 1.
  EXPECT_EQ(errorOf(call("POST", "/api/contribute", R"({"code":"main.ZZZZZ-ZZZZZ","days":1})")), "room not found");
  EXPECT_EQ(call("POST", "/api/contribute", R"({"code":"main.ZZZZZ-ZZZZZ","days":"1"})").status, 400);
  EXPECT_EQ(main.count("POST", "/v1/contribute"), 1u);
}

}  // namespace
}  // namespace quorlen::testing
