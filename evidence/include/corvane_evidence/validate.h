// The privacy gate of evidence sections: every string of a section must fall
// in one of the allowed classes (tokens, identifiers, a few free-text keys),
// every number must be an integer and every key a plain word, before the
// section may leave the process.
#pragma once

#include <optional>
#include <string>

#include "corvane_evidence/record.h"

namespace corvane_evidence {

// The privacy gate: nothing when the section may leave the process, else the
// first violation.
std::optional<std::string> validate_section(const SectionJson& section);
std::optional<std::string> walk(const SectionJson& value, const std::string& path);

}  // namespace corvane_evidence
