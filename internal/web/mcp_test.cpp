// The Model Context Protocol route: who may call it, the protocol's framing and errors, each
// tool and resource on a small notebook, a read token kept to the reading tools, and the rate.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/web/api_testing.h"
#include "internal/web/web_testing.h"

namespace tarn::web {
namespace {

namespace json = boost::json;
using testing::call;
using testing::parse;
using testing::Reply;
using testing::signedIn;

// Sets up a read-write and a read token for each test and layers the helpers that use them: post
// sends raw text, rpc wraps a method in a JSON-RPC message and checks the envelope, and tool
// unwraps a tools/call result. That result then goes to content when the call should succeed or to
// failure when it should be refused. Tests about framing or HTTP status use post directly, since
// rpc insists on a 200 and a matching id.
class MCP : public testing::API {
 protected:
  void SetUp() override {
    writer = token("read-write");
    reader = token("read");
  }
  // Makes a token over the API and returns its secret text, which is what the Authorization header
  // needs. The scope is spliced into the JSON unescaped, so it must hold no quotes or backslashes.
  std::string token(const char* scope) {
    Reply r = send("POST", "/api/tokens",
                   std::string(R"({"name":"assistant","scope":")") + scope + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(parse(r).at("token").as_string());
  }
  // Posts one message with a token; extra headers on top.
  Reply post(const std::string& tok, const std::string& body, platform::Headers h = {}) {
    h.Set("Authorization", "Bearer " + tok);
    h.Set("Content-Type", "application/json");
    h.Set("Accept", "application/json, text/event-stream");
    // The parameter h hides the inherited h, so this->h is needed to reach the one call wants.
    return call(this->h, "POST", "/mcp", h, body);
  }
  // Sends a request and returns its reply message.
  json::object rpc(const std::string& tok, const std::string& method, json::object params = {}) {
    // Raising next first gives each request of a test its own id, starting at 1, so a reply can be
    // matched to the request it answers.
    json::object msg{{"jsonrpc", "2.0"}, {"id", ++next}, {"method", method}, {"params", params}};
    Reply r = post(tok, json::serialize(msg));
    // A protocol error also comes with status 200, so this passes for both outcomes; callers look
    // for "result" or "error" themselves.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    json::object o = parse(r);
    EXPECT_EQ(o.at("id").as_int64(), next);
    return o;
  }
  // Calls a tool and returns its result (content, structuredContent, isError).
  json::object tool(const std::string& tok, const std::string& name, json::object args = {}) {
    json::object o = rpc(tok, "tools/call", {{"name", name}, {"arguments", args}});
    EXPECT_TRUE(o.contains("result")) << json::serialize(o);
    // A protocol error has no "result". The empty object keeps this helper from throwing, but
    // content and failure will throw on its absent isError.
    return o.contains("result") ? o.at("result").as_object() : json::object{};
  }
  // Takes the result of a call that should have succeeded and returns its structured half, the
  // JSON object the tool itself wrote.
  static json::object content(const json::object& result) {
    EXPECT_FALSE(result.at("isError").as_bool()) << json::serialize(result);
    return result.at("structuredContent").as_object();
  }
  // Takes the result of a call the tool refused and returns the words shown to the assistant. Such
  // a refusal is a normal result with isError set, not a JSON-RPC error, which is why tool accepts
  // it.
  static std::string failure(const json::object& result) {
    EXPECT_TRUE(result.at("isError").as_bool()) << json::serialize(result);
    return std::string(result.at("content").as_array()[0].at("text").as_string());
  }

  std::string writer, reader;
  // The id of the last request rpc sent; 0 before the first.
  int64_t next = 0;
};

// Goes through no credentials, a session cookie, an unknown token and a revoked one. The same ping
// is sent each time, so only the credentials can explain a different status.
TEST_F(MCP, OnlyAnAccessTokenGetsIn) {
  std::string init = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  Reply none = call(h, "POST", "/mcp", {}, init);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.headers.Get("WWW-Authenticate"), "Bearer");
  // A browser's session is no way in, even with the header the client's changes carry.
  EXPECT_EQ(call(h, "POST", "/mcp", signedIn(cookie), init).status, 401);
  EXPECT_EQ(post("tarn_not_a_token", init).status, 401);
  // A revoked token is refused from the next call on.
  ASSERT_EQ(post(writer, init).status, 200);
  // The listing gives token ids, which is what deletion takes. The loop removes each token listed,
  // the reader's too, so it need not work out which one is the writer's.
  json::object tokens = parse(get("/api/tokens"));
  for (const auto& t : tokens.at("tokens").as_array()) {
    ASSERT_EQ(send("DELETE", "/api/tokens/" + std::string(t.at("id").as_string())).status, 200);
  }
  Reply revoked = post(writer, init);
  EXPECT_EQ(revoked.status, 401);
  // A request with no token gets the bare "Bearer" challenge, while one with a refused token is
  // also told invalid_token, so a client can tell the two apart.
  EXPECT_NE(revoked.headers.Get("WWW-Authenticate").find("invalid_token"), std::string::npos);
}

// A version the server knows is agreed to as asked; an unknown one, here 1999-01-01, is answered
// with 2025-11-25 instead of an error, leaving the client to decide whether to go on.
TEST_F(MCP, InitializeAgreesOnAVersion) {
  struct Case {
    std::string asked, agreed;
  } cases[] = {
      {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"}, {"1999-01-01", "2025-11-25"}};
  for (const Case& c : cases) {
    json::object o = rpc(reader, "initialize",
                         {{"protocolVersion", c.asked},
                          {"capabilities", json::object{}},
                          {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    const json::object& res = o.at("result").as_object();
    EXPECT_EQ(res.at("protocolVersion").as_string(), c.agreed) << c.asked;
    EXPECT_EQ(res.at("serverInfo").at("name").as_string(), "tarn");
    EXPECT_TRUE(res.at("capabilities").as_object().contains("tools"));
    EXPECT_TRUE(res.at("capabilities").as_object().contains("resources"));
  }
  // A notification is taken with 202 and no body.
  Reply n = post(reader, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(n.status, 202);
  EXPECT_TRUE(n.body.empty());
}

TEST_F(MCP, MalformedMessagesGetTheProtocolsErrors) {
  // The codes follow how far a message gets: -32700 when it is not JSON, -32600 when it is a batch
  // or its id is an object, -32601 for an unknown method, -32602 for an unknown or absent tool
  // name or for arguments that are no object, and -32002 for a resource that cannot be found.
  struct Case {
    std::string body;
    int code;
  } cases[] = {
      {"{not json", -32700},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":"sampling/createMessage"})", -32601},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rm"}})", -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search","arguments":[1]}})",
       -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"file:///etc/passwd"}})",
       -32002},
  };
  for (const Case& c : cases) {
    Reply r = post(writer, c.body);
    // Even unparsable text is answered with HTTP 200, as the failure is told in the JSON-RPC body.
    // The header checks further down are the other kind, told by the HTTP status alone.
    EXPECT_EQ(r.status, 200) << c.body;
    json::object o = parse(r);
    ASSERT_TRUE(o.contains("error")) << c.body << " -> " << r.body;
    EXPECT_EQ(o.at("error").at("code").as_int64(), c.code) << c.body;
  }
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The ping is valid from here on, so the status depends on the one header added. An unsupported
  // protocol version gives 400.
  platform::Headers old;
  old.Set("MCP-Protocol-Version", "2024-01-01");
  EXPECT_EQ(post(writer, ping, old).status, 400);
  // A foreign Origin gives 403 while the server's own public URL passes. The other tests send no
  // Origin at all, and that is accepted too.
  platform::Headers elsewhere;
  elsewhere.Set("Origin", "https://evil.example");
  EXPECT_EQ(post(writer, ping, elsewhere).status, 403);
  platform::Headers own;
  own.Set("Origin", cfg.PublicURL);
  EXPECT_EQ(post(writer, ping, own).status, 200);
  // The protocol's stream of unasked messages is not offered.
  EXPECT_EQ(call(h, "GET", "/mcp", testing::bearer(writer)).status, 405);
}

TEST_F(MCP, AReadTokenSeesAndCallsTheReadingToolsAlone) {
  // Lists the tool names in the order the server gives them. The comparisons below are of whole
  // vectors, so reordering kTools or adding a tool to it means changing this test.
  auto names = [&](const std::string& tok) {
    std::vector<std::string> out;
    json::object listed = rpc(tok, "tools/list");
    for (const auto& t : listed.at("result").at("tools").as_array()) {
      out.emplace_back(t.at("name").as_string());
      EXPECT_TRUE(t.as_object().contains("inputSchema"));
    }
    return out;
  };
  std::vector<std::string> reading = {"search", "read_page", "list_pages", "list_tags", "read_day"};
  EXPECT_EQ(names(reader), reading);
  std::vector<std::string> all = reading;
  all.insert(all.end(), {"create_page", "append", "rename_page"});
  EXPECT_EQ(names(writer), all);

  std::string id = idOf(create("Plans", "start"));
  // One set of arguments covers what all three tools need, so a refusal can't be put down to a
  // missing argument. The words looked for make sure it was the token's scope that stopped the
  // call.
  for (const char* name : {"create_page", "append", "rename_page"}) {
    std::string why = failure(
        tool(reader, name, {{"id", id}, {"title", "X"}, {"text", "x"}, {"new_title", "Y"}}));
    EXPECT_NE(why.find("may only read"), std::string::npos) << name;
  }
  // The refusal must come before anything is written: body and title are still those the page was
  // made with.
  EXPECT_EQ(parse(get("/api/notes/" + id)).at("body").as_string(), "start");
  EXPECT_EQ(parse(get("/api/notes/" + id)).at("title").as_string(), "Plans");
}

TEST_F(MCP, ReadingToolsAnswerFromTheNotebook) {
  // Garden links to Shed before Shed exists and to Nowhere, which is never made. Links are
  // resolved when the page is read, so the first is found later and the second is reported
  // missing.
  std::string garden = idOf(create(
      "Garden", "---\nstatus: growing\nbeds: 3\n---\nPlant #herbs by [[Shed]] and [[Nowhere]]"));
  std::string shed = idOf(create("Shed", "tools"));
  // Puts Shed under Garden, which the list_pages checks below depend on.
  ASSERT_EQ(send("PUT", "/api/notes/" + shed, R"({"parent":")" + garden + R"("})").status, 200);
  ASSERT_EQ(send("POST", "/api/days/2026-05-01/append", R"({"text":"Sowed basil"})").status, 200);

  json::object hits = content(tool(reader, "search", {{"query", "basil"}}));
  ASSERT_EQ(hits.at("hits").as_array().size(), 1u);
  EXPECT_EQ(hits.at("hits").as_array()[0].at("uri").as_string(), "tarn://page/daily-2026-05-01");

  // The title is given in lower case on purpose: looking a page up by title ignores case.
  json::object page = content(tool(reader, "read_page", {{"title", "garden"}}));
  EXPECT_EQ(page.at("id").as_string(), garden);
  EXPECT_EQ(page.at("tags").as_array(), json::array{"herbs"});
  // Comparing the serialized text also checks that the properties keep their order and that 3
  // stays a number.
  EXPECT_EQ(json::serialize(page.at("properties")), R"({"status":"growing","beds":3})");
  json::array links = page.at("links").as_array();
  // Links come in the order they stand in the body, so index 0 is Shed and index 1 is Nowhere.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].at("id").as_string(), shed);
  EXPECT_TRUE(links[1].at("missing").as_bool());
  EXPECT_EQ(content(tool(reader, "read_page", {{"id", shed}})).at("backlinks").as_array().size(),
            1u);

  json::object top = content(tool(reader, "list_pages"));
  ASSERT_EQ(top.at("pages").as_array().size(), 1u);  // the day stands apart
  // Shed is counted here as Garden's one subpage and so is absent from the top level; the next
  // call finds it by asking for Garden's id.
  EXPECT_EQ(top.at("pages").as_array()[0].at("subpages").as_int64(), 1);
  json::object under = content(tool(reader, "list_pages", {{"parent", garden}}));
  EXPECT_EQ(under.at("pages").as_array()[0].at("id").as_string(), shed);

  EXPECT_EQ(content(tool(reader, "list_tags")).at("tags").as_array()[0].at("tag").as_string(),
            "herbs");
  EXPECT_EQ(content(tool(reader, "read_day", {{"date", "2026-05-01"}})).at("body").as_string(),
            "Sowed basil");

  // Each case is a call the tool itself turns down; says is a fragment to look for in the message,
  // not the whole of it.
  struct Refusal {
    std::string name;
    json::object args;
    std::string says;
  } refusals[] = {
      {"read_day", {{"date", "2026-05-02"}}, "no journal page for 2026-05-02"},
      {"read_day", {{"date", "May 1"}}, "the date must look like"},
      {"read_page", {{"title", "Attic"}}, "no page titled \"Attic\""},
      {"read_page", {}, "id or its title"},
      {"search", {}, "query is required"},
      {"search", {{"query", 5}}, "query must be a string"},
      {"list_pages", {{"parent", testing::kMissing}}, "page not found"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_NE(failure(tool(reader, r.name, r.args)).find(r.says), std::string::npos) << r.name;
  }
}

TEST_F(MCP, ChangingToolsSayWhatTheyDid) {
  json::object made =
      content(tool(writer, "create_page", {{"title", "Inbox"}, {"body", "- first"}}));
  EXPECT_EQ(made.at("done").as_string(), "made the page \"Inbox\"");
  std::string inbox = std::string(made.at("id").as_string());
  // Links to Inbox by title, so that the rename below has a link to rewrite.
  std::string linker = idOf(create("Index", "see [[Inbox]]"));

  json::object added = content(tool(writer, "append", {{"title", "Inbox"}, {"text", "- second"}}));
  // "- second" is 8 characters; the blank line put before it, seen in the next check, is not
  // counted.
  EXPECT_EQ(added.at("done").as_string(), "added 8 characters at the end of \"Inbox\"");
  EXPECT_EQ(parse(get("/api/notes/" + inbox)).at("body").as_string(), "- first\n\n- second");
  // No page exists for this day yet, so the append has to make it first.
  json::object day = content(tool(writer, "append", {{"date", "2026-06-01"}, {"text", "hello"}}));
  EXPECT_EQ(day.at("id").as_string(), "daily-2026-06-01");

  json::object renamed =
      content(tool(writer, "rename_page", {{"id", inbox}, {"new_title", "Tray"}}));
  EXPECT_EQ(renamed.at("done").as_string(), "renamed \"Inbox\" to \"Tray\"");
  EXPECT_EQ(parse(get("/api/notes/" + linker)).at("body").as_string(), "see [[Tray]]");

  // The title Index belongs to the linking page, so the store's own refusal must reach the
  // assistant in words.
  EXPECT_NE(failure(tool(writer, "rename_page", {{"id", inbox}, {"new_title", "Index"}}))
                .find("another page already has that title"),
            std::string::npos);
  EXPECT_NE(failure(tool(writer, "append", {{"id", inbox}, {"date", "2026-06-01"}, {"text", "x"}}))
                .find("not both"),
            std::string::npos);
  EXPECT_NE(failure(tool(writer, "create_page", {{"body", "x"}})).find("title is required"),
            std::string::npos);
}

TEST_F(MCP, PagesAreResources) {
  std::string a = idOf(create("Alpha", "# A\ntext"));
  idOf(create("Beta", ""));
  json::object list = rpc(reader, "resources/list").at("result").as_object();
  // Two pages fit in one listing, so no cursor for a further part may be offered.
  ASSERT_EQ(list.at("resources").as_array().size(), 2u);
  EXPECT_FALSE(list.contains("nextCursor"));
  json::object read =
      rpc(reader, "resources/read", {{"uri", "tarn://page/" + a}}).at("result").as_object();
  EXPECT_EQ(read.at("contents").as_array()[0].at("text").as_string(), "# A\ntext");
  EXPECT_EQ(read.at("contents").as_array()[0].at("mimeType").as_string(), "text/markdown");
  // A missing page is a JSON-RPC error here, unlike read_page, which reports the same thing as a
  // result with isError set.
  EXPECT_TRUE(rpc(reader, "resources/read", {{"uri", "tarn://page/" + testing::kMissing}})
                  .contains("error"));
  EXPECT_EQ(rpc(reader, "resources/templates/list")
                .at("result")
                .at("resourceTemplates")
                .as_array()[0]
                .at("uriTemplate")
                .as_string(),
            "tarn://page/{id}");
}

// Sends pings until one is refused, with 400 as the bound so that the loop ends even if none is.
TEST_F(MCP, CallsPastTheRateAreHeldBack) {
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  int held = 0;
  for (int i = 0; i < 400 && held == 0; i++) {
    Reply r = post(reader, ping);
    if (r.status == 429) {
      held = i;
      EXPECT_EQ(r.headers.Get("Retry-After"), "1");
    }
  }
  // held is the index of the first refused call, which equals the number let through before it: if
  // the 121st is refused, held is 120. It stays 0 when nothing was refused, so a limit that never
  // bites fails here as well.
  EXPECT_GE(held, 120);
}

}  // namespace
}  // namespace tarn::web
