#pragma once
// The field types of the configuration files that the JSON layer does not
// know by itself.

#include <filesystem>
#include <string>

#include "corvanta/json/fields.h"

namespace corvanta::config {

// An absolute URL, read in its serialised form (normalize_url); a text that
// is not one is "invalid value: string \"x\", expected <the reason>".
using Url = std::string;
bool read_url(const json::Value& v, Url& out, json::fields::Failure& err);
void write_url(std::string& out, const Url& url);

// A path held as its text.
using Path = std::filesystem::path;
bool read_path(const json::Value& v, Path& out, json::fields::Failure& err);
void write_path(std::string& out, const Path& path);

}  // namespace corvanta::config
