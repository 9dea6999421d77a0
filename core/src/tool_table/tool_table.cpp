#include "corvanta/tool_table/tool_table.h"

#include <bitset>

namespace corvanta::tool_table {

namespace {

using RowSet = std::bitset<kRowCount>;

std::size_t index_of(const Row& row) { return static_cast<std::size_t>(&row - kRows); }

// What each row runs, itself included, followed through once for all: a
// reach names a row, a script host runs every row of the script's road.
struct Closures {
  Closures() {
    for (std::size_t i = 0; i < kRowCount; ++i) {
      RowSet& set = runs[i];
      set.set(i);
      const Row& row = kRows[i];
      if (!row.reaches.empty())
        if (const Row* other = find(row.reaches)) set.set(index_of(*other));
      if (row.script_host)
        for (std::size_t j = 0; j < kRowCount; ++j)
          if (on(kRows[j], road::script)) set.set(j);
    }
    // the table is small: follow the reaches until nothing changes
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t i = 0; i < kRowCount; ++i) {
        RowSet next = runs[i];
        for (std::size_t j = 0; j < kRowCount; ++j)
          if (runs[i].test(j)) next |= runs[j];
        if (next != runs[i]) {
          runs[i] = next;
          grew = true;
        }
      }
    }
    for (std::size_t i = 0; i < kRowCount; ++i)
      for (std::size_t j = 0; j < kRowCount; ++j)
        if (runs[i].test(j)) does[i] |= kRows[j].does;
  }
  RowSet runs[kRowCount];
  DoesSet does[kRowCount] = {};
};

const Closures& closures() {
  static const Closures made;
  return made;
}

}  // namespace

DoesSet reached(const Row& row) { return closures().does[index_of(row)]; }

bool reaches(const Row& row, const Row& other) { return closures().runs[index_of(row)].test(index_of(other)); }

bool hands_task_over(std::string_view name) {
  const Row* row = find(name);
  const Row* spawn = find("spawn_agent");
  return row && spawn && reaches(*row, *spawn);
}

const Row* find_on(Roads road, std::string_view name) {
  const Row* row = find(name);
  return row && on(*row, road) ? row : nullptr;
}

const Row* find_cli_call(std::string_view name) {
  if (const Row* row = find_on(road::mcp, name)) return row;
  return find_cli(name);
}

}  // namespace corvanta::tool_table
