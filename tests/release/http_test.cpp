#include "release/http.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/http_server.hpp"

// A host name whose lookup takes SLOW_LOOKUP and then gives 127.0.0.1, as a
// name server that is slow to answer would. This definition stands in for
// the C library's for the whole test program (libcurl's resolver thread
// included); every other name goes to the real one.
constexpr const char* SLOW_NAME = "slow-lookup.reeftown.test";
constexpr std::chrono::seconds SLOW_LOOKUP{8};

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (!real) return EAI_SYSTEM;
  if (node && std::string_view(node) == SLOW_NAME) {
    std::this_thread::sleep_for(SLOW_LOOKUP);
    node = "127.0.0.1";
  }
  return real(node, service, hints, result);
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view UNREACHABLE = "cannot reach the download server (";

// Waits long enough for a loaded machine (sanitizer runs, parallel tests)
// yet short enough that a fault fails the test quickly.
AgentSettings loopback(std::string roots_pem = {}) {
  AgentSettings settings;
  settings.connect_timeout = std::chrono::seconds(30);
  settings.read_timeout = std::chrono::seconds(30);
  settings.roots_pem = std::move(roots_pem);
  return settings;
}

// Short waits so that time-out cases take about a second.
AgentSettings short_waits() {
  AgentSettings settings = loopback();
  settings.connect_timeout = std::chrono::seconds(1);
  settings.read_timeout = std::chrono::seconds(1);
  return settings;
}

std::string outcome(const std::expected<std::string, ErrorText>& result) {
  return result ? "text: " + *result : "error: " + result.error();
}

Reply with_body(Reply reply, std::string body) {
  reply.body = std::move(body);
  return reply;
}

TEST(HttpRequest, SendsExactlyTheFourHeaderLinesAndNothingElse) {
  // A proxy named by the environment must not be used.
  ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9");
  ScopedEnv https_proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  struct Case {
    const char* name;
    bool tls;
    std::function<std::string(const TestServer&)> url;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"path and query", false, [](const TestServer& s) { return s.url("/hello?x=1"); },
       "/hello?x=1"},
      {"credentials are not sent", false,
       [](const TestServer& s) {
         return "http://user:secret@127.0.0.1:" + std::to_string(s.port()) + "/login";
       },
       "/login"},
      {"fragment is not sent", false, [](const TestServer& s) { return s.url("/page#part"); },
       "/page"},
      {"https", true, [](const TestServer& s) { return s.url("/secure"); }, "/secure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    if (c.tls) options.tls = test_server_identity();
    TestServer server = start_server(options);
    ASSERT_EQ(server.error, "");
    server.route(c.target, text_reply("ok"));
    EXPECT_EQ(outcome(fetch_text(c.url(server), loopback(test_ca_pem()))), "text: ok");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw, "GET " + c.target + " HTTP/1.1\r\n" +
                                   "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n" +
                                   "User-Agent: ReefTownSetup/2\r\n" + "Accept: */*\r\n" +
                                   "accept-encoding: gzip\r\n\r\n");
  }
}

TEST(HttpStatus, FailedStatusesAreDescribedWithTheirUrls) {
  TestServer server = start_server();
  ASSERT_EQ(server.error, "");
  const std::string port = std::to_string(server.port());
  const std::string base = "http://127.0.0.1:" + port;
  server.route("/moved", redirect_reply(302, "/gone"));
  server.route("/broken", text_reply("oops", 500));
  // The body of a refused answer is never read: this one would time out.
  Reply stalled = text_reply("", 404);
  stalled.content_length = 100;
  stalled.stall_after = 0;
  server.route("/stalled", stalled);

  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {base + "/missing", base + "/missing: status code 404"},
      {base + "/moved", base + "/gone: status code 404 (redirected from " + base + "/moved)"},
      {base + "/broken", base + "/broken: status code 500"},
      {base + "/stalled", base + "/stalled: status code 404"},
      // The normal form: the host in lower case.
      {"http://LocalHost:" + port + "/missing",
       "http://localhost:" + port + "/missing: status code 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(outcome(fetch_text(c.url, loopback())),
              "error: " + std::string(UNREACHABLE) + c.error + ")");
  }
}

TEST(HttpRedirect, FollowsCountsAndStopsAsTheStatusSays) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Reply>> routes;
    std::string expected;                // outcome() of fetching `start`
    std::vector<std::string> requested;  // targets, in order
    std::string start = "/start";
  };
  auto chain = [](std::vector<int> statuses, Reply last) {
    std::vector<std::pair<std::string, Reply>> routes;
    for (std::size_t i = 0; i < statuses.size(); ++i)
      routes.emplace_back(i == 0 ? "/start" : "/r" + std::to_string(i),
                          redirect_reply(statuses[i], "/r" + std::to_string(i + 1)));
    routes.emplace_back("/r" + std::to_string(statuses.size()), std::move(last));
    return routes;
  };
  const std::vector<Case> cases = {
      {"four redirects, then 200",
       chain({301, 302, 303, 307}, text_reply("done")),
       "text: done",
       {"/start", "/r1", "/r2", "/r3", "/r4"}},
      {"308 is followed", chain({308}, text_reply("done")), "text: done", {"/start", "/r1"}},
      {"a fifth redirect is too many",
       chain({302, 302, 302, 302, 302}, text_reply("never")),
       "error: cannot reach the download server ({start}: Number of redirects hit maximum amount: "
       "reached max redirects (5))",
       {"/start", "/r1", "/r2", "/r3", "/r4"}},
      {"a fifth redirect-class answer counts even when final",
       chain({302, 302, 302, 302}, text_reply("", 304)),
       "error: cannot reach the download server ({start}: Number of redirects hit maximum amount: "
       "reached max redirects (5))",
       {"/start", "/r1", "/r2", "/r3", "/r4"}},
      {"300 is final",
       {{"/start", with_body(redirect_reply(300, "/r1"), "choose")}},
       "text: choose",
       {"/start"}},
      {"304 is final and empty", {{"/start", text_reply("", 304)}}, "text: ", {"/start"}},
      {"301 without Location is final",
       {{"/start", text_reply("stay", 301)}},
       "text: stay",
       {"/start"}},
      {"305 is not followed",
       {{"/start", with_body(redirect_reply(305, "/r1"), "proxy")}},
       "text: proxy",
       {"/start"}},
      {"399 is no redirect",
       {{"/start", with_body(redirect_reply(399, "/r1"), "odd")}},
       "text: odd",
       {"/start"}},
      {"399 after four redirects is final, not a fifth",
       chain({301, 302, 303, 307}, with_body(redirect_reply(399, "/r5"), "odd")),
       "text: odd",
       {"/start", "/r1", "/r2", "/r3", "/r4"}},
      {"relative Location",
       {{"/start", redirect_reply(302, "a/../b/next?q=1")}, {"/b/next", text_reply("relative")}},
       "text: relative",
       {"/start", "/b/next?q=1"}},
      // The fragment of the current URL takes no part in resolving.
      {"relative Location after a fragment with a slash",
       {{"/dir/start", redirect_reply(302, "next")}, {"/dir/next", text_reply("resolved")}},
       "text: resolved",
       {"/dir/start", "/dir/next"},
       "/dir/start#a/b"},
      {"query-only Location after a fragment",
       {{"/dir/start", redirect_reply(302, "?q=1")}, {"/dir/start?q=1", text_reply("resolved")}},
       "text: resolved",
       {"/dir/start", "/dir/start?q=1"},
       "/dir/start#part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server = start_server();
    ASSERT_EQ(server.error, "");
    for (const auto& [target, reply] : c.routes) server.route(target, reply);
    std::string expected = c.expected;
    if (auto at = expected.find("{start}"); at != std::string::npos)
      expected.replace(at, 7, server.url("/start"));
    EXPECT_EQ(outcome(fetch_text(server.url(c.start), loopback())), expected);
    EXPECT_EQ(server.targets(), c.requested);
  }
}

TEST(HttpRedirect, FromHttpsToPlainHttp) {
  TestServer plain = start_server();
  TestServer secure = start_server({.tls = test_server_identity()});
  ASSERT_EQ(plain.error, "");
  ASSERT_EQ(secure.error, "");
  plain.route("/landing", text_reply("landed"));
  // Another host name and the other scheme.
  secure.route(
      "/hop", redirect_reply(302, "http://localhost:" + std::to_string(plain.port()) + "/landing"));
  EXPECT_EQ(outcome(fetch_text(secure.url("/hop"), loopback(test_ca_pem()))), "text: landed");
  EXPECT_EQ(plain.targets(), std::vector<std::string>{"/landing"});
}

TEST(HttpBody, FramingAndContentCodings) {
  const std::string text = "Reef Town release pointer, plain text\n";
  const std::string zipped = gzip_bytes(text);
  auto with_header = [](std::string body, std::string name, std::string value) {
    Reply reply = text_reply(std::move(body));
    reply.headers.emplace_back(std::move(name), std::move(value));
    return reply;
  };
  auto framed = [](Reply reply, Reply::Framing framing) {
    reply.framing = framing;
    reply.chunk_size = 5;
    return reply;
  };
  std::string bad_crc = zipped;
  bad_crc[bad_crc.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  Reply short_body = text_reply("only4");
  short_body.content_length = 10;
  Reply bad_chunk;
  bad_chunk.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n";

  struct Case {
    const char* name;
    Reply reply;
    std::string text;   // the body as text, when it reads
    std::string error;  // else a part of the read error
  };
  const std::vector<Case> cases = {
      {"content length", text_reply(text), text, ""},
      {"chunked", framed(text_reply(text), Reply::Framing::Chunked), text, ""},
      {"until the connection closes", framed(text_reply(text), Reply::Framing::Close), text, ""},
      {"gzip", with_header(zipped, "Content-Encoding", "gzip"), text, ""},
      {"x-gzip in any letter case", with_header(zipped, "Content-Encoding", "X-GZip"), text, ""},
      {"gzip and chunked",
       framed(with_header(zipped, "Content-Encoding", "gzip"), Reply::Framing::Chunked), text, ""},
      {"two gzip members", with_header(zipped + gzip_bytes("second\n"), "Content-Encoding", "gzip"),
       text + "second\n", ""},
      {"empty gzip body", with_header("", "Content-Encoding", "gzip"), "", ""},
      {"deflate passes through", with_header("\x78\x9c not decoded", "Content-Encoding", "deflate"),
       "x\xEF\xBF\xBD not decoded", ""},
      {"truncated gzip",
       with_header(zipped.substr(0, zipped.size() / 2), "Content-Encoding", "gzip"), "",
       "gzip data: unexpected end of stream"},
      {"gzip with a bad checksum", with_header(bad_crc, "Content-Encoding", "gzip"), "",
       "gzip data: incorrect data check"},
      {"gzip followed by garbage", with_header(zipped + "trailing", "Content-Encoding", "gzip"), "",
       "gzip data: incorrect header check"},
      {"body shorter than its length", short_body, "", "Transferred a partial file"},
      {"malformed chunk", bad_chunk, "", "chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server = start_server();
    ASSERT_EQ(server.error, "");
    server.route("/doc", c.reply);
    const auto result = fetch_text(server.url("/doc"), loopback());
    if (c.error.empty()) {
      EXPECT_EQ(outcome(result), "text: " + c.text);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      // A read error is its own text, naming the URL, with no prefix.
      EXPECT_THAT(result.error(), StartsWith(server.url("/doc") + ": "));
      EXPECT_THAT(result.error(), HasSubstr(c.error));
    }
  }
}

TEST(HttpBody, TextLimitCountsDecodedBytes) {
  struct Case {
    std::size_t size;
    bool gzip;
    bool fits;
  };
  const std::vector<Case> cases = {
      {TEXT_BODY_LIMIT, false, true},
      {TEXT_BODY_LIMIT + 1, false, false},
      {TEXT_BODY_LIMIT, true, true},
      {TEXT_BODY_LIMIT + 1, true, false},
  };
  TestServer server = start_server();
  ASSERT_EQ(server.error, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.gzip ? " gzip" : " plain"));
    Reply reply = text_reply(std::string(c.size, 'a'));
    reply.gzip = c.gzip;
    server.route("/big", reply);
    const auto result = fetch_text(server.url("/big"), loopback());
    if (c.fits) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->size(), c.size);
    } else {
      EXPECT_EQ(outcome(result), "error: response too big for into_string");
    }
  }
}

TEST(HttpBody, InvalidUtf8BecomesReplacementCharacters) {
  TestServer server = start_server();
  ASSERT_EQ(server.error, "");
  server.route("/latin1", text_reply("caf\xE9 cr\xE8me"));
  EXPECT_EQ(outcome(fetch_text(server.url("/latin1"), loopback())),
            "text: caf\xEF\xBF\xBD cr\xEF\xBF\xBD"
            "me");
}

TEST(HttpBody, SmallReadsOfAGzipBodyLoseNothing) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  TestServer server = start_server();
  ASSERT_EQ(server.error, "");
  Reply reply = text_reply(text);
  reply.gzip = true;
  reply.framing = Reply::Framing::Chunked;
  server.route("/lines", reply);

  Agent agent = make_agent(loopback());
  auto response = agent.get(server.url("/lines"));
  ASSERT_TRUE(response.has_value()) << describe_http_error(response.error());
  EXPECT_EQ(response->status, 200);
  std::string got;
  std::array<std::uint8_t, 7> buf{};
  for (;;) {
    auto count = read_body(response->body, buf);
    ASSERT_TRUE(count.has_value()) << count.error();
    if (*count == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *count);
  }
  EXPECT_EQ(got, text);
}

TEST(HttpBody, DroppingAResponseMidBodyDoesNotWaitForTheRest) {
  TestServer server = start_server();
  ASSERT_EQ(server.error, "");
  Reply reply = text_reply(std::string(1000, 'x'));
  reply.stall_after = 100;
  server.route("/long", reply);
  AgentSettings patient;
  patient.read_timeout = std::chrono::seconds(30);

  const auto start = std::chrono::steady_clock::now();
  {
    Agent agent = make_agent(patient);
    auto response = agent.get(server.url("/long"));
    ASSERT_TRUE(response.has_value());
    std::array<std::uint8_t, 10> buf{};
    auto count = read_body(response->body, buf);
    ASSERT_TRUE(count.has_value()) << count.error();
    EXPECT_EQ(*count, 10u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Bytes that differ with their position, so that a piece out of place shows,
// yet compress well.
std::string numbered(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + (i % 23 + i / 65536) % 26);
  return text;
}

struct WholeRead {
  std::string body;
  std::string error;  // get's error description or the read error
};

// GET `url` with the body read whole into `buffer`.
WholeRead read_whole(const std::string& url, BodyBuffer& buffer, std::size_t limit) {
  Agent agent = make_agent(loopback());
  receive_body_into(agent, buffer, limit);
  auto response = agent.get(url);
  if (!response) return {"", describe_http_error(response.error())};
  const auto size = read_whole_body(response->body);
  if (!size) return {"", size.error()};
  return {std::string(reinterpret_cast<const char*>(buffer.bytes.get()), *size), ""};
}

TEST(HttpBody, WholeBodyUpToTheLimitInRoomOfItsDeclaredSize) {
  constexpr std::size_t limit = 3 * BODY_FIRST_ROOM;
  const std::string small = numbered(3000);
  const std::string big = numbered(limit - BODY_FIRST_ROOM / 2);
  const std::string past = numbered(limit + BODY_FIRST_ROOM / 2);
  auto framed = [](std::string body, Reply::Framing framing) {
    Reply reply = text_reply(std::move(body));
    reply.framing = framing;
    reply.chunk_size = 65536;
    return reply;
  };
  auto gzipped = [](std::string body) {
    Reply reply = text_reply(std::move(body));
    reply.gzip = true;
    return reply;
  };
  Reply short_body = text_reply("only4");
  short_body.content_length = 10;
  Reply lying_length = text_reply("tiny");
  lying_length.content_length = std::size_t{1} << 30;
  std::string bad_crc = gzip_bytes(small);
  bad_crc[bad_crc.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  Reply bad_gzip = text_reply(bad_crc);
  bad_gzip.headers.emplace_back("Content-Encoding", "gzip");
  const std::string zipped = gzip_bytes(small);
  Reply cut_gzip = text_reply(zipped.substr(0, zipped.size() / 2));
  cut_gzip.headers.emplace_back("Content-Encoding", "gzip");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Reply>> routes;  // "/start" first
    std::string body;   // what the buffer holds after a read that succeeds
    std::string error;  // else a part of the read error
    // The buffer's room after the read, starting from none; not looked at
    // where it depends on how well the body compresses.
    std::optional<std::size_t> room;
  };
  const std::vector<Case> cases = {
      {"declared length", {{"/start", text_reply(small)}}, small, "", small.size()},
      {"declared length of exactly the limit", {{"/start", text_reply(past.substr(0, limit))}},
       past.substr(0, limit), "", limit},
      {"declared length past the limit", {{"/start", text_reply(past)}}, past.substr(0, limit), "",
       limit},
      // 1 MiB first, then doubled, but never past the limit.
      {"chunked", {{"/start", framed(big, Reply::Framing::Chunked)}}, big, "", limit},
      {"chunked past the limit", {{"/start", framed(past, Reply::Framing::Chunked)}},
       past.substr(0, limit), "", limit},
      {"until the connection closes, past the limit",
       {{"/start", framed(past, Reply::Framing::Close)}}, past.substr(0, limit), "", limit},
      {"gzip: the limit counts decoded bytes", {{"/start", gzipped(past)}}, past.substr(0, limit),
       "", limit},
      {"gzip within the limit", {{"/start", gzipped(big)}}, big, "", limit},
      {"empty body", {{"/start", text_reply("")}}, "", "", 0},
      {"final answer that is no 2xx", {{"/start", with_body(redirect_reply(300, "/r1"), small)}},
       small, "", small.size()},
      {"a redirect's own body stays out",
       {{"/start", with_body(redirect_reply(302, "/r1"), "moved")}, {"/r1", text_reply(small)}},
       small, "", small.size()},
      {"body shorter than its length", {{"/start", short_body}}, "", "Transferred a partial file",
       10},
      {"declared length far past the limit", {{"/start", lying_length}}, "",
       "Transferred a partial file", limit},
      {"gzip with a bad checksum", {{"/start", bad_gzip}}, "", "gzip data: incorrect data check",
       std::nullopt},
      {"gzip cut short", {{"/start", cut_gzip}}, "", "gzip data: unexpected end of stream",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server = start_server();
    ASSERT_EQ(server.error, "");
    for (const auto& [target, reply] : c.routes) server.route(target, reply);
    BodyBuffer buffer;
    const WholeRead got = read_whole(server.url("/start"), buffer, limit);
    if (c.error.empty()) {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.body.size(), c.body.size());
      EXPECT_TRUE(got.body == c.body);
    } else {
      // The read error's own text, naming the URL that answered.
      EXPECT_THAT(got.error, StartsWith(server.url("/start") + ": "));
      EXPECT_THAT(got.error, HasSubstr(c.error));
    }
    if (c.room) {
      EXPECT_EQ(buffer.room, *c.room);
    }
  }
}

TEST(HttpBody, WholeBodiesReuseTheRoomTheyHave) {
  constexpr std::size_t limit = 64 * BODY_FIRST_ROOM;
  const std::string big = numbered(2 * BODY_FIRST_ROOM + 1);
  const std::string small = numbered(1000);
  const std::string larger = numbered(5 * BODY_FIRST_ROOM);
  Reply chunked = text_reply(big);
  chunked.framing = Reply::Framing::Chunked;
  TestServer server = start_server();
  ASSERT_EQ(server.error, "");
  server.route("/big", chunked);
  server.route("/small", text_reply(small));
  server.route("/larger", text_reply(larger));

  BodyBuffer buffer;
  WholeRead got = read_whole(server.url("/big"), buffer, limit);
  EXPECT_TRUE(got.body == big) << got.error;
  EXPECT_EQ(buffer.room, 4 * BODY_FIRST_ROOM);
  const std::uint8_t* const kept = buffer.bytes.get();

  // Fits: the same block, its room unchanged.
  got = read_whole(server.url("/small"), buffer, limit);
  EXPECT_EQ(got.body, small) << got.error;
  EXPECT_EQ(buffer.bytes.get(), kept);
  EXPECT_EQ(buffer.room, 4 * BODY_FIRST_ROOM);

  // Does not fit: room of exactly the declared length.
  got = read_whole(server.url("/larger"), buffer, limit);
  EXPECT_TRUE(got.body == larger) << got.error;
  EXPECT_EQ(buffer.room, larger.size());
}

TEST(HttpAgent, ServesOneRequestOnly) {
  TestServer server = start_server();
  ASSERT_EQ(server.error, "");
  server.route("/once", text_reply("once"));
  Agent agent = make_agent(loopback());
  ASSERT_TRUE(agent.get(server.url("/once")).has_value());
  auto again = agent.get(server.url("/once"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(
      describe_http_error(again.error()),
      server.url("/once") + ": Failed initialization: the agent has already served a request");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpTimeout, ReadTimeOutCountsSilenceNotTheWholeResponse) {
  Reply stalled_body = text_reply("0123456789");
  stalled_body.stall_after = 0;
  Reply silent;
  silent.stall_before_head = true;
  Reply trickle = text_reply("abcde");
  trickle.trickle = std::chrono::milliseconds(300);
  Reply trickled_head;
  trickled_head.raw = "HTTP/1.1 200 OK\r\n\r\nhead";
  trickled_head.trickle = std::chrono::milliseconds(60);

  struct Case {
    const char* name;
    Reply reply;
    std::string expected;  // with {url} for the address
  };
  const std::vector<Case> cases = {
      // The body's read error alone, without the "cannot reach" wrapping.
      {"stall after the head", stalled_body,
       "error: {url}: Timeout was reached: no data received for 1 s"},
      {"stall before the head", silent,
       "error: cannot reach the download server ({url}: Timeout was reached: no data received for "
       "1 s)"},
      // 1.5 s in all, but never a second without data.
      {"trickle", trickle, "text: abcde"},
      {"trickled head", trickled_head, "text: head"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server = start_server();
    ASSERT_EQ(server.error, "");
    server.route("/slow", c.reply);
    std::string expected = c.expected;
    if (auto at = expected.find("{url}"); at != std::string::npos)
      expected.replace(at, 5, server.url("/slow"));
    EXPECT_EQ(outcome(fetch_text(server.url("/slow"), short_waits())), expected);
  }
}

// Each read of the body waits the whole read time-out afresh, however long
// the reader took since bytes last came: the server is silent for longer
// than the time-out, but the reader asks again only after most of it.
TEST(HttpTimeout, EachReadWaitsTheWholeTimeOut) {
  TestServer server = start_server();
  ASSERT_EQ(server.error, "");
  Reply paused = text_reply("firstsecond");
  paused.stall_after = 5;
  paused.stall_for = std::chrono::milliseconds(3000);
  server.route("/paused", paused);
  AgentSettings settings = loopback();
  settings.read_timeout = std::chrono::seconds(2);
  Agent agent = make_agent(settings);
  auto response = agent.get(server.url("/paused"));
  ASSERT_TRUE(response.has_value());

  std::string got;
  std::array<std::uint8_t, 64> buffer{};
  const auto read_some = [&] {
    const auto count = read_body(response->body, buffer);
    if (!count) {
      ADD_FAILURE() << count.error();
      return false;
    }
    got.append(reinterpret_cast<const char*>(buffer.data()), *count);
    return *count > 0;
  };
  while (got.size() < 5 && read_some()) {
  }
  ASSERT_EQ(got, "first");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  while (read_some()) {
  }
  EXPECT_EQ(got, "firstsecond");
}

TEST(HttpHead, InterimAnswersAndUnaskedProtocolSwitches) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string up = "Switching Protocols\r\nUpgrade: other\r\nConnection: upgrade\r\n\r\n";
  const std::string not_asked =
      "error: cannot reach the download server ({url}: Weird server reply: status code 101 "
      "(switching protocols) that was not asked for)";
  struct Case {
    const char* name;
    std::string raw;
    bool flood;            // a stream of bytes follows `raw`
    std::string expected;  // with {url} for the address
  };
  const std::vector<Case> cases = {
      {"100, then 200", "HTTP/1.1 100 Continue\r\n\r\n" + ok, false, "text: ok"},
      // The headers of an interim answer are not those of the final one.
      {"103 with a coding, then 200",
       "HTTP/1.1 103 Early Hints\r\nContent-Encoding: gzip\r\n\r\n" + ok, false, "text: ok"},
      {"101 alone", "HTTP/1.1 101 " + up, true, not_asked},
      {"101 after a 100", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 " + up, true, not_asked},
      {"101 as HTTP/1.0", "HTTP/1.0 101 " + up, true, not_asked},
      // libcurl ends the head at a line that starts with a CR and takes
      // the rest for the body; here that line is a malformed header.
      {"head ended by a stray CR", "HTTP/1.1 200 OK\r\n\rX\r\n", true,
       "error: cannot reach the download server ({url}: Weird server reply: body data before the "
       "end of the head)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server = start_server();
    ASSERT_EQ(server.error, "");
    Reply reply;
    reply.raw = c.raw;
    if (c.flood) reply.flood = std::string(65536, 'z');
    server.route("/up", reply);
    std::string expected = c.expected;
    if (auto at = expected.find("{url}"); at != std::string::npos)
      expected.replace(at, 5, server.url("/up"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(fetch_text(server.url("/up"), loopback())), expected);
    // Promptly, and not by waiting out the read time-out of 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The client stopped taking bytes long before the server's limit of
    // 64 MiB, so it holds at most that little. (The server may still be
    // writing: the count can only come out low, and a client that took all
    // it was sent lets fetch_text return only once the whole limit is out.)
    if (c.flood) {
      EXPECT_LT(server.flooded(), reply.flood_limit / 4);
    }
  }
}

// A listening socket that is never accepted from and whose queue is full, so
// that a further connection attempt stays pending. Empty when the system does
// not behave that way.
struct FullBacklog {
  int listener = -1;
  std::vector<int> clients;
  std::uint16_t port = 0;
  ~FullBacklog() {
    for (int fd : clients) ::close(fd);
    if (listener >= 0) ::close(listener);
  }
};

bool fill_backlog(FullBacklog& full) {
  full.listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(full.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(full.listener, 0) != 0 ||
      ::getsockname(full.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return false;
  full.port = ntohs(address.sin_port);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    full.clients.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) return true;  // still connecting: the queue is full
  }
  return false;
}

TEST(HttpTimeout, ConnectDeadline) {
  FullBacklog full;
  if (!fill_backlog(full)) GTEST_SKIP() << "this system completes connections to a full queue";
  AgentSettings settings = loopback();
  settings.connect_timeout = std::chrono::milliseconds(500);
  const std::string url = "http://127.0.0.1:" + std::to_string(full.port) + "/";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(fetch_text(url, settings)),
            "error: cannot reach the download server (" + url +
                ": Timeout was reached: no connection within 500 ms)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(HttpTimeout, ConnectDeadlineCoversTheNameLookup) {
  AgentSettings settings = loopback();
  settings.connect_timeout = std::chrono::milliseconds(500);
  const std::string url = "http://" + std::string(SLOW_NAME) + ":9/";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(fetch_text(url, settings)),
            "error: cannot reach the download server (" + url +
                ": Timeout was reached: no connection within 500 ms)");
  // Well before the lookup would end: the transfer is not held up by it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, SLOW_LOOKUP / 2);
}

TEST(HttpTransport, FailuresWithoutAnAnswer) {
  TestServer server = start_server();
  ASSERT_EQ(server.error, "");
  Reply garbage;
  garbage.raw = "this is not HTTP\r\n\r\n";
  server.route("/garbage", garbage);
  // A port that nobody listens on any more.
  std::uint16_t closed_port = 0;
  {
    TestServer gone = start_server();
    closed_port = gone.port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";

  struct Case {
    std::string url;
    std::string starts;  // the description after "cannot reach the download server ("
  };
  const std::vector<Case> cases = {
      {"not a url", "URL using bad/illegal format or missing URL: "},
      {"http://", "URL using bad/illegal format or missing URL: "},
      {"ftp://127.0.0.1/x", "ftp://127.0.0.1/x: Unsupported protocol: "},
      {closed, closed + ": Couldn't connect to server: "},
      {server.url("/garbage"), server.url("/garbage") + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = fetch_text(c.url, loopback());
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_THAT(result.error(), StartsWith(std::string(UNREACHABLE) + c.starts));
    EXPECT_THAT(result.error(), Not(HasSubstr("status code")));
  }
}

TEST(HttpTls, TrustsOnlyItsRoots) {
  TlsIdentity tls12_gcm = test_server_identity();
  tls12_gcm.max_version = TLS1_2_VERSION;
  tls12_gcm.tls12_ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256";
  TlsIdentity tls12_cbc = tls12_gcm;
  tls12_cbc.tls12_ciphers = "ECDHE-ECDSA-AES128-SHA";

  struct Case {
    const char* name;
    TlsIdentity identity;
    bool test_roots;
    std::string error;  // part of the description; empty when the fetch succeeds
  };
  const std::vector<Case> cases = {
      {"test authority", test_server_identity(), true, ""},
      {"built-in roots do not know the test authority", test_server_identity(), false,
       "SSL peer certificate or SSH remote key was not OK"},
      {"self-signed certificate", untrusted_identity(), true,
       "SSL peer certificate or SSH remote key was not OK"},
      {"TLS 1.2 with an AEAD suite", tls12_gcm, true, ""},
      {"TLS 1.2 with a CBC suite only", tls12_cbc, true, "SSL connect error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server = start_server({.tls = c.identity});
    ASSERT_EQ(server.error, "");
    server.route("/doc", text_reply("secure"));
    const auto result = fetch_text(server.url("/doc"), loopback(c.test_roots ? test_ca_pem() : ""));
    if (c.error.empty()) {
      EXPECT_EQ(outcome(result), "text: secure");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_THAT(result.error(), StartsWith(std::string(UNREACHABLE) + server.url("/doc") + ": "));
      EXPECT_THAT(result.error(), HasSubstr(c.error));
    }
  }
}

TEST(HttpTls, LaterConnectionsResumeTheSession) {
  TestServer server = start_server({.tls = test_server_identity()});
  ASSERT_EQ(server.error, "");
  server.route("/doc", text_reply("secure"));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(outcome(fetch_text(server.url("/doc"), loopback(test_ca_pem()))), "text: secure");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].tls_resumed);
  EXPECT_TRUE(requests[1].tls_resumed);
}

TEST(HttpTls, AgentsOnManyThreadsShareTheSessionCache) {
  TestServer server = start_server({.tls = test_server_identity()});
  ASSERT_EQ(server.error, "");
  server.route("/doc", text_reply("secure"));
  ASSERT_EQ(outcome(fetch_text(server.url("/doc"), loopback(test_ca_pem()))), "text: secure");
  constexpr int THREADS = 8;
  std::array<int, THREADS> good{};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < THREADS; ++i)
      workers.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round)
          if (fetch_text(server.url("/doc"), loopback(test_ca_pem())) == "secure") ++good[i];
      });
  }
  for (int i = 0; i < THREADS; ++i) EXPECT_EQ(good[i], 3) << "thread " << i;
  int resumed = 0;
  for (const LoggedRequest& request : server.requests()) resumed += request.tls_resumed;
  EXPECT_GT(resumed, 0);
}

}  // namespace
