#pragma once
// The sidekick's page designer: design ids, component names, the default
// design tokens, the style guides and the page templates. Each design is
// one JSON document, <project>/.corvanta/designs/<id>/design.json.
//
// The desktop application's designer has templates and tokens of its own
// (more templates, more spacing steps, other sample texts); the two are kept
// apart so that neither changes the other's documents.

#include <string>
#include <string_view>

#include "corvanta/json/value.h"

namespace corvanta::sidekick::tools::designer {

// Throws ToolError "Invalid design_id: {id}" unless `id` is not empty and
// every character is a Unicode letter or digit, "-" or "_" (so it can never
// name a parent folder or several components).
void validate_design_id(std::string_view id);

// The name's words (split at Unicode white space), each with its first
// character upper-cased by the full mapping (ß gives SS), joined: "my
// landing page" gives "MyLandingPage", "hello-world app" "Hello-worldApp".
std::string to_component_name(std::string_view name);

// A name a React component may carry: to_component_name's letters, digits
// and "_" only, "D" before a leading digit, "Design" when nothing is left.
std::string react_component_name(std::string_view name);

// The tokens of every new design (members in key order).
json::Value default_design_tokens();
// The default tokens changed for "dark", "playful", "corporate" and
// "glassmorphism"; any other name gives them unchanged.
json::Value style_guide_tokens(std::string_view guide);
// The root node of a new page: the tree of "dashboard", "login_page" or
// "landing_page", else the blank page; every node gets a new random id.
json::Value template_tree(std::string_view name);

// Where the exported and preview pages load their styling script from:
// CORVANTA_DESIGNER_STYLE_URL when set, else the Tailwind CSS browser build
// on its public CDN.
std::string default_style_url();

}  // namespace corvanta::sidekick::tools::designer
