/*
 * Returns a wrapper that puts the CORS headers on every answer and ends an OPTIONS preflight with
 * an empty 200. Any other request gets a preset JSON content type, which `next` may still replace.
 */
#include "cors/cors.h"

#include <utility>

namespace brontel::cors {

router::HandlerFunc CORS(router::HandlerFunc next) {
  return [next = std::move(next)](router::Request& r, router::Response& w) {
    w.header.Set("Access-Control-Allow-Origin", "*");
    w.header.Set("Access-Control-Allow-Headers",
                 "Authorization,Content-Length,Content-Type,Content-Base64");
    w.header.Set("Access-Control-Allow-Methods", "GET,PUT,POST,DELETE,PATCH");
    if (r.method == "OPTIONS") {
      w.status = 200;
      w.body.clear();
      return;
    }
    w.header.Set("Content-Type", "application/json;charset=utf-8");
    next(r, w);
  };
}

}  // namespace brontel::cors
