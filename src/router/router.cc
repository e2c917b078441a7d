/*
 * Routes requests with one radix tree per HTTP method. Router::Handle lower-cases each pattern and
 * addRoute inserts it. addRoute splits node labels at common prefixes and places ":name"
 * parameters and a final "*name" catch-all through insertChild. Lookup and serve walk a tree with
 * getValue. getValue collects parameter values into Params and reports whether the path with a
 * trailing slash added or removed would match. When no route matches, serve tries a trailing-slash
 * redirect, then a cleaned, case-corrected path found by findCaseInsensitive, then OPTIONS or 405
 * answers built from the other methods' trees, and finally 404. recase keeps byte lengths
 * unchanged, so a lower-cased path and the requested path stay aligned byte for byte.
 */
#include "router/router.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

namespace brontel::router {
namespace internal {

// kRoot marks a tree's first node, made by addRoute on an empty tree. kParam and kCatchAll mark
// wildcard nodes, and every other node is kStatic.
enum class NodeType : std::uint8_t { kStatic = 0, kRoot = 1, kParam = 2, kCatchAll = 3 };

// One node of a method's tree. `path` is the label this node adds to its
// parent's; `indices` holds the first byte of each static child's label in
// the order of `children`, which are sorted by descending priority.
struct Node {
  std::string path;
  // Set when the node's only child is a parameter or catch-all node. In that case lookup goes to
  // children[0] without consulting indices.
  bool wild_child = false;
  NodeType type = NodeType::kStatic;
  // The most parameters any route through this node can carry (at most 255). getValue uses it to
  // reserve Params once.
  std::uint8_t max_params = 0;
  std::string indices;
  std::vector<std::unique_ptr<Node>> children;
  router::Handle handle;  // empty: no route ends here
  // Raised once for each registration whose insertion walk passes through this node. It orders
  // siblings so that busier branches are tried first.
  std::uint32_t priority = 0;
};

}  // namespace internal

namespace {

using internal::Node;
using internal::NodeType;

std::uint8_t countParams(std::string_view path) {
  std::size_t n = 0;
  for (const char c : path) {
    if (c == ':' || c == '*') {
      ++n;
    }
  }
  // Counts every ':' and '*' in the pattern, capped at 255 so it fits the node field.
  return static_cast<std::uint8_t>(std::min<std::size_t>(n, 255));
}

std::size_t commonPrefix(std::string_view a, std::string_view b) {
  const std::size_t max = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < max && a[i] == b[i]) {
    ++i;
  }
  return i;
}

// --- UTF-8 and letter case -------------------------------------------------

// The C.UTF-8 locale for Unicode case mapping; nullptr when the machine has
// none (then only ASCII letters change case).
locale_t utf8Locale() {
  // Made once on first use and then shared. A null locale_t means no Unicode case mapping is
  // available.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Decodes one UTF-8 character at the start of `s`; `len` gets its length.
// An invalid byte decodes as itself with length 1 and is never re-cased.
char32_t decodeRune(std::string_view s, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  len = 1;
  if (b0 < 0x80) {
    return b0;
  }
  std::size_t n = 0;
  char32_t r = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    r = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    r = b0 & 0x07;
  } else {
    // 0xFFFFFFFF is the marker for a byte that is not a valid UTF-8 start. Callers copy that byte
    // unchanged.
    return 0xFFFFFFFF;
  }
  // A multi-byte sequence cut short by the end of the input is also treated as invalid, with
  // length 1.
  if (s.size() < n) {
    return 0xFFFFFFFF;
  }
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return 0xFFFFFFFF;
    }
    r = (r << 6) | (b & 0x3F);
  }
  len = n;
  return r;
}

std::string encodeRune(char32_t r) {
  std::string out;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
  return out;
}

char32_t caseRune(char32_t r, bool upper) {
  if (r < 0x80) {
    if (upper && r >= 'a' && r <= 'z') {
      return r - 'a' + 'A';
    }
    if (!upper && r >= 'A' && r <= 'Z') {
      return r - 'A' + 'a';
    }
    return r;
  }
  const locale_t loc = utf8Locale();
  // Without the locale, non-ASCII characters stay as they are.
  if (loc == static_cast<locale_t>(0) || r == 0xFFFFFFFF) {
    return r;
  }
  const auto w = static_cast<wint_t>(r);
  return static_cast<char32_t>(upper ? ::towupper_l(w, loc) : ::towlower_l(w, loc));
}

// Re-cases every character of `s`. A character whose other form has a
// different UTF-8 length is kept, so the result is exactly as long as `s`
// and positions in both agree.
std::string recase(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t len = 0;
    const char32_t r = decodeRune(s, len);
    if (r == 0xFFFFFFFF) {
      out.append(s.substr(0, len));
    } else {
      const std::string enc = encodeRune(caseRune(r, upper));
      // Falls back to the original bytes when the re-cased form would change the byte count. This
      // keeps offsets into a lower-cased path valid in the requested one.
      out.append(enc.size() == len ? std::string_view(enc) : s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  return out;
}

// --- building the tree -----------------------------------------------------

// Raises the priority of children[pos] and moves it forward past siblings
// of lower priority, keeping `indices` in step. Returns its new position.
std::size_t incrementChildPrio(Node& n, std::size_t pos) {
  const std::uint32_t prio = ++n.children[pos]->priority;
  std::size_t new_pos = pos;
  // Moves the child forward only past siblings of strictly lower priority, so equal priorities
  // keep their order.
  while (new_pos > 0 && n.children[new_pos - 1]->priority < prio) {
    std::swap(n.children[new_pos - 1], n.children[new_pos]);
    --new_pos;
  }
  if (new_pos != pos) {
    // Rotates the index byte the same way. E.g. indices "abc" with pos 2 moving to 0 gives "" +
    // 'c' + "ab" + "" = "cab".
    n.indices = n.indices.substr(0, new_pos) + n.indices[pos] +
                n.indices.substr(new_pos, pos - new_pos) + n.indices.substr(pos + 1);
  }
  return new_pos;
}

[[nodiscard]] Status insertChild(Node* n, std::uint8_t num_params, std::string_view path,
                                 std::string_view full_path, router::Handle handle) {
  std::size_t offset = 0;  // bytes of `path` already placed
  const std::size_t max = path.size();
  // Walks the rest of the pattern only while parameters remain. offset marks where the static text
  // not yet stored begins.
  for (std::size_t i = 0; num_params > 0 && i < max; ++i) {
    const char c = path[i];
    if (c != ':' && c != '*') {
      continue;
    }
    // The wildcard's name runs to the next '/' or the end.
    std::size_t end = i + 1;
    while (end < max && path[end] != '/') {
      if (path[end] == ':' || path[end] == '*') {
        return Fail(Errorf("only one wildcard per path segment is allowed, has: '{}' in path '{}'",
                           path.substr(i), full_path));
      }
      ++end;
    }
    // A wildcard must be a node's only child, so a node that already has children cannot take one.
    if (!n->children.empty()) {
      return Fail(Errorf("wildcard route '{}' conflicts with existing children in path '{}'",
                         path.substr(i, end - i), full_path));
    }
    // end - i counts the wildcard character plus its name, so a bare ":" or "*" is rejected.
    if (end - i < 2) {
      return Fail(Errorf("wildcards must be named with a non-empty name in path '{}'", full_path));
    }
    if (c == ':') {
      if (i > 0) {
        // The static text before the parameter stays as this node's label.
        n->path = std::string(path.substr(offset, i - offset));
        offset = i;
      }
      auto child = std::make_unique<Node>();
      child->type = NodeType::kParam;
      child->max_params = num_params;
      Node* next = child.get();
      n->children.clear();
      n->children.push_back(std::move(child));
      n->wild_child = true;
      n = next;
      n->priority++;
      --num_params;
      // The pattern goes on after the name: an empty static child takes it.
      if (end < max) {
        n->path = std::string(path.substr(offset, end - offset));
        offset = end;
        auto rest = std::make_unique<Node>();
        rest->max_params = num_params;
        rest->priority = 1;
        Node* rest_ptr = rest.get();
        n->children.push_back(std::move(rest));
        n = rest_ptr;
      }
      continue;
    }
    // Catch-all.
    if (end != max || num_params > 1) {
      return Fail(Errorf("catch-all routes are only allowed at the end of the path in path '{}'",
                         full_path));
    }
    if (!n->path.empty() && n->path.back() == '/') {
      return Fail(
          Errorf("catch-all conflicts with existing handle for the path segment root in path '{}'",
                 full_path));
    }
    if (i == 0 || path[i - 1] != '/') {
      return Fail(Errorf("no / before catch-all in path '{}'", full_path));
    }
    --i;
    n->path = std::string(path.substr(offset, i - offset));
    auto marker = std::make_unique<Node>();
    marker->wild_child = true;
    marker->type = NodeType::kCatchAll;
    marker->max_params = 1;
    marker->priority = 1;
    auto leaf = std::make_unique<Node>();
    leaf->path = std::string(path.substr(i));
    leaf->type = NodeType::kCatchAll;
    leaf->max_params = 1;
    leaf->priority = 1;
    leaf->handle = std::move(handle);
    marker->children.push_back(std::move(leaf));
    n->children.clear();
    n->children.push_back(std::move(marker));
    n->indices = std::string(1, path[i]);
    return {};
  }
  // No parameter left: the rest is a plain label ending in the route.
  n->path = std::string(path.substr(offset));
  n->handle = std::move(handle);
  return {};
}

[[nodiscard]] Status addRoute(Node* n, std::string_view path, router::Handle handle) {
  const std::string_view full_path = path;
  // Every registration raises the priority of each node it passes, starting with the root here.
  n->priority++;
  std::uint8_t num_params = countParams(path);

  // An empty tree takes the whole pattern directly.
  if (n->path.empty() && n->children.empty()) {
    Status st = insertChild(n, num_params, path, full_path, std::move(handle));
    n->type = NodeType::kRoot;
    return st;
  }

  for (;;) {
    n->max_params = std::max(n->max_params, num_params);
    // Length of the shared start of the remaining pattern and this node's label. E.g. label
    // "/users" and pattern "/uploads" share 2 bytes, "/u".
    const std::size_t i = commonPrefix(path, n->path);

    // Split the node: the part of its label past the common prefix moves
    // into a new child together with everything the node held.
    if (i < n->path.size()) {
      auto child = std::make_unique<Node>();
      child->path = n->path.substr(i);
      child->wild_child = n->wild_child;
      child->type = NodeType::kStatic;
      child->indices = std::move(n->indices);
      child->children = std::move(n->children);
      child->handle = std::move(n->handle);
      // The priority minus one leaves out the registration now being added, which was already
      // counted on this node.
      child->priority = n->priority - 1;
      for (const auto& c : child->children) {
        child->max_params = std::max(child->max_params, c->max_params);
      }
      n->children.clear();
      // After the split this node has a single static child, indexed by the first byte of the
      // moved label.
      n->indices = std::string(1, n->path[i]);
      n->children.push_back(std::move(child));
      n->path.resize(i);
      n->handle = nullptr;
      n->wild_child = false;
    }

    // The pattern ends exactly at this node, so the handle goes here unless one is already
    // registered.
    if (i == path.size()) {
      if (n->handle) {
        return Fail(Errorf("a handle is already registered for path '{}'", full_path));
      }
      n->handle = std::move(handle);
      return {};
    }

    path.remove_prefix(i);

    if (n->wild_child) {
      n = n->children[0].get();
      n->priority++;
      n->max_params = std::max(n->max_params, num_params);
      --num_params;
      // The rest must repeat the wildcard and then end or go on with '/'.
      if (path.size() >= n->path.size() && path.substr(0, n->path.size()) == n->path &&
          (n->path.size() >= path.size() || path[n->path.size()] == '/')) {
        continue;
      }
      std::string_view segment = path;
      if (n->type != NodeType::kCatchAll) {
        segment = segment.substr(0, segment.find('/'));
      }
      const std::size_t at = full_path.find(segment);
      const std::string prefix = std::string(full_path.substr(0, at)) + n->path;
      return Fail(Errorf(
          "'{}' in new path '{}' conflicts with existing wildcard '{}' in existing prefix '{}'",
          segment, full_path, n->path, prefix));
    }

    const char c = path[0];

    // A '/' after a parameter.
    if (n->type == NodeType::kParam && c == '/' && n->children.size() == 1) {
      n = n->children[0].get();
      n->priority++;
      continue;
    }

    bool found = false;
    for (std::size_t k = 0; k < n->indices.size(); ++k) {
      if (n->indices[k] == c) {
        k = incrementChildPrio(*n, k);
        n = n->children[k].get();
        found = true;
        break;
      }
    }
    if (found) {
      continue;
    }

    // A new static branch is indexed by its first byte and moved into priority order before
    // insertChild fills it. A pattern continuing with a wildcard is instead placed directly on
    // this node by insertChild.
    if (c != ':' && c != '*') {
      n->indices.push_back(c);
      auto child = std::make_unique<Node>();
      child->max_params = num_params;
      Node* child_ptr = child.get();
      n->children.push_back(std::move(child));
      incrementChildPrio(*n, n->indices.size() - 1);
      n = child_ptr;
    }
    return insertChild(n, num_params, path, full_path, std::move(handle));
  }
}

// --- looking up ------------------------------------------------------------

// Finds the route for `path`. Params are allocated only when a parameter is
// met. `tsr` recommends a redirect to the path with (without) a trailing slash.
const router::Handle* getValue(const Node* n, std::string_view path, Params& p, bool& tsr) {
  tsr = false;
  for (;;) {
    // While the path is longer than the label and starts with it, the label is consumed and the
    // walk goes to the child chosen by the next byte, or to the wildcard child.
    if (path.size() > n->path.size()) {
      if (path.substr(0, n->path.size()) == n->path) {
        path.remove_prefix(n->path.size());
        if (!n->wild_child) {
          const char c = path[0];
          const std::size_t k = n->indices.find(c);
          if (k != std::string::npos) {
            n = n->children[k].get();
            continue;
          }
          // No child matches. A remaining "/" after a node with a handle means the path without
          // the slash would match.
          tsr = path == "/" && n->handle;
          return nullptr;
        }
        n = n->children[0].get();
        switch (n->type) {
          case NodeType::kParam: {
            std::size_t end = 0;
            while (end < path.size() && path[end] != '/') {
              ++end;
            }
            if (p.list().capacity() == 0) {
              p.list().reserve(n->max_params);
            }
            // Stores views into the node's label and into the request path. Params stay valid only
            // while both strings live.
            p.list().push_back(Param{std::string_view(n->path).substr(1), path.substr(0, end)});
            if (end < path.size()) {
              if (!n->children.empty()) {
                path.remove_prefix(end);
                n = n->children[0].get();
                continue;
              }
              // The only thing past the parameter was a single '/', which a route without the
              // slash would match.
              tsr = path.size() == end + 1;
              return nullptr;
            }
            if (n->handle) {
              return &n->handle;
            }
            if (n->children.size() == 1) {
              const Node* c = n->children[0].get();
              tsr = c->path == "/" && c->handle;
            }
            return nullptr;
          }
          case NodeType::kCatchAll:
            if (p.list().capacity() == 0) {
              p.list().reserve(n->max_params);
            }
            p.list().push_back(Param{std::string_view(n->path).substr(2), path});
            return &n->handle;
          default:
            // The tree builder makes no other kind of wildcard child.
            std::terminate();
        }
      }
    } else if (path == n->path) {
      if (n->handle) {
        return &n->handle;
      }
      // An exact "/" on a non-root node whose child is a wildcard suggests the path without the
      // trailing slash.
      if (path == "/" && n->wild_child && n->type != NodeType::kRoot) {
        tsr = true;
        return nullptr;
      }
      const std::size_t k = n->indices.find('/');
      if (k != std::string::npos) {
        const Node* c = n->children[k].get();
        // With no handle here, a route one '/' further down, plain or catch-all, means the path
        // with a slash added would match.
        tsr = (c->path.size() == 1 && c->handle) ||
              (c->type == NodeType::kCatchAll && c->children[0]->handle);
      }
      return nullptr;
    }
    // The path is shorter than or differs from the label. A redirect is suggested if the path is
    // "/" or if the label is exactly the path plus '/' and ends a route.
    tsr = path == "/" || (n->path.size() == path.size() + 1 && n->path.back() == '/' &&
                          std::string_view(n->path).substr(0, path.size()) == path && n->handle);
    return nullptr;
  }
}

// Case-insensitive search below `n`. `lo` is the lower-cased rest of the path
// and `orig` the same rest as requested (same length). `skip_first` is set
// when the node was chosen by the first byte of its label. Appends the
// corrected path to `out`; on failure `out` may hold a partial path.
bool findCaseInsensitive(const Node* n, std::string_view lo, std::string_view orig,
                         std::string& out, bool fix, bool skip_first) {
  const std::string_view label = n->path;
  // When the node was reached by its first byte, that byte has already been matched in either
  // case, so only the rest of the label is compared.
  const std::size_t from = skip_first && !label.empty() ? 1 : 0;
  const bool prefix_ok = lo.size() >= label.size() &&
                         recase(label.substr(from), false) == lo.substr(from, label.size() - from);
  if (!prefix_ok) {
    if (fix) {
      // With fixing on, a lone leftover "/" counts as found, and the path is returned without it.
      if (lo == "/") {
        return true;
      }
      if (lo.size() + 1 == label.size() && label.back() == '/' &&
          recase(label.substr(0, lo.size()), false) == lo && n->handle) {
        out.append(label);
        return true;
      }
    }
    return false;
  }
  // Static labels are appended in their stored form. Parameter and catch-all values below are
  // copied from orig, so they keep the request's letter case.
  out.append(label);
  lo.remove_prefix(label.size());
  orig.remove_prefix(label.size());

  if (lo.empty()) {
    if (n->handle) {
      return true;
    }
    if (fix) {
      const std::size_t k = n->indices.find('/');
      if (k != std::string::npos) {
        const Node* c = n->children[k].get();
        if ((c->path.size() == 1 && c->handle) ||
            (c->type == NodeType::kCatchAll && c->children[0]->handle)) {
          out.push_back('/');
          return true;
        }
      }
    }
    return false;
  }

  if (!n->wild_child) {
    const std::size_t saved = out.size();
    std::size_t len = 0;
    const char32_t r = decodeRune(lo, len);
    // Tries the child indexed by the first byte as in the lower-cased path, then by the
    // upper-cased first byte of that character if it differs. Output written by a failed attempt
    // is cut back to `saved` before the next try.
    char first[2] = {lo[0], lo[0]};
    if (r != 0xFFFFFFFF) {
      const std::string up = encodeRune(caseRune(r, true));
      first[1] = up[0];
    }
    for (int v = 0; v < 2; ++v) {
      if (v == 1 && first[1] == first[0]) {
        break;
      }
      const std::size_t k = n->indices.find(first[v]);
      if (k == std::string::npos) {
        continue;
      }
      if (findCaseInsensitive(n->children[k].get(), lo, orig, out, fix, true)) {
        return true;
      }
      out.resize(saved);
    }
    // If no child matched, a leftover "/" on a node with a handle still resolves when fixing is
    // on.
    return fix && lo == "/" && n->handle;
  }

  const Node* child = n->children[0].get();
  switch (child->type) {
    case NodeType::kParam: {
      // The parameter value runs up to the next '/' or the end of the path.
      const std::size_t k = std::min(lo.find('/'), lo.size());
      out.append(orig.substr(0, k));
      if (k < lo.size()) {
        if (!child->children.empty()) {
          return findCaseInsensitive(child->children[0].get(), lo.substr(k), orig.substr(k), out,
                                     fix, true);
        }
        return fix && lo.size() == k + 1;
      }
      if (child->handle) {
        return true;
      }
      if (fix && child->children.size() == 1) {
        const Node* c = child->children[0].get();
        if (c->path == "/" && c->handle) {
          out.push_back('/');
          return true;
        }
      }
      return false;
    }
    case NodeType::kCatchAll:
      out.append(orig);
      return true;
    default:
      std::terminate();
  }
}

// The redirect target: the path escaped again plus the query as sent. Leading
// slashes collapse into one so the target never names another host.
std::string location(std::string_view path, std::string_view raw_query) {
  std::string loc = EscapePath(path);
  // Leading slashes collapse to one: "//host/x" gives first = 2, so one byte is erased and
  // "/host/x" is left. A path made only of slashes becomes "/".
  const std::size_t first = loc.find_first_not_of('/');
  if (first == std::string::npos) {
    loc = "/";
  } else if (first > 1) {
    loc.erase(0, first - 1);
  }
  if (!raw_query.empty()) {
    loc.push_back('?');
    loc.append(raw_query);
  }
  return loc;
}

void redirect(Response& w, std::string_view path, std::string_view raw_query, int code) {
  w.header.Set("Location", location(path, raw_query));
  w.status = code;
  // The body is cleared so the redirect carries no leftover content.
  w.body.clear();
}

}  // namespace

std::string_view Params::ByName(std::string_view name) const {
  for (const Param& p : list_) {
    if (p.Key == name) {
      return p.Value;
    }
  }
  return {};
}

Router::Router() = default;
Router::~Router() = default;

Status Router::Handle(std::string_view method, std::string_view path, router::Handle handle) {
  const std::string lower = recase(path, false);
  // The pattern is stored lower-cased, parameter names included, and must start with '/'.
  if (lower.empty() || lower[0] != '/') {
    return Fail(Errorf("path must begin with '/' in path '{}'", lower));
  }
  auto it = trees_.find(method);
  if (it == trees_.end()) {
    // A method's tree is created on its first registration.
    it = trees_.emplace(std::string(method), std::make_unique<Node>()).first;
  }
  return addRoute(it->second.get(), lower, std::move(handle));
}

Status Router::GET(std::string_view path, router::Handle h) { return Handle("GET", path, h); }
Status Router::HEAD(std::string_view path, router::Handle h) { return Handle("HEAD", path, h); }
Status Router::OPTIONS(std::string_view path, router::Handle h) {
  return Handle("OPTIONS", path, h);
}
Status Router::POST(std::string_view path, router::Handle h) { return Handle("POST", path, h); }
Status Router::PUT(std::string_view path, router::Handle h) { return Handle("PUT", path, h); }
Status Router::PATCH(std::string_view path, router::Handle h) { return Handle("PATCH", path, h); }
Status Router::DELETE(std::string_view path, router::Handle h) { return Handle("DELETE", path, h); }

Status Router::Handler(std::string_view method, std::string_view path,
                       router::HandlerFunc handler) {
  // Wraps a plain HandlerFunc so that it ignores route parameters.
  return Handle(
      method, path,
      [handler = std::move(handler)](Request& r, Response& w, const Params&) { handler(r, w); });
}

Status Router::HandlerFunc(std::string_view method, std::string_view path,
                           router::HandlerFunc handler) {
  return Handler(method, path, std::move(handler));
}

Status Router::ServeFiles(std::string_view path, FileServer files) {
  constexpr std::string_view kSuffix = "/*filepath";
  if (path.size() < kSuffix.size() || path.substr(path.size() - kSuffix.size()) != kSuffix) {
    return Fail(Errorf("path must end with /*filepath in path '{}'", path));
  }
  return GET(path, [files = std::move(files)](Request& r, Response& w, const Params& ps) {
    files(ps.ByName("filepath"), r, w);
  });
}

const Node* Router::tree(std::string_view method) const {
  const auto it = trees_.find(method);
  return it == trees_.end() ? nullptr : it->second.get();
}

LookupResult Router::Lookup(std::string_view method, std::string_view path) const {
  LookupResult res;
  if (const Node* root = tree(method); root != nullptr) {
    // Without a tree for the method, the result keeps its defaults.
    res.handle = getValue(root, path, res.params, res.tsr);
  }
  return res;
}

std::string Router::allowed(std::string_view path, std::string_view req_method) const {
  std::string allow;
  for (const auto& [method, root] : trees_) {
    // OPTIONS is never listed from its own tree. It is appended once at the end whenever anything
    // else is listed.
    if (method == "OPTIONS") {
      continue;
    }
    // For "*", every method with a tree is listed. Otherwise only methods other than the requested
    // one whose tree matches `path` are listed.
    if (path != "*") {
      if (method == req_method) {
        continue;
      }
      Params ps;
      bool tsr = false;
      if (getValue(root.get(), path, ps, tsr) == nullptr) {
        continue;
      }
    }
    if (!allow.empty()) {
      allow += ", ";
    }
    allow += method;
  }
  if (!allow.empty()) {
    allow += ", OPTIONS";
  }
  return allow;
}

void Router::ServeHTTP(Request& r, Response& w) const {
  // Exceptions are caught only when PanicHandler is set. Otherwise they reach the caller.
  if (!PanicHandler) {
    serve(r, w);
    return;
  }
  try {
    serve(r, w);
  } catch (...) {
    PanicHandler(r, w, std::current_exception());
  }
}

void Router::serve(Request& r, Response& w) const {
  const std::string_view path = r.path;
  if (const Node* root = tree(r.method); root != nullptr) {
    Params ps;
    bool tsr = false;
    if (const router::Handle* h = getValue(root, path, ps, tsr); h != nullptr) {
      (*h)(r, w, ps);
      return;
    }
    // CONNECT requests and the root path are never redirected. GET gets 301, while other methods
    // get 307, which keeps the method and body.
    if (r.method != "CONNECT" && path != "/") {
      const int code = r.method == "GET" ? 301 : 307;
      if (tsr && RedirectTrailingSlash) {
        std::string fixed(path);
        // The suggested form is the path with its trailing slash removed, or with one added.
        if (fixed.size() > 1 && fixed.back() == '/') {
          fixed.pop_back();
        } else {
          fixed.push_back('/');
        }
        redirect(w, fixed, r.raw_query, code);
        return;
      }
      if (RedirectFixedPath) {
        // The path is cleaned and lower-cased for matching. The clean form is also passed as orig
        // so that parameter values keep their case, and the trailing-slash setting decides whether
        // slash fixes are allowed.
        const std::string clean = CleanPath(path);
        const std::string lo = recase(clean, false);
        std::string fixed;
        fixed.reserve(clean.size() + 1);
        if (findCaseInsensitive(root, lo, clean, fixed, RedirectTrailingSlash, false)) {
          redirect(w, fixed, r.raw_query, code);
          return;
        }
      }
    }
  }

  if (r.method == "OPTIONS") {
    if (HandleOPTIONS) {
      // An OPTIONS request no route answered gets 200 with an Allow list when HandleOPTIONS is set
      // and other methods match. Otherwise it falls through to the not-found answer.
      if (const std::string allow = allowed(path, r.method); !allow.empty()) {
        w.header.Set("Allow", allow);
        w.status = 200;
        w.body.clear();
        return;
      }
    }
  } else if (HandleMethodNotAllowed) {
    // The Allow header is set before MethodNotAllowed runs, so a custom handler sees it.
    if (const std::string allow = allowed(path, r.method); !allow.empty()) {
      w.header.Set("Allow", allow);
      if (MethodNotAllowed) {
        MethodNotAllowed(r, w);
      } else {
        PlainError(w, "Method Not Allowed", 405);
      }
      return;
    }
  }

  if (NotFound) {
    NotFound(r, w);
  } else {
    PlainError(w, "404 page not found", 404);
  }
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) {
    return "/";
  }
  // A trailing '/' is kept only when the path is longer than two bytes, so "//" becomes "/".
  const bool trailing = p.size() > 2 && p.back() == '/';
  std::vector<std::string_view> elems;
  while (!p.empty()) {
    const std::size_t cut = p.find('/');
    const std::string_view e = p.substr(0, cut);
    p = cut == std::string_view::npos ? std::string_view() : p.substr(cut + 1);
    // Empty and "." elements drop out. ".." removes the previous element, and at the start it
    // removes nothing, so "/../a" gives "/a".
    if (e.empty() || e == ".") {
      continue;
    }
    if (e == "..") {
      if (!elems.empty()) {
        elems.pop_back();
      }
      continue;
    }
    elems.push_back(e);
  }
  // The result always starts with '/', even for relative input. E.g. "/a/./b/../c/" gives elements
  // a and c and returns "/a/c/".
  std::string out = "/";
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) {
      out.push_back('/');
    }
    out.append(elems[i]);
  }
  if (trailing && out.size() > 1) {
    out.push_back('/');
  }
  return out;
}

}  // namespace brontel::router
