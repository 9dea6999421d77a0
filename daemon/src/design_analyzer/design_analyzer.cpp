// The design store's requests: upload and listing, analysis, reading a spec
// and generating code from it.

#include "design_analyzer/design_analyzer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "corvanta/crypto/crypto.h"
#include "corvanta/files/files.h"
#include "corvanta/files/private.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::design_analyzer {
namespace fs = std::filesystem;
using protocol::EventKind;
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

void publish(DaemonState& state, protocol::WsEvent event) {
  if (state.event_bus) state.event_bus->publish(std::move(event));
}

template <class T>
std::uint32_t count_of(const std::vector<T>& items) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(items.size(), UINT32_MAX));
}

std::uint64_t seconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The upload's failures after decoding: "Failed to upload design: {}".
struct UploadFailure {
  std::string message;
};

// Folder creation, file write and record insert under the store's lock, so
// that two uploads never interleave their records or events.
UploadedDesign store_upload(DesignAnalyzer& analyzer, const std::string& project_id, const std::string& filename,
                            const std::string& bytes) {
  const auto format = design_format(filename);
  if (!format) throw UploadFailure{fmt::format("Unsupported design format: {}", filename)};
  const fs::path folder(analyzer.designs_dir);
  try {
    files::make_private_folder(folder);
  } catch (const std::system_error& e) {
    throw UploadFailure{fmt::format("Failed to create designs directory: {}", e.code().message())};
  }

  UploadedDesign design;
  design.id = crypto::new_uuid();
  const std::string name = stored_file_name(design.id, filename);
  // a NUL would end the name early at the system call and store the file
  // under another name than the one recorded
  if (name.find('\0') != std::string::npos)
    throw UploadFailure{"Failed to write design file: file name contained an unexpected NUL byte"};
  const fs::path path = folder / name;
  try {
    files::write_atomic(path, bytes, 0600);
  } catch (const std::system_error& e) {
    throw UploadFailure{fmt::format("Failed to write design file: {}", e.code().message())};
  }
  design.project_id = project_id;
  design.filename = filename;
  design.format = *format;
  design.file_path = text::utf8_lossy(path.native());
  design.uploaded_at = seconds_since_epoch();
  design.size_bytes = bytes.size();
  analyzer.designs.emplace(design.id, design);
  return design;
}

// The stored file's text, or empty text when it cannot be read, is larger
// than any upload or is not UTF-8: the analysis then sees no content.
std::string read_design_text(const std::string& file_path) {
  std::string text;
  try {
    text = files::read_regular(file_path, kMaxDesignFileBytes);
  } catch (const std::system_error&) {
    return {};
  }
  return text::is_valid_utf8(text) ? text : std::string{};
}

WsResponse spec_result(const std::string& design_id, std::string spec_text) {
  return WsResponse{{ResponseKind::DesignSpecResult, protocol::DesignSpecData{design_id, std::move(spec_text)}}};
}

}  // namespace

DesignAnalyzer& analyzer_of(DaemonState& state) {
  if (!state.design_analyzer) throw std::runtime_error("the design store is not set up");
  return *state.design_analyzer;
}

std::string_view to_string(DesignFormat format) {
  switch (format) {
    case DesignFormat::Png: return "Png";
    case DesignFormat::Jpg: return "Jpg";
    case DesignFormat::Svg: return "Svg";
    case DesignFormat::Pdf: return "Pdf";
    case DesignFormat::FigmaExport: return "FigmaExport";
  }
  return "Png";
}

std::string default_designs_dir() {
  fs::path folder;
  try {
    folder = files::app_data_dir() / "designs";
  } catch (const std::exception&) {
    // no home folder: below the working folder rather than nowhere
    folder = fs::path(".") / "corvanta" / "designs";
  }
  return text::utf8_lossy(folder.native());
}

std::optional<DesignFormat> design_format(std::string_view filename) {
  const std::string lower = text::to_lower(filename);
  const std::string_view name = lower;
  if (name.ends_with(".png")) return DesignFormat::Png;
  if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return DesignFormat::Jpg;
  if (name.ends_with(".svg")) return DesignFormat::Svg;
  if (name.ends_with(".pdf")) return DesignFormat::Pdf;
  if (name.ends_with(".fig") || name.ends_with(".figma")) return DesignFormat::FigmaExport;
  return std::nullopt;
}

std::string stored_file_name(std::string_view id, std::string_view filename) {
  const auto slash = filename.rfind('/');
  const auto component = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  // a name whose only dot leads it (".png") has no extension
  const auto dot = component.rfind('.');
  const auto extension = dot == std::string_view::npos || dot == 0 ? std::string_view("bin") : component.substr(dot + 1);
  return fmt::format("{}_{}.{}", id.substr(0, 8), component, extension);
}

std::string write_designs_value(const std::vector<UploadedDesign>& designs) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& d : designs) {
    w.begin_object().field("id", d.id).field("project_id", d.project_id).field("filename", d.filename);
    w.field("format", to_string(d.format)).field("file_path", d.file_path);
    w.field("uploaded_at", d.uploaded_at).field("size_bytes", d.size_bytes).end_object();
  }
  w.end_array();
  return out;
}

WsResponse handle_upload_design(DaemonState& state, const std::string& project_id, const std::string& filename,
                                const std::string& data_base64) {
  std::string why;
  auto bytes = crypto::base64_decode(data_base64, why);
  if (!bytes) return protocol::error_response(400, fmt::format("Invalid base64 data: {}", why), true);

  auto& analyzer = analyzer_of(state);
  std::lock_guard lock(analyzer.mutex);
  UploadedDesign design;
  try {
    design = store_upload(analyzer, project_id, filename, *bytes);
  } catch (const UploadFailure& f) {
    return protocol::error_response(500, fmt::format("Failed to upload design: {}", f.message), true);
  }
  publish(state,
          protocol::WsEvent{{EventKind::DesignUploaded, protocol::DesignUploadedData{design.id, project_id, filename}}});
  return WsResponse{{ResponseKind::DesignUploadResult, protocol::DesignIdData{design.id}}};
}

WsResponse handle_list_designs(DesignAnalyzer& analyzer, const std::string& project_id) {
  std::lock_guard lock(analyzer.mutex);
  std::vector<UploadedDesign> found;
  for (const auto& [id, design] : analyzer.designs) {
    if (design.project_id == project_id) found.push_back(design);
  }
  // oldest upload first
  std::sort(found.begin(), found.end(), [](const UploadedDesign& a, const UploadedDesign& b) {
    return std::tie(a.uploaded_at, a.id) < std::tie(b.uploaded_at, b.id);
  });
  return WsResponse{{ResponseKind::DesignsList, protocol::DesignsListData{write_designs_value(found)}}};
}

WsResponse handle_analyze_design(DaemonState& state, const std::string& design_id) {
  auto& analyzer = analyzer_of(state);
  std::optional<UploadedDesign> design;
  {
    std::lock_guard lock(analyzer.mutex);
    if (auto it = analyzer.designs.find(design_id); it != analyzer.designs.end()) design = it->second;
  }
  if (!design) return protocol::error_response(404, fmt::format("Design {} not found", design_id), true);

  // the file is read and scanned without the lock: uploads go on meanwhile
  DesignSpec spec;
  switch (design->format) {
    case DesignFormat::Png:
    case DesignFormat::Jpg: spec = raster_design_spec(design_id, design->file_path); break;
    case DesignFormat::Svg: spec = analyze_svg(design_id, read_design_text(design->file_path)); break;
    case DesignFormat::Pdf:
    case DesignFormat::FigmaExport: spec = default_design_spec(design_id); break;
  }
  std::string text = write_design_spec_value(spec);
  // every subscriber gets the counts; the one who wants the design spec asks for it
  protocol::DesignAnalyzedData summary{design_id,
                                       spec.layout.width,
                                       spec.layout.height,
                                       spec.layout.structure,
                                       count_of(spec.colors),
                                       count_of(spec.typography),
                                       count_of(spec.components),
                                       text.size()};
  {
    std::lock_guard lock(analyzer.mutex);
    analyzer.specs.insert_or_assign(design_id, std::move(spec));
  }
  publish(state, protocol::WsEvent{{EventKind::DesignAnalyzed, std::move(summary)}});
  return spec_result(design_id, std::move(text));
}

WsResponse handle_get_design_spec(DesignAnalyzer& analyzer, const std::string& design_id) {
  std::lock_guard lock(analyzer.mutex);
  const auto it = analyzer.specs.find(design_id);
  if (it == analyzer.specs.end())
    return protocol::error_response(404, fmt::format("Design spec {} not found", design_id), true);
  return spec_result(design_id, write_design_spec_value(it->second));
}

WsResponse handle_generate_design_code(DaemonState& state, const std::string& design_id,
                                       const std::optional<std::string>& framework,
                                       const std::optional<std::string>& component_library) {
  auto& analyzer = analyzer_of(state);
  std::optional<DesignSpec> spec;
  {
    // a copy: an analysis that replaces the design description meanwhile does not reach
    // this generation
    std::lock_guard lock(analyzer.mutex);
    if (auto it = analyzer.specs.find(design_id); it != analyzer.specs.end()) spec = it->second;
  }
  if (!spec) {
    return protocol::error_response(
        404, fmt::format("Design spec for {} not found \u2014 run AnalyzeDesign first", design_id), true);
  }
  const auto options = design_code_options(parse_design_framework(framework), component_library);
  std::string files;
  json::Writer(files).begin_object().field("component", design_scaffold(*spec, options)).end_object();
  publish(state, protocol::WsEvent{{EventKind::DesignCodeGenerated, protocol::DesignCodeData{design_id, files}}});
  return WsResponse{{ResponseKind::DesignCodeResult, protocol::DesignCodeData{design_id, std::move(files)}}};
}

}  // namespace corvanta::daemon::design_analyzer
