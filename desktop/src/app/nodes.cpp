/*
 * Moves the node list between memory and a JSON file, through typed entries both ways. Loading
 * parses the file and writes its entries out again, so the caller gets the entry writer's form and
 * not the file's own text. Saving indents that same form and replaces the file. File-system errors
 * are rethrown as plain runtime errors that keep only the message.
 */
#include "app/nodes.h"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

#include "corvanta/files/files.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/file.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"

namespace corvanta::desktop::app {
namespace fs = std::filesystem;

fs::path nodes_file_path() {
  fs::path dir;
  try {
    dir = files::global_dir();
  } catch (const std::exception&) {
    throw std::runtime_error("Cannot determine home directory");
  }
  std::error_code ec;
  // A folder that already exists is no error here, so this can run before each load and save.
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error(ec.message());
  return dir / "nodes.json";
}

namespace {

std::string nodes_json(const std::vector<NodeEntry>& nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ',';
    write_node_entry_object(out, nodes[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string load_nodes() {
  const fs::path path = nodes_file_path();
  std::optional<json::FileText> file;
  try {
    file = json::read_file_text(path);
  } catch (const std::system_error& e) {
    throw std::runtime_error(e.what());
  }
  if (!file) return "[]";
  auto nodes = json::read_document(file->text, [](const json::Value& v) {
    if (!v.is_array()) throw json::ReadError(json::fields::invalid_type(v, "a sequence"), json::fields::found_at(v));
    std::vector<NodeEntry> out;
    // An entry that cannot be read fails the whole load, so it is not silently missing from the
    // result.
    for (const auto& e : v.as_array()) out.push_back(json::fields::read_or_throw(e, read_node_entry));
    return out;
  });
  if (!nodes) throw std::runtime_error(nodes.error().to_string());
  return nodes_json(*nodes);
}

void save_nodes(const std::vector<NodeEntry>& nodes) {
  const fs::path path = nodes_file_path();
  try {
    files::write_atomic(path, json::pretty_text(nodes_json(nodes)), 0600);
  } catch (const std::system_error& e) {
    throw std::runtime_error(e.what());
  }
  // Logs the count and the path only, as entries may hold tokens.
  log::logger("corvanta_desktop::commands").info("Saved {} nodes to {}", nodes.size(), path.string());
}

}  // namespace corvanta::desktop::app
