// The assistants' tools of the Model Context Protocol route (mcp.cpp speaks the protocol,
// mcp_tools.cpp holds the tools): what each tool is, and calling one for a person.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "internal/platform/json.h"

namespace tarn::web {

struct Principal;

namespace mcp {

// How a tool call went: its result as the text of a JSON object, or, when it could not be
// done, what went wrong in words (the assistant is shown them); status says it as an HTTP
// status would, for the metrics.
struct Answer {
  std::string json;
  std::string error;
  int status = 200;
};

// Returns the text of the JSON object whose members write writes with the JsonWriter it gets.
template <class F>
std::string Object(F&& write) {
  std::string out;
  platform::JsonWriter j(out);
  j.BeginObject();
  write(j);
  j.EndObject();
  return out;
}

// Writes the tools a token may call (the changing ones only when writes) as a JSON array of
// tool descriptions, each with its name, title, description, input schema and annotations.
void WriteTools(platform::JsonWriter& j, bool writes);
// Whether name is one of the tools, and whether it changes the notebook.
bool IsTool(std::string_view name);
bool Changes(std::string_view name);
// Calls a tool with its arguments for the person whose notebook p holds.
Answer Call(std::string_view name, const boost::json::object& args, const Principal& p);

}  // namespace mcp
}  // namespace tarn::web
