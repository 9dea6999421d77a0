#pragma once
// What the envelope does with the data of one kind: a small table per kind,
// filled by the kind's family source file, so that the envelope and the
// shared tables never name a record type.

#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/paths.h"

namespace corvanta::protocol {

struct KindOps {
  // Reads the data value into out; `expecting` names the variant in the
  // error ("struct variant WsRequest::GetTask").
  bool (*read)(const json::Value& v, VariantData& out, std::string& err, std::string_view expecting);
  // Appends ,"data":... (nothing for a unit kind); false when the data is not
  // what the kind carries.
  bool (*write)(PayloadObject& obj, const VariantData& data);
  // A default value of what the kind carries.
  VariantData (*make_default)();
  // The text member `name` of the data; nullptr when there is none.
  const std::string* (*text)(const VariantData& data, std::string_view name);
  // Appends the path texts of the data (the fields the schema marks
  // "path"); nullptr for a record without any.
  void (*paths)(VariantData& data, std::vector<PathValue>& out);
};

const KindOps& kind_ops(RequestKind k);
const KindOps& kind_ops(ResponseKind k);
const KindOps& kind_ops(EventKind k);
std::string_view kind_expecting(RequestKind k);
std::string_view kind_expecting(ResponseKind k);
std::string_view kind_expecting(EventKind k);

// Shared by every kind without data and every kind kept as generic JSON.
extern const KindOps unit_kind_ops;
extern const KindOps json_kind_ops;

}  // namespace corvanta::protocol
