#include "corvanta/sidekick/tools/support.h"

#include <cmath>

#include <fmt/format.h>

namespace corvanta::sidekick::tools {

namespace {

const json::Value* member(const json::Value& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  return arguments.find_last(name);
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> text_arg(const json::Value& arguments, std::string_view name) {
  const json::Value* v = member(arguments, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::uint64_t> count_arg(const json::Value& arguments, std::string_view name) {
  const json::Value* v = member(arguments, name);
  if (v == nullptr) return std::nullopt;
  // a non-negative integer is always held as u64: i64 means negative
  if (v->is_u64()) return v->as_u64();
  return std::nullopt;
}

bool flag_arg(const json::Value& arguments, std::string_view name) {
  const json::Value* v = member(arguments, name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

json::Value any_arg(const json::Value& arguments, std::string_view name) {
  const json::Value* v = member(arguments, name);
  return v == nullptr ? json::Value() : *v;
}

std::string required_text_arg(const json::Value& arguments, std::string_view name) {
  auto v = text_arg(arguments, name);
  if (!v) throw ToolError(fmt::format("Missing '{}' argument", name));
  return std::move(*v);
}

std::string cap_output(std::string_view text, std::size_t max_len) {
  if (text.size() <= max_len) return std::string(text);
  // only the ends are looked at: the middle is a gap, not a copy
  const std::size_t half = max_len / 2;
  const std::size_t head = std::min(text.size(), half + 1);
  const std::size_t tail = std::min(text.size() - head, half);
  return cap_output(std::vector<OutputPiece>{{std::string(text.substr(0, head)), 0},
                                             {{}, text.size() - head - tail},
                                             {std::string(text.substr(text.size() - tail)), 0}},
                    max_len);
}

std::string cap_output(const std::vector<OutputPiece>& pieces, std::size_t max_len) {
  std::uint64_t total = 0;
  bool gaps = false;
  for (const auto& p : pieces) {
    total += p.text.size() + p.gap;
    gaps = gaps || p.gap > 0;
  }
  if (total <= max_len && !gaps) {
    std::string out;
    out.reserve(total);
    for (const auto& p : pieces) out += p.text;
    return out;
  }
  if (total <= max_len) {
    // an elided run inside a short result: never made by the tools, whose
    // kept head and tail each exceed the cap; shown as its marker
    std::string out;
    for (const auto& p : pieces) out += p.gap > 0 ? fmt::format("\n\n... [truncated {} chars] ...\n\n", p.gap) : p.text;
    return out;
  }
  const std::uint64_t half = max_len / 2;
  // The known bytes from the start up to the first gap, at most half + 1 of
  // them (the byte at `half` tells whether the cut falls inside a character).
  std::string head;
  for (const auto& p : pieces) {
    if (p.gap > 0 || head.size() > half) break;
    head.append(p.text, 0, std::min<std::size_t>(p.text.size(), half + 1 - head.size()));
  }
  std::size_t cut = std::min<std::size_t>(half, head.size());
  while (cut > 0 && cut < head.size() && is_continuation(head[cut])) --cut;
  head.resize(cut);
  // The known bytes of the end, back to the last gap, at most half of them.
  std::string tail;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (it->gap > 0 || tail.size() >= half) break;
    const std::size_t take = std::min<std::size_t>(it->text.size(), half - tail.size());
    tail.insert(0, it->text, it->text.size() - take, take);
  }
  std::size_t skip = 0;
  while (skip < tail.size() && is_continuation(tail[skip])) ++skip;
  tail.erase(0, skip);
  return fmt::format("{}\n\n... [truncated {} chars] ...\n\n{}", head, total - max_len, tail);
}

}  // namespace corvanta::sidekick::tools
