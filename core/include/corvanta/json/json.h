#pragma once
// The JSON layer: value tree, reader, writer, record helpers, files.

#include "corvanta/json/error.h"
#include "corvanta/json/file.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/read.h"
#include "corvanta/json/value.h"
#include "corvanta/json/write.h"
