// The default design tokens and the built-in page templates. The trees are
// kept as JSON text without ids (easy to read against the pages they draw);
// every build parses one and gives each node a new id.

#include <stdexcept>

#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/unicode_case.h"
#include "designer/designer.h"
#include "designer/store.h"

namespace corvanta::desktop::designer {
namespace {

// Turns compiled-in JSON text into the values a new design starts from. load_template is the path
// that joins the parts: it takes a tree from template_tree, the tokens from default_design_tokens
// and a name from template_display_name, then writes them out as one JSON object. list_templates
// walks the same kTemplates table that template_tree searches, so one new entry there becomes both
// listed and loadable. The constants are the only shared state and each call parses them afresh,
// so a caller may change the value it gets. The compiler does not check the JSON; a syntax error
// shows when that text is first parsed.
constexpr std::string_view kDefaultTokens = R"tok({
"colors": {
  "primary": {"50": "#f0f9ff", "100": "#e0f2fe", "200": "#bae6fd", "300": "#7dd3fc", "400": "#38bdf8",
    "500": "#0ea5e9", "600": "#0284c7", "700": "#0369a1", "800": "#075985", "900": "#0c4a6e", "950": "#082f49"},
  "secondary": {"50": "#fdf4ff", "100": "#fae8ff", "200": "#f5d0fe", "300": "#f0abfc", "400": "#e879f9",
    "500": "#d946ef", "600": "#c026d3", "700": "#a21caf", "800": "#86198f", "900": "#701a75", "950": "#4a044e"},
  "accent": {"50": "#fff7ed", "100": "#ffedd5", "200": "#fed7aa", "300": "#fdba74", "400": "#fb923c",
    "500": "#f97316", "600": "#ea580c", "700": "#c2410c", "800": "#9a3412", "900": "#7c2d12", "950": "#431407"},
  "neutral": {"50": "#fafafa", "100": "#f4f4f5", "200": "#e4e4e7", "300": "#d4d4d8", "400": "#a1a1aa",
    "500": "#71717a", "600": "#52525b", "700": "#3f3f46", "800": "#27272a", "900": "#18181b", "950": "#09090b"},
  "success": "#22c55e", "warning": "#eab308", "error": "#ef4444"},
"typography": {
  "fontFamily": {"heading": "Inter, sans-serif", "body": "Inter, sans-serif", "mono": "JetBrains Mono, monospace"},
  "fontSize": {"xs": "0.75rem", "sm": "0.875rem", "base": "1rem", "lg": "1.125rem", "xl": "1.25rem",
    "2xl": "1.5rem", "3xl": "1.875rem", "4xl": "2.25rem"},
  "fontWeight": {"light": 300, "normal": 400, "medium": 500, "semibold": 600, "bold": 700},
  "lineHeight": {"tight": "1.25", "normal": "1.5", "relaxed": "1.75"}},
"spacing": {"1": "0.25rem", "2": "0.5rem", "3": "0.75rem", "4": "1rem", "5": "1.25rem", "6": "1.5rem",
  "8": "2rem", "10": "2.5rem", "12": "3rem", "16": "4rem"},
"borderRadius": {"none": "0", "sm": "0.125rem", "md": "0.375rem", "lg": "0.5rem", "xl": "0.75rem",
  "2xl": "1rem", "full": "9999px"},
"shadows": {"sm": "0 1px 2px 0 rgb(0 0 0 / 0.05)", "md": "0 4px 6px -1px rgb(0 0 0 / 0.1)",
  "lg": "0 10px 15px -3px rgb(0 0 0 / 0.1)", "xl": "0 20px 25px -5px rgb(0 0 0 / 0.1)"}
})tok";

// Placeholder people and addresses of the sample pages.
#define SAMPLE_NAME "Avery Lindqvist"
// Stands in for the picture in profile_page, whose avatar has an empty src, so it has to change
// together with SAMPLE_NAME, which that page prints below it.
#define SAMPLE_INITIALS "AL"
// Author of the second card in blog_layout, so that the two sample articles show different
// writers.
#define SECOND_NAME "Jonah Okafor"
// Placeholder of the email field in both settings_page and login_page; a change here reaches the
// two pages.
#define PERSONAL_EMAIL "avery@example.com"
// Placeholder of the email field in form_page alone.
#define CONTACT_FORM_EMAIL "you@example.com"
// Unlike the two addresses above, this one is the text of a node in form_page, so it is page
// content and not a hint inside an input.
#define COMPANY_EMAIL "hello@example.com"

// Result of blank_page_tree and also of template_tree for an id it does not know. The layout is
// stated twice, as props and as classes (gap 1rem beside gap-4, padding 2rem beside p-8), so a
// change to one needs the same change to the other. With no children it receives exactly one id
// when built.
constexpr std::string_view kBlank = R"({"node_type": "container",
"props": {"display": "flex", "flexDirection": "column", "gap": "1rem", "padding": "2rem", "minHeight": "100vh"},
"classes": ["flex", "flex-col", "gap-4", "p-8", "min-h-screen"], "children": []})";

// The views point at string literals, which live as long as the program, so entries can be passed
// on without copying the text.
struct Template {
  // Compared byte for byte in template_tree, so case matters. Words are joined by underscores
  // because template_display_name splits there to make the title.
  std::string_view id;
  // Leaves the program only through list_templates; a loaded design does not carry it.
  std::string_view description;
  // JSON text of one root object. A mistake in it makes only this template throw when it is
  // loaded; list_templates never parses it and would still offer the entry.
  std::string_view tree;
};

// The order here is the order list_templates reports. The first entry with a matching id wins, so
// a repeated id would be listed twice but only its first tree built. The sample macros are spliced
// in by closing the raw string and opening another: "author": ")" SECOND_NAME R"(", joins into one
// quoted JSON value. They go in unescaped, so a quote or backslash in a macro must already be
// escaped for JSON. The sequence )" inside a tree would end it early; the tokens hold rgb(...)
// values ending that way and therefore use the tok delimiter.
constexpr Template kTemplates[] = {
    {"landing_page", "Hero + features grid + CTA + footer", R"({"node_type": "container",
"props": {"display": "flex", "flexDirection": "column", "minHeight": "100vh"},
"classes": ["flex", "flex-col", "min-h-screen"], "children": [
 {"node_type": "navbar", "props": {"brand": "Brand", "links": ["Features", "Pricing", "About"], "ctaText": "Get Started", "variant": "light"},
  "classes": ["flex", "items-center", "justify-between", "px-6", "py-4", "border-b"], "children": []},
 {"node_type": "hero", "props": {"headline": "Build Something Amazing", "subtext": "The fastest way to ship your next project.",
   "ctaText": "Get Started", "ctaSecondaryText": "Learn More", "alignment": "center"},
  "classes": ["flex", "flex-col", "items-center", "py-24", "px-6", "text-center"], "children": []},
 {"node_type": "feature_grid", "props": {"columns": 3, "features": [
   {"icon": "zap", "title": "Lightning Fast", "description": "Built for speed and performance."},
   {"icon": "shield", "title": "Secure by Default", "description": "Enterprise-grade security built in."},
   {"icon": "code", "title": "Developer First", "description": "APIs and SDKs for every platform."}]},
  "classes": ["grid", "grid-cols-3", "gap-8", "px-6", "py-16"], "children": []},
 {"node_type": "footer", "props": {"brand": "Brand", "columns": [
   {"title": "Product", "links": ["Features", "Pricing", "Docs"]},
   {"title": "Company", "links": ["About", "Blog", "Careers"]},
   {"title": "Legal", "links": ["Privacy", "Terms"]}], "copyright": "2026 Brand. All rights reserved."},
  "classes": ["border-t", "px-6", "py-12"], "children": []}]})"},
    {"dashboard", "Sidebar + header + main content with cards", R"({"node_type": "container",
"props": {"display": "flex", "flexDirection": "row", "minHeight": "100vh"},
"classes": ["flex", "min-h-screen"], "children": [
 {"node_type": "sidebar", "props": {"items": [{"label": "Dashboard", "icon": "home", "active": true},
   {"label": "Analytics", "icon": "chart", "active": false}, {"label": "Settings", "icon": "gear", "active": false}],
   "collapsed": false, "position": "left"},
  "classes": ["w-64", "border-r", "bg-zinc-50", "dark:bg-zinc-900"], "children": []},
 {"node_type": "container", "props": {"display": "flex", "flexDirection": "column", "padding": "1.5rem", "gap": "1.5rem"},
  "classes": ["flex-1", "flex", "flex-col", "p-6", "gap-6"], "children": [
  {"node_type": "text", "props": {"text": "Dashboard", "fontSize": "1.5rem", "fontWeight": "700", "color": "#18181b"},
   "classes": ["text-2xl", "font-bold"], "children": []},
  {"node_type": "container", "props": {"display": "grid", "gap": "1rem"},
   "classes": ["grid", "grid-cols-3", "gap-4"], "children": []}]}]})"},
    {"form_page", "Header + form with inputs + submit button", R"({"node_type": "container",
"props": {"display": "flex", "flexDirection": "column", "minHeight": "100vh", "background": "#fafafa"},
"classes": ["flex", "flex-col", "min-h-screen", "bg-zinc-50"], "children": [
 {"node_type": "navbar", "props": {"brand": "Contact", "links": ["Home", "About"], "ctaText": "", "variant": "light"},
  "classes": ["border-b", "px-6", "py-4"], "children": []},
 {"node_type": "container", "props": {"display": "flex", "flexDirection": "row", "flex": "1", "gap": "3rem",
   "padding": "4rem 3rem", "maxWidth": "1000px", "margin": "0 auto", "width": "100%"},
  "classes": ["flex", "flex-1", "gap-12", "px-12", "py-16", "max-w-5xl", "mx-auto", "w-full"], "children": [
  {"node_type": "container", "props": {"display": "flex", "flexDirection": "column", "flex": "1"},
   "classes": ["flex-1", "flex", "flex-col"], "children": [
   {"node_type": "text", "props": {"text": "Get in Touch", "fontSize": "2rem", "fontWeight": "700", "color": "#18181b"},
    "classes": ["text-3xl", "font-bold", "mb-2"], "children": []},
   {"node_type": "text", "props": {"text": "We'd love to hear from you. Fill in the form and we'll get back within 24 hours.",
     "fontSize": "0.875rem", "color": "#71717a"},
    "classes": ["text-sm", "text-zinc-500", "mb-8"], "children": []},
   {"node_type": "form", "props": {"fields": [
     {"label": "Name", "type": "text", "placeholder": ")" SAMPLE_NAME R"(", "required": true},
     {"label": "Email", "type": "email", "placeholder": ")" CONTACT_FORM_EMAIL R"(", "required": true},
     {"label": "Subject", "type": "text", "placeholder": "How can we help?", "required": false},
     {"label": "Message", "type": "textarea", "placeholder": "Your message…", "required": true}],
     "submitText": "Send Message", "layout": "stacked"},
    "classes": ["space-y-4"], "children": []}]},
  {"node_type": "container", "props": {"display": "flex", "flexDirection": "column", "gap": "1.5rem", "width": "280px",
    "flexShrink": "0", "padding": "1.5rem", "background": "#f4f4f5", "borderRadius": "1rem"},
   "classes": ["w-72", "flex", "flex-col", "gap-6", "p-6", "bg-zinc-100", "rounded-2xl"], "children": [
   {"node_type": "text", "props": {"text": "Other ways to reach us", "fontSize": "0.875rem", "fontWeight": "600", "color": "#18181b"},
    "classes": ["text-sm", "font-semibold"], "children": []},
   {"node_type": "map_placeholder", "props": {"height": "180px", "borderRadius": "0.5rem", "label": "Our location"},
    "classes": ["rounded-lg", "overflow-hidden"], "children": []},
   {"node_type": "text", "props": {"text": ")" COMPANY_EMAIL R"(", "fontSize": "0.875rem", "color": "#0ea5e9"},
    "classes": ["text-sm", "text-blue-500"], "children": []}]}]}]})"},
    {"blog_layout", "Navbar + article + sidebar", R"({"node_type": "container",
"props": {"display": "flex", "flexDirection": "column", "minHeight": "100vh"},
"classes": ["flex", "flex-col", "min-h-screen"], "children": [
 {"node_type": "navbar", "props": {"brand": "Blog", "links": ["Home", "Archive", "About"], "ctaText": "Subscribe", "variant": "light"},
  "classes": ["border-b", "px-6", "py-4"], "children": []},
 {"node_type": "container", "props": {"display": "flex", "flexDirection": "row", "flex": "1", "gap": "2rem",
   "padding": "2rem 3rem", "maxWidth": "1200px", "margin": "0 auto", "width": "100%"},
  "classes": ["flex", "flex-1", "gap-8", "px-12", "py-8", "max-w-6xl", "mx-auto", "w-full"], "children": [
  {"node_type": "container", "props": {"display": "grid", "gap": "1.5rem", "flex": "1"},
   "classes": ["flex-1", "grid", "gap-6"], "children": [
   {"node_type": "card", "props": {"title": "Getting Started with Design Systems",
     "excerpt": "Learn how to build scalable, consistent UIs using a structured token system.",
     "date": "Jan 15, 2026", "author": ")" SAMPLE_NAME R"(", "tag": "Design"},
    "classes": ["rounded-xl", "border", "p-6"], "children": []},
   {"node_type": "card", "props": {"title": "Performance Optimization Tips",
     "excerpt": "Practical techniques for shipping fast React apps to production.",
     "date": "Jan 8, 2026", "author": ")" SECOND_NAME R"(", "tag": "Engineering"},
    "classes": ["rounded-xl", "border", "p-6"], "children": []}]},
  {"node_type": "container", "props": {"display": "flex", "flexDirection": "column", "gap": "1rem", "width": "260px", "flexShrink": "0"},
   "classes": ["w-64", "flex", "flex-col", "gap-4"], "children": [
   {"node_type": "card", "props": {"title": "About", "body": "A blog about design, engineering, and building great products."},
    "classes": ["rounded-xl", "border", "p-4"], "children": []},
   {"node_type": "card", "props": {"title": "Tags", "tags": ["Design", "Engineering", "Product", "AI"]},
    "classes": ["rounded-xl", "border", "p-4"], "children": []}]}]}]})"},
    {"pricing_page", "Header + 3 pricing cards + FAQ", R"({"node_type": "container",
"props": {"display": "flex", "flexDirection": "column", "minHeight": "100vh", "background": "#fafafa"},
"classes": ["flex", "flex-col", "min-h-screen", "bg-zinc-50"], "children": [
 {"node_type": "text", "props": {"text": "Simple, transparent pricing", "fontSize": "2.25rem", "fontWeight": "800",
   "textAlign": "center", "color": "#18181b"},
  "classes": ["text-4xl", "font-extrabold", "text-center", "mt-16", "mb-4"], "children": []},
 {"node_type": "text", "props": {"text": "Start for free, scale as you grow.", "fontSize": "1.125rem", "textAlign": "center", "color": "#71717a"},
  "classes": ["text-lg", "text-center", "text-zinc-500", "mb-12"], "children": []},
 {"node_type": "container", "props": {"display": "grid", "gap": "1.5rem", "padding": "0 2rem 4rem"},
  "classes": ["grid", "grid-cols-3", "gap-6", "px-8", "pb-16"], "children": [
  {"node_type": "card", "props": {"title": "Starter", "price": "$0", "period": "/month",
    "features": ["5 projects", "1 GB storage", "Community support"], "ctaText": "Get started", "variant": "outline"},
   "classes": ["p-8", "rounded-2xl", "border"], "children": []},
  {"node_type": "card", "props": {"title": "Pro", "price": "$29", "period": "/month",
    "features": ["Unlimited projects", "50 GB storage", "Priority support", "Advanced analytics"],
    "ctaText": "Start free trial", "variant": "primary", "highlighted": true},
   "classes": ["p-8", "rounded-2xl", "border-2", "border-blue-500", "shadow-xl"], "children": []},
  {"node_type": "card", "props": {"title": "Enterprise", "price": "Custom", "period": "",
    "features": ["Everything in Pro", "SSO / SAML", "SLA guarantee", "Dedicated support"],
    "ctaText": "Contact sales", "variant": "outline"},
   "classes": ["p-8", "rounded-2xl", "border"], "children": []}]}]})"},
    {"settings_page", "Sidebar nav + form sections", R"({"node_type": "container",
"props": {"display": "flex", "flexDirection": "row", "minHeight": "100vh"},
"classes": ["flex", "min-h-screen"], "children": [
 {"node_type": "sidebar", "props": {"items": [{"label": "General", "icon": "gear", "active": true},
   {"label": "Account", "icon": "user", "active": false}, {"label": "Notifications", "icon": "bell", "active": false},
   {"label": "Security", "icon": "shield", "active": false}, {"label": "Billing", "icon": "credit-card", "active": false}],
   "collapsed": false, "position": "left"},
  "classes": ["w-56", "border-r", "bg-zinc-50", "dark:bg-zinc-900"], "children": []},
 {"node_type": "container", "props": {"display": "flex", "flexDirection": "column", "flex": "1", "padding": "2rem",
   "gap": "1.5rem", "maxWidth": "640px"},
  "classes": ["flex-1", "flex", "flex-col", "p-8", "gap-6"], "children": [
  {"node_type": "text", "props": {"text": "General Settings", "fontSize": "1.5rem", "fontWeight": "700", "color": "#18181b"},
   "classes": ["text-2xl", "font-bold", "mb-2"], "children": []},
  {"node_type": "form", "props": {"fields": [
    {"label": "Display Name", "type": "text", "placeholder": "Your name", "required": true},
    {"label": "Email", "type": "email", "placeholder": ")" PERSONAL_EMAIL R"(", "required": true},
    {"label": "Bio", "type": "textarea", "placeholder": "Tell us about yourself", "required": false}],
    "submitText": "Save Changes", "layout": "stacked"},
   "classes": ["space-y-4"], "children": []}]}]})"},
    {"login_page", "Centered card with logo, inputs, buttons", R"({"node_type": "container",
"props": {"display": "flex", "justifyContent": "center", "alignItems": "center", "minHeight": "100vh", "background": "#f4f4f5"},
"classes": ["flex", "items-center", "justify-center", "min-h-screen", "bg-zinc-100"], "children": [
 {"node_type": "card", "props": {"padding": "2rem", "shadow": "lg", "borderRadius": "xl", "background": "#ffffff"},
  "classes": ["w-full", "max-w-md", "p-8", "shadow-lg", "rounded-xl", "bg-white"], "children": [
  {"node_type": "text", "props": {"text": "Welcome back", "fontSize": "1.5rem", "fontWeight": "700", "color": "#18181b", "textAlign": "center"},
   "classes": ["text-2xl", "font-bold", "text-center", "mb-6"], "children": []},
  {"node_type": "form", "props": {"fields": [
    {"label": "Email", "type": "email", "placeholder": ")" PERSONAL_EMAIL R"(", "required": true},
    {"label": "Password", "type": "password", "placeholder": "Enter password", "required": true}],
    "submitText": "Sign In", "layout": "stacked"},
   "classes": ["space-y-4"], "children": []}]}]})"},
    {"profile_page", "Header + avatar + info cards",
     R"({"node_type": "container",
"props": {"display": "flex", "flexDirection": "column", "minHeight": "100vh", "background": "#fafafa"},
"classes": ["flex", "flex-col", "min-h-screen", "bg-zinc-50"], "children": [
 {"node_type": "container", "props": {"display": "flex", "flexDirection": "column", "alignItems": "center",
   "padding": "3rem 1rem 1.5rem", "gap": "1rem"},
  "classes": ["flex", "flex-col", "items-center", "pt-12", "pb-6", "gap-4"], "children": [
  {"node_type": "avatar", "props": {"size": "xl", "src": "", "fallback": ")" SAMPLE_INITIALS R"(", "rounded": "full"},
   "classes": ["w-24", "h-24", "rounded-full", "ring-4", "ring-white", "shadow-lg"], "children": []},
  {"node_type": "text", "props": {"text": ")" SAMPLE_NAME
     R"(", "fontSize": "1.5rem", "fontWeight": "700", "color": "#18181b"},
   "classes": ["text-2xl", "font-bold"], "children": []},
  {"node_type": "text", "props": {"text": "Product Designer · San Francisco, CA", "fontSize": "0.875rem", "color": "#71717a"},
   "classes": ["text-sm", "text-zinc-500"], "children": []},
  {"node_type": "container", "props": {"display": "flex", "gap": "2rem"},
   "classes": ["flex", "gap-8", "mt-2"], "children": [
   {"node_type": "stat", "props": {"label": "Projects", "value": "42"}, "classes": ["text-center"], "children": []},
   {"node_type": "stat", "props": {"label": "Followers", "value": "1.2k"}, "classes": ["text-center"], "children": []},
   {"node_type": "stat", "props": {"label": "Following", "value": "280"}, "classes": ["text-center"], "children": []}]}]},
 {"node_type": "container", "props": {"display": "flex", "flexDirection": "column", "gap": "1rem", "padding": "0 2rem 2rem",
   "maxWidth": "640px", "margin": "0 auto", "width": "100%"},
  "classes": ["flex", "flex-col", "gap-4", "px-8", "pb-8", "max-w-2xl", "mx-auto", "w-full"], "children": [
  {"node_type": "text", "props": {"text": "Recent Activity", "fontSize": "1.125rem", "fontWeight": "600", "color": "#18181b"},
   "classes": ["text-lg", "font-semibold", "mb-2"], "children": []},
  {"node_type": "activity_feed", "props": {"items": [
    {"type": "commit", "text": "Pushed 3 commits to main", "time": "2h ago"},
    {"type": "pr", "text": "Opened PR: Redesign onboarding flow", "time": "1d ago"},
    {"type": "comment", "text": "Commented on issue #42", "time": "2d ago"}]},
   "classes": ["space-y-3"], "children": []}]}]})"},
};

// Walks the tree depth first, a parent before its children, changing it in place. Each node must
// be an object, as set_member asks for its members. Only entries of "children" count as nodes:
// login_page gets four ids (root, card, text, form), while the fields in the form's props get
// none.
void give_ids(json::Value& node) {
  // An id already present is replaced, not kept, so running this on a finished tree would renumber
  // it.
  store::set_member(node, "id", store::new_id());
  // The lookup comes after set_member because adding a member can move the others in memory and
  // leave an earlier pointer dangling. find hands back a pointer to const; casting that away is
  // allowed since node itself is not const. A node without "children" ends the descent here.
  if (auto* children = const_cast<json::Value*>(node.find("children")))
    for (auto& child : children->as_array()) give_ids(child);
}

// Two builds of the same text have equal content but different ids, so one design can hold both
// without its nodes clashing.
json::Value build(std::string_view tree) {
  auto parsed = json::parse(tree);
  // A logic_error, where store::parse_or_throw uses runtime_error: the text is part of the
  // program, so no user input can cause this failure.
  if (!parsed) throw std::logic_error("a built-in template does not parse: " + parsed.error().to_string());
  // Moves the tree out of the parse result rather than copying it; parsed must not be read after
  // this.
  json::Value root = std::move(parsed).value();
  give_ids(root);
  // Comes after give_ids because set_member appends a new "id" behind the existing members.
  // Ordering the members last puts it in its place: children, classes, id, node_type, props.
  return json::canonical(std::move(root));
}

}  // namespace

// Parsed like a tree but without give_ids, since tokens are not nodes. The member order is that of
// bytes, not of numbers: the shades of "primary" come out as 100, 200, 300, 400, 50, 500 and so on
// up to 950. Code that shows them as a scale has to sort them itself.
json::Value default_design_tokens() {
  auto parsed = json::parse(kDefaultTokens);
  if (!parsed) throw std::logic_error("the default tokens do not parse: " + parsed.error().to_string());
  return json::canonical(std::move(parsed).value());
}

// Each call yields a separate root with its own id, so the result can be used for several pages.
json::Value blank_page_tree() { return build(kBlank); }

// A plain search through the table, which is short enough to need no index. Only the matching tree
// is parsed.
json::Value template_tree(std::string_view template_id) {
  for (const auto& t : kTemplates)
    if (t.id == template_id) return build(t.tree);
  // An unknown or empty id is not an error: the caller gets a blank page and no sign that nothing
  // matched.
  return blank_page_tree();
}

// Splits at underscores, raises the first letter of each piece and joins the pieces with spaces.
// For "landing_page" the first underscore is at 7, giving "Landing"; the search goes on from 8,
// finds no other, and "Page" ends the name: "Landing Page". It does not consult kTemplates, so any
// text is accepted, and an empty id gives an empty name.
std::string template_display_name(std::string_view template_id) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = template_id.find('_', start);
    // npos as the length means the rest of the text; otherwise the length stops short of the
    // underscore. After a trailing underscore start equals the size, for which substr returns an
    // empty view; it would throw only beyond that.
    const std::string_view piece = template_id.substr(start, end == std::string_view::npos ? end : end - start);
    // Two underscores in a row, or one at either end, make an empty piece with no first letter to
    // raise. Its separator is still written, so "a__b" becomes "A  B" with two spaces.
    if (!piece.empty()) {
      std::size_t i = 0;
      // Called only to move i past the first character; the returned code point is not needed.
      // Counting in code points keeps a letter of several bytes whole, where raising piece[0]
      // alone would split it.
      text::next_code_point(piece, i);
      out += text::to_upper(piece.substr(0, i));
      // The remainder keeps its case: "login_PAGE" becomes "Login PAGE".
      out += piece.substr(i);
    }
    // Leaves before the space is added, so a separator stands only between pieces and not after
    // the last one.
    if (end == std::string_view::npos) break;
    out += ' ';
    start = end + 1;
  }
  return out;
}

// Answers with a JSON array of objects. "name" holds the raw id, the value load_template expects
// as template_id, and not the title made by template_display_name.
std::string list_templates() {
  std::string out = "[";
  for (const auto& t : kTemplates) {
    // The text starts as "[" with size 1, so a greater size means an entry has been written and a
    // comma is due.
    if (out.size() > 1) out += ',';
    // The members are given in byte order by hand, which matches the order of the canonical values
    // elsewhere without a call to canonical.
    json::Value entry(json::Object{{"description", t.description}, {"name", t.id}});
    out += json::to_string(entry);
  }
  return out + "]";
}

// Builds a design in memory and returns its JSON; nothing is written to the project, whose path is
// only checked. A refused path throws std::runtime_error before any parsing. template_id is not
// checked: an unknown one gives a blank page under the name made from it, so "my_page" yields an
// empty design called "My Page".
std::string load_template(const LoadTemplateArgs& args) {
  store::check_project_path(args.project_path);
  TemplateDesign d;
  d.root = template_tree(args.template_id);
  d.tokens = default_design_tokens();
  // list_designs sorts by comparing updated_at as text, so stamps have to keep one common form for
  // the newest design to come first.
  d.created_at = text::now_rfc3339(text::kPlusZero);
  // Copied, not read from the clock again, so a new design has two equal times and does not look
  // edited.
  d.updated_at = d.created_at;
  // Separate from the ids of the nodes. Loading the same template twice gives two designs, and the
  // hex digits and hyphens of a UUID pass validate_design_id when the id comes back.
  d.id = store::new_id();
  d.name = template_display_name(args.template_id);
  // The same value list_designs assumes for a stored design that has no viewport.
  d.viewport = "desktop";
  std::string out;
  write_template_design_object(out, d);
  return out;
}

}  // namespace corvanta::desktop::designer
