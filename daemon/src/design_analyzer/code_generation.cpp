// Starter components from a design spec: one fixed template per framework,
// filled with the design's id and canvas size. No model is called; the
// React template carries a prompt built from the whole spec, for the user
// to hand to one.

#include <fmt/format.h>

#include "corvanta/text/unicode_case.h"
#include "design_analyzer/design_analyzer.h"

namespace corvanta::daemon::design_analyzer {
namespace {

std::string u32_list(const std::vector<std::uint32_t>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

}  // namespace

std::string_view to_string(DesignFramework framework) {
  switch (framework) {
    case DesignFramework::React: return "React";
    case DesignFramework::Vue: return "Vue";
    case DesignFramework::Svelte: return "Svelte";
    case DesignFramework::HtmlCss: return "HtmlCss";
    case DesignFramework::NextJs: return "NextJs";
    case DesignFramework::Astro: return "Astro";
  }
  return "HtmlCss";
}

DesignFramework parse_design_framework(const std::optional<std::string>& framework) {
  const std::string name = framework ? text::to_lower(*framework) : "react";
  if (name == "react") return DesignFramework::React;
  if (name == "vue") return DesignFramework::Vue;
  if (name == "svelte") return DesignFramework::Svelte;
  if (name == "next" || name == "nextjs") return DesignFramework::NextJs;
  if (name == "astro") return DesignFramework::Astro;
  return DesignFramework::HtmlCss;
}

DesignCodeOptions design_code_options(DesignFramework framework, const std::optional<std::string>& component_library) {
  DesignCodeOptions options;
  options.framework = framework;
  options.component_library = component_library;
  if (component_library) {
    options.style_approach = *component_library;
  } else {
    const bool react = framework == DesignFramework::React || framework == DesignFramework::NextJs;
    options.style_approach = react ? "css-modules" : "css";
  }
  return options;
}

std::string build_design_code_prompt(const DesignSpec& spec, const DesignCodeOptions& options) {
  std::string p;
  auto line = [&p](std::string_view text) {
    p += text;
    p += '\n';
  };
  line("Generate production-ready code from the following design description.");
  line("");
  line(fmt::format("Target Framework: {}", to_string(options.framework)));
  line(fmt::format("Style Approach: {}", options.style_approach));
  if (options.component_library) line(fmt::format("Component Library: {}", *options.component_library));
  line("");
  const auto& layout = spec.layout;
  line(fmt::format("Layout: {}x{} \u2014 structure: {}", layout.width, layout.height, layout.structure));
  if (!layout.sections.empty()) {
    line("Sections:");
    for (const auto& s : layout.sections)
      line(fmt::format("  - {} at ({},{}) {}x{}", s.name, s.x, s.y, s.width, s.height));
  }
  line("");
  if (!spec.colors.empty()) {
    line("Colors:");
    for (const auto& c : spec.colors) line(fmt::format("  - {} ({})", c.hex, c.role));
    line("");
  }
  if (!spec.typography.empty()) {
    line("Typography:");
    for (const auto& t : spec.typography)
      line(fmt::format("  - {}: {} {}px weight {} color {}", t.element, t.font_family, t.font_size, t.font_weight,
                       t.color));
    line("");
  }
  if (!spec.components.empty()) {
    line("Detected Components:");
    for (const auto& c : spec.components) {
      line(fmt::format("  - {} \"{}\" at ({},{}) {}x{}", c.kind, c.label, c.x, c.y, c.width, c.height));
      for (const auto& [key, value] : c.properties) line(fmt::format("      {}: {}", key, value));
    }
    line("");
  }
  const auto& spacing = spec.spacing;
  line(fmt::format("Base spacing unit: {}px", spacing.base_unit));
  if (!spacing.padding_common.empty()) line(fmt::format("Common paddings: {}", u32_list(spacing.padding_common)));
  if (!spacing.margin_common.empty()) line(fmt::format("Common margins: {}", u32_list(spacing.margin_common)));
  if (!spacing.gap_common.empty()) line(fmt::format("Common gaps: {}", u32_list(spacing.gap_common)));
  line("");
  line("Please generate clean, well-structured, production-ready code.");
  line("Use semantic HTML elements where appropriate.");
  line("Include responsive styles and accessibility attributes.");
  return p;
}

std::string design_scaffold(const DesignSpec& spec, const DesignCodeOptions& options) {
  const auto& id = spec.design_id;
  const auto width = spec.layout.width;
  const auto height = spec.layout.height;
  switch (options.framework) {
    case DesignFramework::React:
    case DesignFramework::NextJs:
      return fmt::format(
          "// Auto-generated scaffold for design {}\n"
          "// Framework: {}\n"
          "// TODO: pass the prompt below to your LLM\n"
          "/*\n"
          "{}\n"
          "*/\n"
          "\n"
          "export default function DesignComponent() {{\n"
          "  return (\n"
          "    <div style={{{{ width: '{}px', height: '{}px' }}}}>\n"
          "      {{/* Generated from design spec */}}\n"
          "    </div>\n"
          "  );\n"
          "}}\n",
          id, to_string(options.framework), build_design_code_prompt(spec, options), width, height);
    case DesignFramework::Vue:
      return fmt::format(
          "<!-- Auto-generated scaffold for design {} -->\n"
          "<template>\n"
          "  <div :style=\"{{ width: '{}px', height: '{}px' }}\">\n"
          "    <!-- Generated from design spec -->\n"
          "  </div>\n"
          "</template>\n"
          "\n"
          "<script setup>\n"
          "// TODO: implement component\n"
          "</script>\n",
          id, width, height);
    case DesignFramework::HtmlCss:
    case DesignFramework::Svelte:
    case DesignFramework::Astro: break;
  }
  return fmt::format(
      "<!-- Auto-generated scaffold for design {} -->\n"
      "<div style=\"width:{}px;height:{}px\">\n"
      "  <!-- Generated from design spec -->\n"
      "</div>\n",
      id, width, height);
}

}  // namespace corvanta::daemon::design_analyzer
