#pragma once
// Reading a flow file. The YAML is read strictly: exactly one document,
// anchors and aliases allowed, a key given twice in one record refused.
// The top level reads scalars as the text they are written as; inside
// `steps` every plain scalar is typed first (null, boolean, integer,
// floating point, else string) and a field takes only its own type, so a
// step with `label: 5` or an unquoted number in its env does not read.
// Each step item is tried as a command step, a flow reference and a model
// claim, in that order; the first that reads is taken.
//
// Messages name the dotted path of the value that failed and where it
// starts: "on_flow_start[0]: missing field `run` at line 3 column 5".

#include <filesystem>
#include <string_view>

#include "corvanta/testflow/flow_definition.h"

namespace corvanta::testflow::flow_parser {

// Reads and parses the file. Throws persistence::OrchError (InternalError):
// "Internal error: Failed to read flow file {path}: {reason}" or
// "Internal error: Failed to parse flow YAML: {message}".
FlowDefinition parse_flow_file(const std::filesystem::path& path);

// Parses flow text; throws the same "Failed to parse flow YAML: ..." error.
FlowDefinition parse_flow_text(std::string_view yaml);

}  // namespace corvanta::testflow::flow_parser
