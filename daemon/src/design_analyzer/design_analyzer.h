#pragma once
// The design store: page designs (PNG, JPEG, SVG, PDF, Figma exports) that
// clients upload for their projects, their analysis into a small structured
// spec, and starter components generated from a spec.
//
// Uploads and specs live in memory for the daemon's run; the uploaded files
// stay in one folder of the application data for all projects (not the
// per-project designs of the desktop designer). Everything here is
// synchronous: the router calls the handlers on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::design_analyzer {

enum class DesignFormat : unsigned char { Png, Jpg, Svg, Pdf, FigmaExport };
std::string_view to_string(DesignFormat format);

struct UploadedDesign {
  std::string id;          // version-4 UUID
  std::string project_id;  // as the client sent it; not looked up
  std::string filename;    // as the client sent it
  DesignFormat format = DesignFormat::Png;
  std::string file_path;          // the stored file (not-UTF-8 bytes as U+FFFD)
  std::uint64_t uploaded_at = 0;  // seconds since the Unix epoch
  std::uint64_t size_bytes = 0;
};

struct LayoutSection {
  std::string name;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
struct DesignLayout {
  std::uint32_t width = 0, height = 0;
  std::string structure;  // "svg-document", "unknown" or "raster-image:<path>"
  std::vector<LayoutSection> sections;
};
struct DesignColor {
  std::string hex;   // "#" and 3 or 6 lower-case hex digits
  std::string role;  // fill, stroke, background, foreground
};
struct TypographyStyle {
  std::string element, font_family;
  std::uint32_t font_size = 0, font_weight = 0;
  std::string color;
};
struct DetectedComponent {
  std::string kind;  // rect, text, circle
  std::string label;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  std::map<std::string, std::string> properties;
};
struct SpacingScale {
  std::uint32_t base_unit = 0;
  std::vector<std::uint32_t> padding_common, margin_common, gap_common;
};
struct DesignSpec {
  std::string design_id;
  DesignLayout layout;
  std::vector<DesignColor> colors;
  std::vector<TypographyStyle> typography;
  std::vector<DetectedComponent> components;
  SpacingScale spacing;
};

// The daemon's one store of uploads and specs. One plain lock guards all
// three fields together; nothing is saved, so both maps start empty at
// every run while the files of earlier uploads stay in designs_dir.
struct DesignAnalyzer {
  explicit DesignAnalyzer(std::string designs_dir) : designs_dir(std::move(designs_dir)) {}

  std::mutex mutex;
  const std::string designs_dir;
  std::unordered_map<std::string, UploadedDesign> designs;  // by id
  std::unordered_map<std::string, DesignSpec> specs;        // by design id
};

// The daemon's store; throws std::runtime_error when the state has none.
DesignAnalyzer& analyzer_of(DaemonState& state);

// files::app_data_dir() / "designs", as text; "./corvanta/designs" when no
// home folder is known. The folder is made by the first upload, not here.
std::string default_designs_dir();

// The largest design file an analysis reads: what the largest WebSocket
// message (64 MiB) can carry as Base64. A bigger file in the folder was not
// uploaded here and reads as empty text.
inline constexpr std::size_t kMaxDesignFileBytes = 48 * 1024 * 1024;

// The format named by the lower-cased end of `filename`, or none.
std::optional<DesignFormat> design_format(std::string_view filename);
// "{first 8 characters of id}_{last component of filename}.{its extension,
// case kept, or "bin"}".
std::string stored_file_name(std::string_view id, std::string_view filename);

// Compact JSON array of the designs, members in record order.
std::string write_designs_value(const std::vector<UploadedDesign>& designs);

// Analysis.
DesignSpec default_design_spec(std::string design_id);
DesignSpec raster_design_spec(std::string design_id, std::string_view file_path);
DesignSpec analyze_svg(std::string design_id, std::string_view text);
// The number of the first `name="…"` in `text` (also the tail of a longer
// name: "width" finds stroke-width), "px" suffixes dropped, read as a 32-bit
// float and cut to an unsigned integer (saturating; negative and NaN are 0).
std::optional<std::uint32_t> extract_numeric_attr(std::string_view text, std::string_view name);
// The spec's compact JSON text, members in declaration order.
std::string write_design_spec_value(const DesignSpec& spec);

// Code generation.
enum class DesignFramework : unsigned char { React, Vue, Svelte, HtmlCss, NextJs, Astro };
std::string_view to_string(DesignFramework framework);
// "react" when absent; otherwise the lower-cased text's framework, HtmlCss
// for any text no framework is named by.
DesignFramework parse_design_framework(const std::optional<std::string>& framework);
struct DesignCodeOptions {
  DesignFramework framework = DesignFramework::React;
  std::string style_approach;
  std::optional<std::string> component_library;
};
DesignCodeOptions design_code_options(DesignFramework framework, const std::optional<std::string>& component_library);
std::string build_design_code_prompt(const DesignSpec& spec, const DesignCodeOptions& options);
// The framework's scaffold text (React and NextJs embed the prompt).
std::string design_scaffold(const DesignSpec& spec, const DesignCodeOptions& options);

// The request handlers. Each answers exactly one response.
protocol::WsResponse handle_upload_design(DaemonState& state, const std::string& project_id,
                                          const std::string& filename, const std::string& data_base64);
protocol::WsResponse handle_list_designs(DesignAnalyzer& analyzer, const std::string& project_id);
protocol::WsResponse handle_analyze_design(DaemonState& state, const std::string& design_id);
protocol::WsResponse handle_get_design_spec(DesignAnalyzer& analyzer, const std::string& design_id);
protocol::WsResponse handle_generate_design_code(DaemonState& state, const std::string& design_id,
                                                 const std::optional<std::string>& framework,
                                                 const std::optional<std::string>& component_library);

}  // namespace corvanta::daemon::design_analyzer
