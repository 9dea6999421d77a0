// Generation (a prompt becomes a stored design and its usage record),
// refinement (a stored design gets a new tree, checked against concurrent
// writers) and reading the usage records back.

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "designer/designer.h"
#include "designer/store.h"

namespace corvanta::desktop::designer {
namespace fs = std::filesystem;
namespace {

auto& logger() { return log::logger("corvanta_desktop::designer"); }

// Accepts two shapes: a document whose "root" member holds the tree, or a bare node, known by its
// "node_type". "root" is looked for first, so an object with both members yields its root.
std::optional<json::Value> tree_in(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (const json::Value* root = parsed->find_last("root")) return *root;
  if (parsed->find_last("node_type") != nullptr) return std::move(parsed).value();
  return std::nullopt;
}

std::string_view trim(std::string_view s) { return text::trim_unicode_whitespace(s); }

// JSON has no form for infinity or NaN, and the credits header can carry either, so such a value
// becomes absent.
std::optional<double> finite(std::optional<double> d) {
  if (d && !std::isfinite(*d)) return std::nullopt;
  return d;
}

// What one model call used. The callers start it with a placeholder model name and zeros, and
// replace it only when a model has answered.
struct Figures {
  std::string model;
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  std::optional<double> credits;
  double cost = 0.0;
};

DesignTokenUsage usage_of(const Figures& f) {
  // The values are matched by position, so their order has to follow the member order of
  // DesignTokenUsage.
  return {f.input, f.output, f.input + f.output, finite(f.credits), f.model, finite(f.cost)};
}

std::string tokens_text(const json::Value& tokens) {
  try {
    // Tokens that cannot be written as text give an empty string, so the request goes out without
    // them instead of failing the command.
    return store::pretty(tokens);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::optional<json::Value> extract_design_root(std::string_view text) {
  std::string_view t = trim(text);
  // The longer marker is tested first because "```json" also begins with "```"; in the other order
  // the word "json" would be left in front of the tree. A missing closing fence is tolerated.
  if (t.starts_with("```json")) {
    t.remove_prefix(7);
    if (t.ends_with("```")) t.remove_suffix(3);
    t = trim(t);
  } else if (t.starts_with("```")) {
    t.remove_prefix(3);
    if (t.ends_with("```")) t.remove_suffix(3);
    t = trim(t);
  }
  if (auto tree = tree_in(t)) return tree;
  // Second try, for a tree surrounded by prose: the span from the first "{" to the last "}" is
  // parsed. In 'Sure: {"root":{}} done' that is positions 6 to 16, eleven characters. A stray
  // brace in the prose widens the span and usually makes the parse fail, which gives nullopt.
  const auto open = t.find('{');
  const auto close = t.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open)
    return tree_in(t.substr(open, close - open + 1));
  return std::nullopt;
}

double estimate_cost_usd(std::uint32_t input_tokens, std::uint32_t output_tokens) {
  // The rates are dollars per million tokens, and the sum is rounded to four decimals. 10000
  // tokens in and 2000 out give 0.0025 + 0.0025 = 0.005; 100 in and 10 out give 0.0000375, which
  // rounds to 0.
  const double usd =
      static_cast<double>(input_tokens) * 0.25 / 1'000'000.0 + static_cast<double>(output_tokens) * 1.25 / 1'000'000.0;
  return std::round(usd * 10'000.0) / 10'000.0;
}

std::string design_name_from_prompt(std::string_view prompt) {
  std::string kept;
  std::size_t count = 0;
  // The limit of 50 is in kept code points, so a multi-byte character is never cut and dropped
  // ones use up no room. Trimming comes last, so the name can be shorter, or empty for a blank
  // prompt.
  for (std::size_t i = 0; i < prompt.size() && count < 50;) {
    const std::size_t start = i;
    const char32_t c = text::next_code_point(prompt, i);
    // Control characters are dropped without a space in their place: "a\nb" becomes "ab".
    // next_code_point has already moved i on, so continue does not stall the loop.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    kept.append(prompt.substr(start, i - start));
    ++count;
  }
  return std::string(trim(kept));
}

std::string generate(const DesignGenerateRequest& request) {
  store::check_project_path(request.project_path);
  const std::string id = store::new_id();
  const std::string now = text::now_rfc3339(text::kPlusZero);
  // A viewport other than "tablet" or "mobile", including an unknown one, becomes "desktop".
  const std::string viewport =
      request.viewport == "tablet" || request.viewport == "mobile" ? request.viewport : "desktop";
  const json::Value tokens = default_design_tokens();
  // These are named locals because DesignModelCall holds only string views: the strings have to
  // live until call_design_model returns.
  const std::string model = request.model.value_or(std::string(kDefaultDesignModel));
  const std::string provider = request.provider.value_or("anthropic");
  const std::string token = request.auth_token.value_or("");
  const std::string tokens_json = tokens_text(tokens);

  DesignModelCall call{request.prompt, viewport, tokens_json, std::nullopt, std::nullopt, model, provider, token};
  if (request.style_guide) call.style_guide = *request.style_guide;
  if (request.template_) call.template_id = *request.template_;
  const DesignModelOutcome outcome = call_design_model(call);
  // Thrown before the first write_file, so a refused request stores no design.
  if (outcome.kind == DesignModelOutcome::Kind::failed) throw std::runtime_error(outcome.message);

  // Used both when no model is at hand and when its answer holds no tree; the requested template
  // is preferred over the blank page.
  auto fallback = [&] { return request.template_ ? template_tree(*request.template_) : blank_page_tree(); };
  json::Value root;
  // "template" is the model name recorded when no model answered, with zero tokens and cost.
  Figures figures{"template", 0, 0, std::nullopt, 0.0};
  if (outcome.kind == DesignModelOutcome::Kind::answered) {
    const auto& r = outcome.reply;
    auto tree = extract_design_root(r.text);
    root = tree ? std::move(*tree) : fallback();
    // The model's figures are kept even if its answer could not be read and the fallback tree is
    // used, since the tokens were spent all the same.
    figures = {r.model, r.input_tokens, r.output_tokens, r.credits_charged,
               estimate_cost_usd(r.input_tokens, r.output_tokens)};
  } else {
    root = fallback();
  }

  // the write makes the folder, beneath the project
  const auto dir = store::design_dir(request.project_path, id);
  const std::string name = design_name_from_prompt(request.prompt);
  const json::Value document(json::Object{{"id", id},
                                          {"name", name},
                                          {"viewport", viewport},
                                          {"root", root},
                                          {"tokens", tokens},
                                          {"created_at", now},
                                          {"updated_at", now}});
  // The design is written before its usage record, and an error here ends the command.
  store::write_file(dir / "design.json", store::pretty(document));

  const auto usage_path = dir / "usage.json";
  const json::Value usage(json::Object{{"cost_usd", figures.cost},
                                       {"design_id", id},
                                       {"input_tokens", figures.input},
                                       {"model", figures.model},
                                       {"operation", "generate"},
                                       {"output_tokens", figures.output},
                                       {"timestamp", now},
                                       {"total_tokens", figures.input + figures.output}});
  // By now the design is stored, so a usage record that cannot be written is only logged and the
  // command still succeeds.
  try {
    store::write_file(usage_path, store::pretty(usage));
  } catch (const std::exception& e) {
    logger().warn("Failed to write usage tracking file at \"{}\": {}", usage_path.string(), e.what());
  }

  // The root may be moved here because the document above holds its own copy and nothing below
  // reads it.
  DesignResult result{id, name, viewport, json::canonical(std::move(root)), tokens, now, usage_of(figures)};
  std::string out;
  write_design_result_object(out, result);
  return out;
}

std::string refine(const DesignRefineRequest& request) {
  store::check_project_path(request.project_path);
  // The id becomes part of the file path, so it is checked before the path is built.
  store::check_design_id(request.design_id);
  const auto file = store::design_file(request.project_path, request.design_id);
  std::string text;
  try {
    text = store::read_text(file);
  } catch (const std::system_error& e) {
    throw std::runtime_error("Design not found: " + store::error_text(e));
  }
  json::Value stored = store::parse_or_throw(text, "Invalid design JSON: ");
  // the new tree and time are set into this object: anything else is no design
  if (!stored.is_object()) throw std::runtime_error("Invalid design JSON: top level is not an object");
  // Remembers the version this refinement starts from, for comparison with the file just before
  // writing. A missing time reads as "" both times and so compares equal.
  const std::string started_from = store::string_member(stored, "updated_at", "");
  const std::string now = text::now_rfc3339(text::kPlusZero);
  const std::string model = request.model.value_or(std::string(kDefaultDesignModel));
  const std::string provider = request.provider.value_or("anthropic");
  const std::string token = request.auth_token.value_or("");
  const json::Value* stored_tokens = stored.find_last("tokens");
  // A copy, so the later set_member calls on the stored object cannot affect the tokens used in
  // the answer. A design without tokens gives a null value.
  const json::Value tokens = stored_tokens != nullptr ? *stored_tokens : json::Value();
  const std::string tokens_json = tokens_text(tokens);
  const std::string viewport = store::string_member(stored, "viewport", "desktop");

  const DesignModelOutcome outcome =
      call_design_model({request.feedback, viewport, tokens_json, std::nullopt, std::nullopt, model, provider, token});
  if (outcome.kind == DesignModelOutcome::Kind::failed) throw std::runtime_error(outcome.message);
  auto stored_root = [&] {
    const json::Value* r = stored.find_last("root");
    return r != nullptr ? *r : json::Value();
  };
  json::Value root;
  // "unchanged" is the model name reported when no model answered; the stored tree is then written
  // back with a new updated_at.
  Figures figures{"unchanged", 0, 0, std::nullopt, 0.0};
  if (outcome.kind == DesignModelOutcome::Kind::answered) {
    const auto& r = outcome.reply;
    auto tree = extract_design_root(r.text);
    root = tree ? std::move(*tree) : stored_root();
    figures = {r.model, r.input_tokens, r.output_tokens, r.credits_charged,
               estimate_cost_usd(r.input_tokens, r.output_tokens)};
  } else {
    root = stored_root();
  }

  {
    // the model call above may have taken long: whoever wrote the file
    // meanwhile did so under this lock with a new updated_at
    store::WriteGuard lock(file);
    // The file is read again under the lock, and the comparison and the write happen under that
    // same lock. With the lock released in between, another writer's change could be overwritten
    // unnoticed.
    std::string again;
    try {
      again = store::read_text(file);
    } catch (const std::system_error& e) {
      throw std::runtime_error("Design not found on pre-write re-read: " + store::error_text(e));
    }
    const json::Value current = store::parse_or_throw(again, "Invalid design JSON on re-read: ");
    // Example: started from T1, and another writer has saved T2 meanwhile. The texts differ, so
    // this throws and T2's file stays as it is.
    if (store::string_member(current, "updated_at", "") != started_from)
      throw std::runtime_error("Design was modified concurrently, please retry");
    // Only the tree and the time are replaced; the other members go back as they were first read,
    // which is why that copy must still be the current version.
    store::set_member(stored, "root", root);
    store::set_member(stored, "updated_at", now);
    store::write_file(file, store::pretty(stored));
  }

  // Name and creation time come from the stored design, with substitutes for files that lack them.
  DesignResult result{request.design_id,
                      store::string_member(stored, "name", "Refined Design"),
                      viewport,
                      json::canonical(std::move(root)),
                      json::canonical(tokens),
                      store::string_member(stored, "created_at", now),
                      usage_of(figures)};
  std::string out;
  write_design_result_object(out, result);
  return out;
}

std::string get_usage(const UsageArgs& args) {
  store::check_project_path(args.project_path);
  if (args.design_id) store::check_design_id(*args.design_id);
  const auto dir = store::designs_dir(args.project_path);
  std::string out = "[";
  // Reading and parsing come before the comma, so a file that is missing or is not JSON is passed
  // over without leaving a stray comma. An output longer than the opening bracket means a record
  // is already there.
  auto append = [&](const fs::path& file) {
    try {
      auto parsed = json::parse(store::read_text(file));
      if (!parsed) return;
      if (out.size() > 1) out += ',';
      json::Writer(out).any(*parsed);
    } catch (const std::exception&) {
    }
  };
  // Asking for one design still gives an array: one record, or "[]" when its usage file cannot be
  // read.
  if (args.design_id) {
    append(dir / *args.design_id / "usage.json");
    return out + "]";
  }
  // Records follow the order design_folders returns, and one bad file does not stop the others
  // from being listed.
  for (const std::string& id : store::design_folders(args.project_path)) append(dir / id / "usage.json");
  return out + "]";
}

}  // namespace corvanta::desktop::designer
