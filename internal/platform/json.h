// JSON: one writer that owns key order and escaping, and reading into records on Boost.JSON.
//
// The writer escapes < > & as \u003c \u003e \u0026 and U+2028/U+2029, writes invalid UTF-8
// as U+FFFD, and keeps members in the order they are written (records write their fields in
// field order; maps are written in sorted key order by the caller).
//
// Reading follows the rules of every JSON request and the settings file: keys match fields
// without regard to letter case and of several keys that match a field the last one counts,
// unknown keys are ignored, null leaves a field unset, a value of the wrong type is an error
// naming the field, a number outside int64 is an error for an int field (never wrapped),
// anything but white space after the value is an error, and empty input gives the error text
// "EOF".
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tarn::platform {

// Appends s as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view s);

// Writes JSON text into a string. Not safe across threads; one writer per text.
class JsonWriter {
 public:
  // indent 0 writes compact JSON; otherwise that many spaces per level, members on their lines.
  explicit JsonWriter(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t n);
  JsonWriter& Uint(uint64_t n);
  JsonWriter& Bool(bool b);
  JsonWriter& Null();
  // A value already written as JSON text (by another JsonWriter, or serialised by Boost.JSON),
  // put in as it is.
  JsonWriter& Raw(std::string_view json);
  // A list of strings, always an array (empty rather than null).
  JsonWriter& Strings(const std::vector<std::string>& list);

  // Key then value, for the common member kinds.
  JsonWriter& Field(std::string_view key, std::string_view s) { return Key(key).String(s); }
  JsonWriter& Field(std::string_view key, const std::string& s) { return Key(key).String(s); }
  JsonWriter& Field(std::string_view key, const char* s) { return Key(key).String(s); }
  JsonWriter& Field(std::string_view key, bool b) { return Key(key).Bool(b); }
  JsonWriter& Field(std::string_view key, int n) { return Key(key).Int(n); }
  JsonWriter& Field(std::string_view key, int64_t n) { return Key(key).Int(n); }
  JsonWriter& Field(std::string_view key, const std::vector<std::string>& l) {
    return Key(key).Strings(l);
  }

 private:
  void beforeValue();
  void newline();
  // Starts a container with its opening bracket.
  void open(char bracket);
  // Ends the innermost container with its closing bracket.
  void close(char bracket);
  std::string& out_;
  int indent_;
  // One entry per open container: whether it has members yet.
  std::vector<bool> open_;
  bool afterKey_ = false;
};

// Parses text as one JSON value, with white space around it and nothing else.
[[nodiscard]] Result<boost::json::value> ParseJson(std::string_view text);

// Reads the members of one JSON object into fields. The first error is kept and later reads
// do nothing; a null or a missing member leaves the field as it was.
//
//   JsonFields f(value, "Config");
//   f.Str("listen", cfg.Listen).Strs("allowed", cfg.Allowed);
//   if (Error e = f.error()) ...
class JsonFields {
 public:
  // typeName names the record in the error for a value that is not an object.
  JsonFields(const boost::json::value& v, std::string_view typeName);

  JsonFields& Str(std::string_view key, std::string& out);
  JsonFields& Str(std::string_view key, std::optional<std::string>& out);
  JsonFields& Bool(std::string_view key, bool& out);
  JsonFields& Bool(std::string_view key, std::optional<bool>& out);
  JsonFields& Int(std::string_view key, int64_t& out);
  JsonFields& Strs(std::string_view key, std::vector<std::string>& out);
  JsonFields& Strs(std::string_view key, std::optional<std::vector<std::string>>& out);
  // Hands the member's value to read (for nested records); its error becomes this one's.
  JsonFields& Value(std::string_view key,
                    const std::function<Error(const boost::json::value&)>& read);

  [[nodiscard]] Error error() const { return err_; }

 private:
  // The last member whose key matches without regard to case, or null when absent or null.
  const boost::json::value* find(std::string_view key) const;
  void wrongType(std::string_view key, const boost::json::value& v, std::string_view type);
  const boost::json::object* obj_ = nullptr;
  Error err_;
};

// The JSON kind of a value as people read it: "string", "number", "object", ...
std::string_view JsonKind(const boost::json::value& v);

}  // namespace tarn::platform
