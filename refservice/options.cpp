/*
 * Turns the command-line arguments into ProgramOptions, whose service field is the ServiceConfig
 * that main passes to RefService::start. parseOptions walks the arguments once, accepts both
 * "--flag value" and "--flag=value", and returns at the first bad flag or value with an Error that
 * names it. Numbers go through number(), lists through splitList(), and account strings, whether
 * from --account or an accounts file, through parseAccount(). Port lists are held aside and
 * matched to servers only after every argument is read.
 */
#include "refservice/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "util/json.h"

namespace quorlen::refsvc {

const char* const kUsage = R"(usage: quorlen-refservice [flags]

The registry, room servers and data endpoints of the Quorlen service in one
process, all state in memory. Binds loopback unless told otherwise.

  --listen-host H          address to listen on (127.0.0.1)
  --public-host H          host written into URLs and data addresses (the listen host)
  --registry-port N        registry port (0: any free port)
  --servers ID[:REGION],.. room servers (main)
  --api-ports N,..         API port of each server, in order (0: any)
  --data-ports N,..        data port (UDP and TCP) of each server, in order (0: any)
  --account U:P[:DAYS]     an account (repeatable); prefer --accounts-file
  --accounts-file F        accounts, one "user:password[:quorl_days]" per line
  --demo                   add the account "demo" with a random password, printed at start
  --admin-token T          enable the admin endpoint with this bearer token
  --admin-token-file F     the same, token read from a file
  --admin-port N           admin port (0: any free port)
  --extend-answers 204|body  what a successful room extension answers (body)
  --room SERVER.CODE[:CAP] a room with a fixed code and no owner (repeatable)
  --subnet A.B.C.D/P       room addresses, a /24 per room (198.19.0.0/16)
  --mtu N                  adapter MTU granted at join (1400)
  --price N                rials per person-day (50000)
  --print-ports            print one line per listener, then "ready"
  --help                   this text
)";

namespace {

// The whole string must parse: "80x", " 80" and "+80" fail, as does any value outside [min, max],
// such as -1 for a port.
Result<int64_t> number(const std::string& flag, const std::string& v, int64_t min, int64_t max) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < min || n > max)
    return Error::New(flag + ": want a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                      ", got \"" + v + "\"");
  return n;
}

// getline keeps empty items between commas ("1,,2" gives "1", "", "2") but drops a lone trailing
// empty one ("1," gives "1"); an empty string gives no items.
std::vector<std::string> splitList(const std::string& v) {
  std::vector<std::string> out;
  std::stringstream ss(v);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(item);
  return out;
}

// Binary mode keeps the bytes as stored; any trimming is left to the caller.
Result<std::string> readFile(const std::string& flag, const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::New(flag + ": cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Strips newlines, CRs, spaces and tabs from the end, but only spaces and tabs from the start.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t a = 0;
  while (a < s.size() && (s[a] == ' ' || s[a] == '\t')) ++a;
  return s.substr(a);
}

// Appends, so a repeated flag adds its ports after the earlier ones; the first bad item fails the
// whole flag.
Error setPorts(const std::string& flag, const std::string& v, std::vector<uint16_t>& out) {
  for (const auto& item : splitList(v)) {
    auto n = number(flag, item, 0, 65535);
    if (!n) return n.error();
    out.push_back(static_cast<uint16_t>(*n));
  }
  return {};
}

Error setSubnet(const std::string& v, StoreConfig& s) {
  auto slash = v.find('/');
  in_addr a{};
  if (slash == std::string::npos || ::inet_pton(AF_INET, v.substr(0, slash).c_str(), &a) != 1)
    return Error::New("--subnet: want A.B.C.D/P, got \"" + v + "\"");
  auto p = number("--subnet", v.substr(slash + 1), 8, 30);
  if (!p) return p.error();
  s.subnet = ntohl(a.s_addr);
  s.subnetPrefix = static_cast<int>(*p);
  return {};
}

}  // namespace

// The username is everything before the first colon and may not be empty.
Result<AccountSeed> parseAccount(const std::string& text) {
  auto c1 = text.find(':');
  if (c1 == std::string::npos || c1 == 0) return Error::New("account: want user:password[:quorl_days]");
  AccountSeed a;
  a.username = text.substr(0, c1);
  std::string rest = text.substr(c1 + 1);
  // Days come from after the last colon only when that tail is a finite, non-negative number;
  // otherwise it stays in the password. "bob:pw:2" gives password pw and 2 days, while "bob:a:b"
  // gives password a:b.
  auto c2 = rest.rfind(':');
  if (c2 != std::string::npos) {
    auto days = json::parseDouble(rest.substr(c2 + 1));
    if (days && std::isfinite(*days) && *days >= 0) {
      a.quorlDays = *days;
      rest = rest.substr(0, c2);
    }
  }
  a.password = rest;
  if (a.password.empty()) return Error::New("account " + a.username + ": empty password");
  return a;
}

// Line numbers count every line from 1, blank and comment lines included; the first bad line fails
// the whole file.
Result<std::vector<AccountSeed>> parseAccountsFile(const std::string& text) {
  std::vector<AccountSeed> out;
  std::stringstream ss(text);
  std::string line;
  int n = 0;
  while (std::getline(ss, line)) {
    ++n;
    line = trim(line);
    // A '#' marks a comment only as the first character after trimming.
    if (line.empty() || line[0] == '#') continue;
    auto a = parseAccount(line);
    if (!a) return Error::New("line " + std::to_string(n) + ": " + a.error().text());
    out.push_back(std::move(*a));
  }
  return out;
}

Result<ProgramOptions> parseOptions(const std::vector<std::string>& args) {
  ProgramOptions o;
  ServiceConfig& s = o.service;
  std::vector<uint16_t> apiPorts, dataPorts;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i], value;
    bool hasValue = false;
    // Only arguments starting with "--" may carry "=value"; "-h=x" stays a single unknown flag.
    if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      hasValue = true;
    }
    // take() uses the inline value when there is one, else consumes the next argument whatever it
    // looks like, so "--mtu --demo" reads "--demo" as the value.
    auto take = [&]() -> Result<std::string> {
      if (hasValue) return value;
      if (i + 1 >= args.size()) return Error::New(flag + ": missing value");
      return args[++i];
    };
    auto noValue = [&]() -> Error {
      if (hasValue) return Error::New(flag + " takes no value");
      return {};
    };
    Error err;
    // --help only sets a flag; parsing goes on, so a later bad argument still returns an error.
    if (flag == "--help" || flag == "-h") {
      o.help = true;
    } else if (flag == "--print-ports") {
      err = noValue();
      o.printPorts = true;
    } else if (flag == "--demo") {
      err = noValue();
      o.demo = true;
    } else {
      static const char* const kValued[] = {
          "--listen-host", "--public-host", "--registry-port", "--admin-port", "--servers",        "--api-ports",
          "--data-ports",  "--account",     "--accounts-file", "--admin-token", "--admin-token-file", "--extend-answers",
          "--room",        "--subnet",      "--mtu",           "--price"};
      // Arguments not starting with '-' are reported as unexpected, the rest as unknown flags.
      if (std::find(std::begin(kValued), std::end(kValued), flag) == std::end(kValued))
        return Error::New((flag.rfind("-", 0) == 0 ? "unknown flag " : "unexpected argument ") + flag +
                          " (see --help)");
      auto v = take();
      if (!v) return v.error();
      if (flag == "--listen-host") {
        s.listenHost = *v;
      } else if (flag == "--public-host") {
        s.publicHost = *v;
      } else if (flag == "--registry-port" || flag == "--admin-port") {
        auto n = number(flag, *v, 0, 65535);
        if (!n) return n.error();
        (flag == "--registry-port" ? s.registryPort : s.adminPort) = static_cast<uint16_t>(*n);
      } else if (flag == "--servers") {
        // Clearing makes the last --servers win; an item without a colon leaves region at its
        // default.
        s.servers.clear();
        for (const auto& item : splitList(*v)) {
          ServerSetup setup;
          auto colon = item.find(':');
          setup.id = item.substr(0, colon);
          if (colon != std::string::npos) setup.region = item.substr(colon + 1);
          if (setup.id.empty()) return Error::New("--servers: empty server id");
          s.servers.push_back(setup);
        }
      } else if (flag == "--api-ports") {
        err = setPorts(flag, *v, apiPorts);
      } else if (flag == "--data-ports") {
        err = setPorts(flag, *v, dataPorts);
      } else if (flag == "--account") {
        auto a = parseAccount(*v);
        if (!a) return a.error();
        s.accounts.push_back(std::move(*a));
      } else if (flag == "--accounts-file") {
        auto text = readFile(flag, *v);
        if (!text) return text.error();
        auto list = parseAccountsFile(*text);
        if (!list) return Error::New(*v + ": " + list.error().text());
        // Accounts from files and from --account pile up in command-line order.
        s.accounts.insert(s.accounts.end(), list->begin(), list->end());
      } else if (flag == "--admin-token") {
        s.adminToken = *v;
      } else if (flag == "--admin-token-file") {
        auto text = readFile(flag, *v);
        if (!text) return text.error();
        // Surrounding whitespace and the trailing newline are trimmed from the file's token.
        s.adminToken = trim(*text);
        if (s.adminToken.empty()) return Error::New(flag + ": " + *v + " holds no token");
      } else if (flag == "--extend-answers") {
        if (*v != "204" && *v != "body") return Error::New("--extend-answers: want 204 or body");
        s.extendAnswersBody = *v == "body";
      } else if (flag == "--room") {
        std::string code = *v;
        FixedRoom r;
        if (auto colon = code.find(':'); colon != std::string::npos) {
          auto cap = number(flag, code.substr(colon + 1), 1, 254);
          if (!cap) return cap.error();
          r.capacity = *cap;
          code = code.substr(0, colon);
        }
        // The code splits at the last dot, so a server id may itself hold dots: "eu.west.lobby:8"
        // gives server eu.west, code lobby, capacity 8.
        auto dot = code.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == code.size())
          return Error::New("--room: want SERVER.CODE, got \"" + code + "\"");
        r.serverId = code.substr(0, dot);
        r.code = code.substr(dot + 1);
        s.rooms.push_back(r);
      } else if (flag == "--subnet") {
        err = setSubnet(*v, s.store);
      } else if (flag == "--mtu") {
        auto n = number(flag, *v, 576, 9000);
        if (!n) return n.error();
        s.store.mtu = *n;
      } else if (flag == "--price") {
        auto n = number(flag, *v, 0, 1000000000);
        if (!n) return n.error();
        s.store.pricePerPersonDayIrr = *n;
      }
    }
    // An error that a branch above stored in err ends parsing here.
    if (err) return err;
  }
  // Without --servers, a single server "main" is used.
  if (s.servers.empty()) s.servers.push_back(ServerSetup{"main"});
  // Ports match servers by position once all flags are read, so the port lists may come before
  // --servers; with fewer ports than servers, the rest are left unset here.
  if (apiPorts.size() > s.servers.size() || dataPorts.size() > s.servers.size())
    return Error::New("more ports than servers");
  for (size_t i = 0; i < apiPorts.size(); ++i) s.servers[i].apiPort = apiPorts[i];
  for (size_t i = 0; i < dataPorts.size(); ++i) s.servers[i].dataPort = dataPorts[i];
  return o;
}

}  // namespace quorlen::refsvc
