#pragma once
// Reading one JSON document of a file into a record: the syntax error or the
// record reader's error, located in the text (" at line L column C").

#include <string_view>

#include "corvanta/json/error.h"
#include "corvanta/json/parse.h"

namespace corvanta::project_registry::detail {

template <class F>
auto read_document(std::string_view text, F&& read) -> json::Result<decltype(read(json::Value{}))> {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  auto r = json::try_read([&] { return read(*doc); });
  if (!r) {
    json::Error e = r.error();
    e.locate(text);
    return e;
  }
  return r;
}

}  // namespace corvanta::project_registry::detail
