// Project memories: the value types' JSON forms and the memory file.

#include "corvanta/agent/memory/memory.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <span>
#include <system_error>

#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/json/file.h"
#include "corvanta/json/kept_members.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::memory {
namespace fields = json::fields;

namespace {

// Serves both as the name opened relative to the .corvanta folder and as the last part of the full
// path shown in messages.
constexpr const char* kFileName = "memory.json";

// The order must match the MemoryCategory enumerators, because category_name() indexes this array
// with the enum's value and read_memory_category() casts the index it finds back to the enum.
constexpr std::array<std::string_view, 6> kCategoryNames = {"TechStack",    "CodingPattern", "UserPreference",
                                                            "Architecture", "Convention",    "Debugging"};
// Used only to list the valid names in the unknown-variant error. read_memory_source() compares
// against its own literals, so a new source has to be added in both places.
constexpr std::array<std::string_view, 3> kSourceNames = {"AutoExtracted", "ManualEntry", "UserCorrection"};

// "Name" or {"Name": value}: the name, and the value when there is one.
bool variant_of(const json::Value& v, std::string_view enum_text, std::string_view& name, const json::Value*& data,
                fields::Failure& err) {
  // Null means the plain string form was used. The object form points it at the value, even when
  // that value is a JSON null.
  data = nullptr;
  if (v.is_string()) {
    name = v.as_string();
    return true;
  }
  // Exactly one member is required: {} and an object with two names fall through to the type
  // error, since neither picks one variant.
  if (v.is_object() && v.as_object().size() == 1) {
    name = fields::member_key(v, 0);
    data = &fields::member_value(v, 0);
    return true;
  }
  return fields::fail_at(v, err, fields::invalid_type(v, enum_text));
}

// The fields of a struct variant, from an object (each once, both
// required, others skipped) or from an array of exactly their values.
bool variant_fields(const json::Value& v, std::string_view variant, std::span<const std::string_view> names,
                    std::span<std::string* const> out, fields::Failure& err) {
  const std::string expecting = "struct variant MemorySource::" + std::string(variant);
  const std::size_t count = names.size();
  if (v.is_array()) {
    const std::size_t n = fields::array_size(v);
    // The length is checked before any element is read, so a wrong count leaves the output strings
    // untouched. The two errors are worded differently: for UserCorrection, one element gives
    // "struct variant MemorySource::UserCorrection with 2 elements" as the expectation, three give
    // "2 elements in sequence".
    if (n < count)
      return fields::fail(
          err, fields::invalid_length(n, fmt::format("{} with {} element{}", expecting, count, count == 1 ? "" : "s")),
          v.end());
    if (n > count)
      return fields::fail(
          err, fields::invalid_length(n, fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s")),
          v.end());
    for (std::size_t i = 0; i < count; ++i) {
      const json::Value& e = fields::element(v, i);
      if (!fields::read_string(e, *out[i], err.text)) return fields::failed_at(e, err);
    }
    return true;
  }
  if (!v.is_object()) return fields::fail_at(v, err, fields::invalid_type(v, expecting));
  // Two slots cover the largest variant, UserCorrection. A variant with three fields needs a
  // larger array here.
  bool seen[2] = {false, false};
  for (std::size_t m = 0, n = fields::member_count(v); m < n; ++m) {
    const std::string_view key = fields::member_key(v, m);
    std::size_t f = 0;
    while (f < count && names[f] != key) ++f;
    if (f == count) continue;
    // A repeated known key is an error even when both values are equal. By then the first value is
    // already in the output, so callers must not use the output after a failure.
    if (seen[f]) return fields::fail(err, fields::duplicate_field(key), fields::member_key_end(v, m));
    seen[f] = true;
    const json::Value& value = fields::member_value(v, m);
    if (!fields::read_string(value, *out[f], err.text)) return fields::failed_at(value, err);
  }
  // Missing fields are looked for in the order of names, so an empty object for UserCorrection is
  // reported as lacking "original".
  for (std::size_t f = 0; f < count; ++f)
    if (!seen[f]) return fields::fail(err, fields::missing_field(names[f]), v.end());
  return true;
}

}  // namespace

// The cast is not range-checked, so the value must be one of the declared enumerators.
std::string_view category_name(MemoryCategory category) { return kCategoryNames[static_cast<std::size_t>(category)]; }

bool read_memory_category(const json::Value& v, MemoryCategory& out, fields::Failure& err) {
  std::string_view name;
  const json::Value* data = nullptr;
  if (!variant_of(v, "enum MemoryCategory", name, data, err)) return false;
  // The index reached becomes the enum's value: "Architecture" stops at 3, while an unknown name
  // runs to 6 and is refused.
  std::size_t i = 0;
  while (i < kCategoryNames.size() && kCategoryNames[i] != name) ++i;
  if (i == kCategoryNames.size()) return fields::fail_at(v, err, fields::unknown_variant(name, kCategoryNames));
  // A category carries no data, so {"Debugging": null} reads the same as "Debugging", and
  // {"Debugging": 1} fails at the value.
  if (data != nullptr && !data->is_null())
    return fields::fail_at(*data, err, fields::invalid_type(*data, "unit variant"));
  out = static_cast<MemoryCategory>(i);
  return true;
}

void write_memory_category(std::string& out, MemoryCategory category) {
  fields::write_string(out, category_name(category));
}

bool read_memory_source(const json::Value& v, MemorySource& out, fields::Failure& err) {
  std::string_view name;
  const json::Value* data = nullptr;
  if (!variant_of(v, "enum MemorySource", name, data, err)) return false;
  // Clears strings left from an earlier use of the object. The ManualEntry branch sets no kind, so
  // it relies on this default being ManualEntry.
  out = MemorySource{};
  if (name == "ManualEntry") {
    if (data != nullptr && !data->is_null())
      return fields::fail_at(*data, err, fields::invalid_type(*data, "unit variant"));
    return true;
  }
  // The name is checked before the data, so an unknown name is reported as such even when it has
  // no value.
  if (name != "AutoExtracted" && name != "UserCorrection")
    return fields::fail_at(v, err, fields::unknown_variant(name, kSourceNames));
  const std::string expecting = "struct variant MemorySource::" + std::string(name);
  // The other two sources need their fields, so a bare "AutoExtracted" string is refused here,
  // before data is dereferenced below.
  if (data == nullptr) return fields::fail_at(v, err, json::invalid_type("unit variant", expecting));
  if (name == "AutoExtracted") {
    out.kind = MemorySource::Kind::AutoExtracted;
    static constexpr std::string_view names[] = {"session_id"};
    std::string* const slots[] = {&out.session_id};
    return variant_fields(*data, name, names, slots, err);
  }
  out.kind = MemorySource::Kind::UserCorrection;
  static constexpr std::string_view names[] = {"original", "correction"};
  // Slots pair with names by position, and the array form is read in this order too.
  std::string* const slots[] = {&out.original, &out.correction};
  return variant_fields(*data, name, names, slots, err);
}

void write_memory_source(std::string& out, const MemorySource& source) {
  switch (source.kind) {
    case MemorySource::Kind::ManualEntry: out += R"("ManualEntry")"; return;
    case MemorySource::Kind::AutoExtracted:
      out += R"({"AutoExtracted":{"session_id":)";
      fields::write_string(out, source.session_id);
      out += "}}";
      return;
    case MemorySource::Kind::UserCorrection:
      out += R"({"UserCorrection":{"original":)";
      fields::write_string(out, source.original);
      out += R"(,"correction":)";
      fields::write_string(out, source.correction);
      out += "}}";
      return;
  }
}

std::filesystem::path memory_file_path(const std::filesystem::path& project_dir) {
  return project_dir / ".corvanta" / kFileName;
}

// One bad memory fails the whole list: the exception leaves the loop, so no partly filled vector
// is returned.
json::Result<std::vector<Memory>> parse_memory_list(std::string_view text) {
  return json::read_document(text, [](const json::Value& doc) {
    if (!doc.is_array()) throw json::ReadError(fields::invalid_type(doc, "a sequence"), fields::found_at(doc));
    std::vector<Memory> out;
    out.reserve(doc.as_array().size());
    for (const json::Value& e : doc.as_array()) out.push_back(fields::read_or_throw(e, read_memory));
    return out;
  });
}

std::string memory_list_json(const std::vector<Memory>& memories) {
  std::string out = "[";
  for (std::size_t i = 0; i < memories.size(); ++i) {
    if (i > 0) out += ',';
    write_memory_object(out, memories[i]);
  }
  out += ']';
  return out;
}

std::string memory_file_text(const std::vector<Memory>& memories) {
  return json::pretty_text(memory_list_json(memories));
}

// There are three outcomes. A missing folder or file returns the default MemoryFile with no error
// text, an unreadable or malformed one is marked damaged with the reason, and a good one carries
// both the memories and the raw text.
MemoryFile read_memory_file(const std::filesystem::path& project_dir) {
  MemoryFile file;
  std::string text;
  try {
    // beneath the project's folder, and never through a .corvanta that is a
    // link: a repository could point it at another project's file
    const auto folder = own_folder::open(project_dir, ".corvanta");
    if (!folder || !folder->status(kFileName)) return file;
    text = folder->read(kFileName, files::max_file_bytes());
    // Checked before parsing; the throw lands in the general handler below, so bad bytes are
    // reported as damage with the file's path.
    if (!text::is_valid_utf8(text))
      throw std::system_error(EILSEQ, std::generic_category(), memory_file_path(project_dir).string());
  } catch (const files::BeneathError& e) {
    file.state = MemoryFile::State::damaged;
    // The error's own path is relative to the .corvanta folder, so the full path is rebuilt to
    // make the message useful.
    file.error = fmt::format("{}: {}", (project_dir / ".corvanta" / e.path()).string(), e.code().message());
    return file;
  } catch (const std::exception& e) {
    file.state = MemoryFile::State::damaged;
    file.error = e.what();
    return file;
  }
  auto list = parse_memory_list(text);
  if (!list) {
    file.state = MemoryFile::State::damaged;
    file.error = list.error().to_string();
    return file;
  }
  file.state = MemoryFile::State::read;
  file.memories = std::move(*list);
  // The raw text is kept because write_memory_file() compares it with what these memories would
  // have produced.
  file.text = std::move(text);
  return file;
}

void write_memory_file(const std::filesystem::path& project_dir, const std::vector<Memory>& memories,
                       const MemoryFile* read_before) {
  std::string text = memory_file_text(memories);
  // Passing the old text together with its re-rendered form lets members this code does not write
  // be told apart from those it does. The old text comes from read_before and not from the disk,
  // so later changes to the file are not merged. With null, or a state other than read, the new
  // text is written as it is.
  if (read_before != nullptr && read_before->state == MemoryFile::State::read)
    text = json::keep_unknown_members(read_before->text, memory_file_text(read_before->memories), text, true);
  // Stays outside the try block: make() already puts the full path into its errors.
  const files::ProjectRoot folder = own_folder::make(project_dir, ".corvanta");
  try {
    folder.write(kFileName, text);
  } catch (const files::BeneathError& e) {
    throw std::system_error(e.code(), (project_dir / ".corvanta" / e.path()).string());
  }
}

}  // namespace corvanta::agent::memory
