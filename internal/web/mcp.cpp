// The Model Context Protocol for assistants, over its streamable HTTP transport: POST /mcp takes
// one JSON-RPC message and answers a request with one JSON reply (never a stream, since no
// tool needs to send anything before its answer), a notification or a reply with 202. It is
// stateless: every request carries its access token, which the guard checks as for any
// route, so no session of the protocol's own is kept; a read token sees and calls the reading
// tools alone. Each call is counted in the metrics by method and tool, like a route.
#include "internal/web/mcp.h"

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "internal/config/config.h"
#include "internal/platform/format.h"
#include "internal/platform/http_metrics.h"
#include "internal/platform/json.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/web/internal.h"
#include "internal/web/server.h"

namespace tarn::web {

namespace {

namespace json = boost::json;
using platform::JsonWriter;
using platform::Request;
using platform::Response;

// The protocol's versions this server speaks, newest first.
constexpr std::string_view kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};
// The version a client that sends no MCP-Protocol-Version header is taken to speak.
constexpr std::string_view kAssumedVersion = "2025-03-26";

// JSON-RPC's error codes, and the protocol's for a resource it does not have.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kResourceNotFound = -32002;

// How many pages one resources/list answer lists before its next cursor.
constexpr size_t kResourcesPage = 200;

constexpr std::string_view kPageScheme = "tarn://page/";

bool spoken(std::string_view version) {
  for (std::string_view v : kVersions) {
    if (v == version) return true;
  }
  return false;
}

// What a request is answered: a result (a JSON object's text) or an error; status says it as
// an HTTP status would, for the metrics.
struct Outcome {
  std::string result;
  int code = 0;
  std::string message;
  int status = 200;
};

Outcome rpcError(int code, std::string message, int status) {
  return Outcome{{}, code, std::move(message), status};
}

template <class F>
Outcome result(F&& write) {
  Outcome o;
  o.result = mcp::Object(std::forward<F>(write));
  return o;
}

const json::object* paramsOf(const json::object& msg) {
  const json::value* p = msg.if_contains("params");
  return p != nullptr && p->is_object() ? &p->get_object() : nullptr;
}

std::string_view stringParam(const json::object* params, std::string_view key) {
  if (params == nullptr) return {};
  const json::value* v = params->if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

Outcome initialize(const json::object* params, const std::string& version) {
  // A client asking for a version this server speaks gets it; any other is offered the newest.
  std::string_view asked = stringParam(params, "protocolVersion");
  std::string_view agreed = spoken(asked) ? asked : kVersions[0];
  return result([&](JsonWriter& j) {
    j.Field("protocolVersion", agreed);
    j.Key("capabilities").BeginObject();
    j.Key("tools").BeginObject().Field("listChanged", false).EndObject();
    j.Key("resources").BeginObject().Field("listChanged", false).EndObject();
    j.EndObject();
    j.Key("serverInfo").BeginObject().Field("name", "tarn").Field("title", "Tarn");
    j.Field("version", version).EndObject();
    j.Field("instructions",
            "Tarn is a private Markdown notebook. Pages have titles, nest under other pages, "
            "carry #tags and link to each other as [[Title]]; the journal has a page per day. "
            "Search or list to find pages, then read them by id.");
  });
}

Outcome callTool(const json::object* params, const Principal& p, std::string& label) {
  std::string_view name = stringParam(params, "name");
  if (name.empty()) return rpcError(kInvalidParams, "tools/call needs the tool's name", 400);
  if (!mcp::IsTool(name)) {
    label += " ?";
    return rpcError(kInvalidParams, platform::Format("Unknown tool: %s", name), 404);
  }
  label += " " + std::string(name);
  static const json::object kNone;
  const json::object* args = &kNone;
  if (const json::value* a = params->if_contains("arguments"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) return rpcError(kInvalidParams, "arguments must be an object", 400);
    args = &a->get_object();
  }
  mcp::Answer a;
  if (mcp::Changes(name) && p.Scope == "read") {
    a = mcp::Answer{
        {}, platform::Format("this token may only read, and %s changes the notebook", name), 403};
  } else {
    a = mcp::Call(name, *args, p);
  }
  // A tool that could not do its work says so in its result, for the assistant to read.
  Outcome o = result([&](JsonWriter& j) {
    j.Key("content").BeginArray().BeginObject().Field("type", "text");
    j.Field("text", a.error.empty() ? a.json : a.error).EndObject().EndArray();
    if (a.error.empty()) j.Key("structuredContent").Raw(a.json);
    j.Field("isError", !a.error.empty());
  });
  o.status = a.status;
  return o;
}

std::string_view pageOfURI(std::string_view uri) {
  if (!uri.starts_with(kPageScheme)) return {};
  return uri.substr(kPageScheme.size());
}

Outcome listResources(const json::object* params, const Principal& p) {
  // The cursor is the ID of the last page of the previous answer; pages come in ID order.
  std::string_view after = stringParam(params, "cursor");
  std::vector<store::Ref> refs = p.st->Pages();
  std::sort(refs.begin(), refs.end(),
            [](const store::Ref& a, const store::Ref& b) { return a.ID < b.ID; });
  auto it = std::upper_bound(refs.begin(), refs.end(), after,
                             [](std::string_view id, const store::Ref& r) { return id < r.ID; });
  return result([&](JsonWriter& j) {
    j.Key("resources").BeginArray();
    size_t n = 0;
    for (; it != refs.end() && n < kResourcesPage; ++it, ++n) {
      j.BeginObject().Field("uri", std::string(kPageScheme) + it->ID).Field("name", it->Name);
      j.Field("title", it->Name).Field("mimeType", "text/markdown").EndObject();
    }
    j.EndArray();
    if (it != refs.end()) j.Field("nextCursor", std::prev(it)->ID);
  });
}

Outcome readResource(const json::object* params, const Principal& p) {
  std::string_view uri = stringParam(params, "uri");
  std::string_view id = pageOfURI(uri);
  auto n = id.empty() ? platform::Result<store::Note>(platform::Fail(store::ErrNotFound))
                      : p.st->Get(id);
  if (!n || n->Trashed) {
    return rpcError(kResourceNotFound, platform::Format("Resource not found: %s", uri), 404);
  }
  return result([&](JsonWriter& j) {
    j.Key("contents").BeginArray().BeginObject().Field("uri", uri);
    j.Field("mimeType", "text/markdown").Field("text", n->Body).EndObject().EndArray();
  });
}

Outcome resourceTemplates() {
  return result([](JsonWriter& j) {
    j.Key("resourceTemplates").BeginArray().BeginObject();
    j.Field("uriTemplate", std::string(kPageScheme) + "{id}").Field("name", "page");
    j.Field("title", "A page of the notebook").Field("mimeType", "text/markdown");
    j.EndObject().EndArray();
  });
}

// Writes a JSON-RPC reply to the request whose id is id (its JSON text).
std::string reply(std::string_view id, const Outcome& o) {
  std::string out;
  JsonWriter j(out);
  j.BeginObject().Field("jsonrpc", "2.0").Key("id").Raw(id);
  if (o.code != 0) {
    j.Key("error").BeginObject().Field("code", o.code).Field("message", o.message).EndObject();
  } else {
    j.Key("result").Raw(o.result);
  }
  j.EndObject();
  out += '\n';
  return out;
}

}  // namespace

void Server::registerMCP(platform::Router& r) {
  r.Handle("POST /mcp",
           api([this](Response& w, Request& req, const Principal& p) { mcpPost(w, req, p); },
               Access::kTokenOnly));
  // The protocol's stream for messages the server sends unasked: Tarn sends none, which the
  // transport answers 405; nor does it keep sessions to end.
  auto none = [](Response& w, Request&) {
    w.header().Set("Allow", "POST");
    fail(w, 405, "this server sends no messages unasked; POST a message to /mcp");
  };
  r.Handle("GET /mcp", none);
  r.Handle("DELETE /mcp", none);
}

void Server::mcpPost(Response& w, Request& r, const Principal& p) {
  auto began = std::chrono::steady_clock::now();
  config::Config cfg = cfg_->Get();
  // A page in a browser may post here too (a token pasted into it, or a rebound host name), so
  // a request from another site's page is refused, as the transport asks.
  if (std::string_view origin = r.Header("Origin"); !origin.empty() && origin != cfg.PublicURL) {
    return fail(w, 403, "requests from other sites' pages are refused");
  }
  std::string_view version = r.Header("MCP-Protocol-Version");
  if (!version.empty() && !spoken(version)) {
    return fail(w, 400, platform::Format("unsupported MCP-Protocol-Version %s", version));
  }
  if (!mcpCalls_.Failed(p.Sub)) {
    w.header().Set("Retry-After", "1");
    return fail(w, 429, "too many calls; wait a moment");
  }
  std::string label = "MCP ?";
  uint64_t in = 0;
  auto answer = [&](int status, std::string_view body) {
    writeJSONLine(w, 200, body);
    if (metrics_) {
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      metrics_->Observe(label, status, took, in, body.size());
    }
  };
  auto body = r.ReadBody();
  if (!body) return fail(w, 413, "request too large");
  in = body->size();
  auto parsed = platform::ParseJson(*body);
  if (!parsed) {
    return answer(400,
                  reply("null", rpcError(kParseError, "Parse error: the body is no JSON", 400)));
  }
  if (!parsed->is_object()) {
    // Batches went out of the protocol with its 2025-06-18 version.
    return answer(
        400, reply("null", rpcError(kInvalidRequest, "Invalid request: send one message", 400)));
  }
  const json::object& msg = parsed->get_object();
  const json::value* id = msg.if_contains("id");
  const json::value* method = msg.if_contains("method");
  if (method == nullptr || !method->is_string()) {
    // A reply to a request of ours (there are none) or a malformed message.
    if (id == nullptr) {
      w.SetStatus(202);
      return;
    }
    return answer(400,
                  reply(json::serialize(*id), rpcError(kInvalidRequest, "Invalid request", 400)));
  }
  std::string_view name = method->get_string();
  if (id == nullptr) {
    // A notification (initialized, cancelled) needs no answer.
    w.SetStatus(202);
    return;
  }
  if (!id->is_string() && !id->is_int64() && !id->is_uint64()) {
    return answer(400, reply("null", rpcError(kInvalidRequest, "Invalid request: bad id", 400)));
  }
  label = "MCP " + std::string(name);
  const json::object* params = paramsOf(msg);
  Outcome o;
  if (name == "initialize") {
    o = initialize(params, version_);
  } else if (name == "ping") {
    o = result([](JsonWriter&) {});
  } else if (name == "tools/list") {
    o = result([&](JsonWriter& j) {
      j.Key("tools");
      mcp::WriteTools(j, p.Scope != "read");
    });
  } else if (name == "tools/call") {
    o = callTool(params, p, label);
  } else if (name == "resources/list") {
    o = listResources(params, p);
  } else if (name == "resources/read") {
    o = readResource(params, p);
  } else if (name == "resources/templates/list") {
    o = resourceTemplates();
  } else {
    label = "MCP ?";
    o = rpcError(kMethodNotFound, platform::Format("Method not found: %s", name), 404);
  }
  answer(o.status, reply(json::serialize(*id), o));
}

}  // namespace tarn::web
