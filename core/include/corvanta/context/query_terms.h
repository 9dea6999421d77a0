#pragma once
// The repository map's search terms of a chat text (see
// corvanta/agent/harness/query_terms.h, where they are made).

#include "corvanta/agent/harness/query_terms.h"

namespace corvanta::context::repo_map {
using agent::harness::query_terms;
using agent::harness::QueryTerms;
}  // namespace corvanta::context::repo_map
