// Filter dicts to MetadataFilter trees.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

#include "arguments.h"
#include "vellox/metadata/metadata_filter.h"

namespace vellox::python {

// Parses a filter dict. Runs with the interpreter lock held and before any
// store lock is taken, so a malformed filter changes nothing. Raises
// ValueError or TypeError with the messages of the filter language, and
// ValueError "Filter nesting depth exceeds maximum 64" for a filter nested
// deeper than metadata may be (the filter dict is level 1; every dict or
// list inside it adds one), and ValueError "Filter node count exceeds
// maximum 1000000" for a filter of more than kMaxFilterNodes dicts,
// conditions and operand values (counted once per appearance).
// REQUIRES: filter is a dict.
MetadataFilter parse_filter(nb::handle filter);

// None, or a dict parsed as above; any other type is a TypeError naming the
// argument.
std::optional<MetadataFilter> optional_filter(nb::handle obj, ArgName name);

}  // namespace vellox::python
