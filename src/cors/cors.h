#pragma once

// The CORS layer of the HTTP chain: lets web pages of any origin call the
// broker's endpoints.

#include "router/http.h"

namespace brontel::cors {

// Wraps `next`: every answer carries "Access-Control-Allow-Origin: *" and the
// allowed headers and methods; an OPTIONS request is answered 200 with no
// body at once (a preflight of any path); every other request gets the JSON
// content type and goes on to `next`.
router::HandlerFunc CORS(router::HandlerFunc next);

}  // namespace brontel::cors
