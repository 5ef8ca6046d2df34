// An owner of a configuration table for the C++ code that uses the
// configuration-table library: the table is freed exactly once, on every path.
#pragma once

#include <memory>

#include "qconfig.h"

/// Frees a table made by qconfig_parse_file_2.
struct QconfigTableFree {
    void operator()(qconfig_table* table) const noexcept { qconfig_table_free(table); }
};

/// A table owned by its scope.
using QconfigTablePtr = std::unique_ptr<qconfig_table, QconfigTableFree>;
