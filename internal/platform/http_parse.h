// The server's reading of one request from its bytes alone, without a socket: the same steps the
// connection takes (the end and the limits of the header block, Beast's parser, the rules for the
// target, Host and Transfer-Encoding, the body under the server's bound). For tests and fuzzing.
#pragma once

#include <optional>
#include <string_view>

#include "internal/platform/http.h"

namespace tarn::platform {

struct ParsedRequest {
  int refusal = 0;            // the status the server answers the bytes with before closing, or 0
  bool complete = false;      // the bytes hold a whole request, head and body
  bool bodyTooLarge = false;  // the body is past the server's bound (the handler's read fails)
  std::optional<Request> request;  // when complete and not refused
};

// Reads the request at the start of bytes under the limits of opts (maxHeaderBytes,
// maxBodyBytes).
ParsedRequest ParseRequest(std::string_view bytes, const ServerOptions& opts);

}  // namespace tarn::platform
