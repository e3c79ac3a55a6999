/*
 * Turns values into JSON text and JSON text back into fields. On the way out, JsonWriter appends
 * straight to the caller's string; open_ and afterKey_ tell beforeValue whether a comma, a line
 * break or nothing is due, so every write passes through it first. On the way in, ParseJson makes
 * a Boost.JSON value and JsonFields looks members up in it by name. Its reads are chained and
 * share err_, which find checks, so a chain needs just one check at its end.
 */
#include "internal/platform/json.h"

#include <boost/json/stream_parser.hpp>

#include "internal/platform/format.h"
#include "internal/platform/unicode.h"

namespace tarn::platform {

namespace json = boost::json;

void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Most text needs no escape: copy each run of such bytes at once, which makes the large
    // replies (a sidebar of thousands of pages) much cheaper than byte by byte.
    size_t run = i;
    // Bytes from 0x80 up end a run too, because they must be decoded to find invalid UTF-8 and
    // U+2028/U+2029.
    while (run < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    Rune d = DecodeRune(s, i);
    // Length 1 marks a byte that did not decode. A real U+FFFD in the text is three bytes long and
    // is copied by the last branch.
    if (d.r == kReplacementChar && d.len == 1) {
      out += "\xEF\xBF\xBD";
    } else if (d.r == 0x2028) {
      out += "\\u2028";
    } else if (d.r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  out += '"';
}

// The depth is read from open_, so callers must push or pop first. With indent 2 and two open
// containers, the next line starts with four spaces.
void JsonWriter::newline() {
  out_ += '\n';
  out_.append(open_.size() * static_cast<size_t>(indent_), ' ');
}

// Puts the separator before a value or key. A value right after its key gets none; otherwise the
// innermost container's flag says whether a comma is due. For [1,2] the flag is false at 1 and
// true at 2.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!open_.empty()) {
    if (open_.back()) out_ += ',';
    open_.back() = true;
    if (indent_ > 0) newline();
  }
}

JsonWriter& JsonWriter::BeginObject() {
  open('{');
  return *this;
}

// The separator belongs to the parent, so beforeValue must run before the new container is pushed.
void JsonWriter::open(char bracket) {
  beforeValue();
  out_ += bracket;
  open_.push_back(false);
}

// Needs an open container, since back() on an empty vector is undefined. Popping before newline
// puts the bracket at the parent's depth; a container without members closes on the same line, as
// {}.
void JsonWriter::close(char bracket) {
  bool any = open_.back();
  open_.pop_back();
  if (any && indent_ > 0) newline();
  out_ += bracket;
}

JsonWriter& JsonWriter::EndObject() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  open('[');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  close(']');
  return *this;
}

// A key takes the comma and line break for its whole member, then sets afterKey_ so that its value
// adds neither. One value must follow each key.
JsonWriter& JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// The text is neither checked nor escaped, so it must be exactly one complete JSON value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::Strings(const std::vector<std::string>& list) {
  BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}

Result<json::value> ParseJson(std::string_view text) {
  // Leading white space is skipped by hand so that blank input can be told from a value that
  // breaks off, which gives "unexpected EOF".
  size_t start = 0;
  while (start < text.size() &&
         (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r'))
    ++start;
  if (start == text.size()) return Fail(Error::New("EOF"));
  json::stream_parser p;
  boost::system::error_code ec;
  // The whole text, so that anything but white space after the value is an error: a body that
  // goes on after its value was not written by a client that meant the value.
  size_t used = p.write(text.data() + start, text.size() - start, ec);
  // A top-level number such as 12 could still go on, so the parser is not done until finish says
  // that the input has ended.
  if (!ec && !p.done()) p.finish(ec);
  if (ec == json::error::extra_data) {
    // used counts from start, not from the beginning of text: for " {} x", start is 1 and used is
    // 3, which gives the x at index 4.
    return Fail(Error::New(
        Format("invalid character %q after top-level value", text.substr(start + used, 1))));
  }
  if (ec) {
    if (ec == json::error::incomplete) return Fail(Error::New("unexpected EOF"));
    return Fail(Error::New(ec.message()));
  }
  try {
    return p.release();
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

std::string_view JsonKind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    // Boost.JSON holds a number in one of three forms; error texts call them all "number".
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// Keeps a pointer into v, so v must outlive this object. If v is no object, the error is set here
// and the reads that follow find nothing.
JsonFields::JsonFields(const json::value& v, std::string_view typeName) {
  obj_ = v.if_object();
  if (!obj_)
    err_ = Errorf("json: cannot unmarshal %s into value of type %s", JsonKind(v), typeName);
}

const json::value* JsonFields::find(std::string_view key) const {
  if (err_ || !obj_) return nullptr;
  const json::value* found = nullptr;
  std::string folded;
  // The loop has no early exit because a later duplicate replaces an earlier one. Null is tested
  // only after it, so {"title":"a","title":null} counts as null and does not fall back to "a".
  for (const auto& member : *obj_) {
    std::string_view k = member.key();
    bool match = k == key;
    if (!match) {
      // The key is folded once, and only when some member does not match it exactly.
      if (folded.empty()) folded = CaseFold(key);
      match = CaseFold(k) == folded;
    }
    if (match) found = &member.value();
  }
  if (found && found->is_null()) return nullptr;
  return found;
}

void JsonFields::wrongType(std::string_view key, const json::value& v, std::string_view type) {
  err_ = Errorf("json: cannot unmarshal %s into field %s of type %s", JsonKind(v), key, type);
}

JsonFields& JsonFields::Str(std::string_view key, std::string& out) {
  if (const json::value* v = find(key)) {
    if (const json::string* s = v->if_string()) {
      out.assign(s->data(), s->size());
    } else {
      wrongType(key, *v, "string");
    }
  }
  return *this;
}

// With an optional that starts empty, the caller can tell a member that was not sent from one sent
// as "".
JsonFields& JsonFields::Str(std::string_view key, std::optional<std::string>& out) {
  if (const json::value* v = find(key)) {
    if (const json::string* s = v->if_string()) {
      out.emplace(s->data(), s->size());
    } else {
      wrongType(key, *v, "string");
    }
  }
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view key, bool& out) {
  if (const json::value* v = find(key)) {
    if (const bool* b = v->if_bool()) {
      out = *b;
    } else {
      wrongType(key, *v, "bool");
    }
  }
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view key, std::optional<bool>& out) {
  if (const json::value* v = find(key)) {
    if (const bool* b = v->if_bool()) {
      out = *b;
    } else {
      wrongType(key, *v, "bool");
    }
  }
  return *this;
}

JsonFields& JsonFields::Int(std::string_view key, int64_t& out) {
  if (const json::value* v = find(key)) {
    // Boost.JSON parses 9223372036854775808 as uint64, which fails the bound here; 1.5 and 1e2 are
    // doubles and are refused even when whole.
    if (const int64_t* n = v->if_int64()) {
      out = *n;
    } else if (const uint64_t* u = v->if_uint64(); u && *u <= INT64_MAX) {
      out = static_cast<int64_t>(*u);
    } else {
      wrongType(key, *v, "int");
    }
  }
  return *this;
}

JsonFields& JsonFields::Strs(std::string_view key, std::vector<std::string>& out) {
  if (const json::value* v = find(key)) {
    const json::array* a = v->if_array();
    if (!a) {
      wrongType(key, *v, "[]string");
      return *this;
    }
    // The list is built aside, so a bad item leaves out untouched. A null item becomes an empty
    // string: ["a",null] gives "a" and "".
    std::vector<std::string> list;
    for (const auto& item : *a) {
      if (item.is_null()) {
        list.emplace_back();
      } else if (const json::string* s = item.if_string()) {
        list.emplace_back(s->data(), s->size());
      } else {
        wrongType(key, item, "string");
        return *this;
      }
    }
    out = std::move(list);
  }
  return *this;
}

JsonFields& JsonFields::Strs(std::string_view key, std::optional<std::vector<std::string>>& out) {
  // The lookup separates a missing member, which leaves out alone, from a present one: [] gives a
  // set but empty list. The other overload then reads the same member and reports its errors.
  if (find(key)) {
    std::vector<std::string> list;
    Strs(key, list);
    if (!err_) out = std::move(list);
  }
  return *this;
}

JsonFields& JsonFields::Value(std::string_view key,
                              const std::function<Error(const json::value&)>& read) {
  // read is not called for a missing or null member, nor after an earlier error.
  if (const json::value* v = find(key)) {
    if (Error e = read(*v)) err_ = e;
  }
  return *this;
}

}  // namespace tarn::platform
