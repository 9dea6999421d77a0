#pragma once
// The JSON layer: value tree, reader, writer, field readers of records, files.

#include "corvanta/json/error.h"
#include "corvanta/json/file.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/value.h"
#include "corvanta/json/write.h"
