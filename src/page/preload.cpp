#include "page/preload.h"

#include "page/id_absence.h"
#include "page/plain_head.h"
#include "page/tag_scan.h"

#include <gumbo.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

namespace corvane::page {
namespace {

// Bump allocator for one parse. The parser frees nothing we care about until the whole tree goes,
// so its frees are ignored and the tree is dropped with the arena. That is faster than malloc for
// the parser's many small blocks, and never walks the tree: the parser's own teardown recurses
// once per nesting level, which deep markup would turn into a stack overflow.
class Arena {
 public:
  explicit Arena(std::size_t input_size)
      // The parser allocates about six times its input: start with a block that holds all of it
      // for most pages. Pages it does not touch are never backed by memory.
      : next_block_(std::clamp<std::size_t>(input_size * 8, 64u << 10, max_block)) {}

  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* allocate(std::size_t size) {
    size = (size + alignment - 1) & ~(alignment - 1);
    if (size > left_) grow(size);
    void* p = cursor_;
    cursor_ += size;
    left_ -= size;
    return p;
  }

  GumboOptions options() {
    GumboOptions o = kGumboDefaultOptions;
    o.allocator = [](void* self, std::size_t size) { return static_cast<Arena*>(self)->allocate(size); };
    o.deallocator = [](void*, void*) {};
    o.userdata = this;
    // The errors are never read, but the parser must be let to record them all: once its limit
    // is reached, gumbo 0.10.1 skips the reset of its tag buffer after a duplicate attribute, and
    // the next attribute's name starts with the duplicate's ("<p a a id=x>" gets "aid", not "id").
    return o;
  }

 private:
  static constexpr std::size_t alignment = alignof(std::max_align_t);
  static constexpr std::size_t max_block = 64u << 20;

  struct Free {
    void operator()(std::byte* p) const noexcept { std::free(p); }
  };

  void grow(std::size_t size) {
    const std::size_t block = std::max(size, next_block_);
    auto* p = static_cast<std::byte*>(std::malloc(block));
    // The parser cannot report a failed allocation; carrying on would write through null.
    if (p == nullptr) std::abort();
    blocks_.emplace_back(p);
    cursor_ = p;
    left_ = block;
    next_block_ = std::min(next_block_ * 2, max_block);
  }

  std::vector<std::unique_ptr<std::byte, Free>> blocks_;
  std::byte* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_;
};

const GumboAttribute* attribute(const GumboElement& element, const char* name) {
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && std::strcmp(a->name, name) == 0) return a;
  }
  return nullptr;
}

constexpr unsigned cloned_flags =
    GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT | GUMBO_INSERTION_ADOPTION_AGENCY_CLONED;

// What one parse found: the answer and, when an element matched, its tag.
struct Search {
  Preload preload;
  GumboTag tag = GUMBO_TAG_UNKNOWN;
};

// The first element, in creation order, whose id is `id` and which has a parent.
//
// The tree does not record creation order, but it can be rebuilt: an element is created while
// the token at its start position is handled, and tokens are handled in text order. Elements the
// parser adds on its own (implied html, head, body, tbody, ...) carry the position of the token
// that made them and come before that token's own element, outer ones first. Clones of
// formatting elements are skipped: each copies an element created before it, with the same
// attributes.
Search search(const GumboOutput& output, std::string_view id) {
  using Key = std::tuple<unsigned, bool, std::size_t>;  // position, not implied, depth
  const GumboNode* best = nullptr;
  Key best_key{};

  std::vector<std::pair<const GumboNode*, std::size_t>> stack;
  const GumboVector& top = output.document->v.document.children;
  for (unsigned i = top.length; i-- > 0;) stack.emplace_back(static_cast<const GumboNode*>(top.data[i]), 1);
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& element = node->v.element;
    if (node->parent != nullptr && (node->parse_flags & cloned_flags) == 0) {
      const GumboAttribute* a = attribute(element, "id");
      if (a != nullptr && id == a->value) {
        const Key key{element.start_pos.offset, (node->parse_flags & GUMBO_INSERTION_IMPLIED) == 0, depth};
        if (best == nullptr || key < best_key) {
          best = node;
          best_key = key;
        }
      }
    }
    for (unsigned i = element.children.length; i-- > 0;)
      stack.emplace_back(static_cast<const GumboNode*>(element.children.data[i]), depth + 1);
  }

  if (best == nullptr) return {NotFound{}};
  const GumboAttribute* content = attribute(best->v.element, "content");
  if (content == nullptr) return {NoContent{}, best->v.element.tag};
  return {Found{content->value}, best->v.element.tag};
}

// Parses `text` and searches it; the tree is gone when this returns.
Search parse_and_search(std::string_view text, std::string_view id) {
  Arena arena(text.size());
  const GumboOptions options = arena.options();
  const GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());
  return search(*output, id);
}

}  // namespace

Preload find_preload(std::string_view page_text, const Selector& selector, Scan scan) {
  const std::string_view id = selector.id();
  if (scan == Scan::prefix_first) {
    // Today's pages mostly have no such element at all: prove that from the text when it can be
    // proved, which costs a scan instead of a parse.
    if (proves_id_absent(page_text, id)) return NotFound{};
    // Most pages that have the element have it in a plain head, readable without the parser.
    if (auto plain = read_plain_head_preload(page_text, id)) return std::move(*plain);
    // The parser is a streaming one: the tree it builds for a prefix of the text is the tree of
    // the whole text as it stood when the prefix was read, except for a tag cut by the end, which
    // is dropped. So the first element created within the prefix is the first of the whole page,
    // unless a later tag changes an earlier element: <html> and <body> add their attributes to
    // the existing elements, and <frameset> can drop the body with all it holds. A match on html
    // or body themselves is checked against the whole page too, as their attributes can still
    // change.
    const std::size_t cut = end_of_first_tag_with_id(page_text, id);
    if (cut != std::string_view::npos) {
      Search found = parse_and_search(page_text.substr(0, cut), id);
      if (!std::holds_alternative<NotFound>(found.preload) && found.tag != GUMBO_TAG_HTML &&
          found.tag != GUMBO_TAG_BODY && !later_tag_may_change_earlier_elements(page_text, cut))
        return std::move(found.preload);
    }
  }
  return parse_and_search(page_text, id).preload;
}

}  // namespace corvane::page
