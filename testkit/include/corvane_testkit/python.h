// Runs a Python program with Debian's interpreter (/usr/bin/python3, which
// has the python3-* packages the interop tests use as independent peers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_testkit {

// The interpreter's path.
const char* python();

// Runs `program` (the text of a script, given with -c) with `input` on its
// standard input and UTF-8 output; gives its non-empty output lines. A
// program that does not exit with status 0 fails the test, with its error
// output in the message.
std::vector<std::string> run_python(std::string_view program, std::string_view input = {});

// The non-empty lines of a text.
std::vector<std::string> lines_of(std::string_view text);

// Probes a tailnet discovery responder at host:port as an independent
// client (Python's socket module): sends "CORVANE-DISCOVER/1\n" and reads
// until the responder closes (3 s at most). "refused" when nothing listens,
// "silent" when it closed without a word, else "answer " and what it wrote
// (its line feed left off).
std::string python_discovery_probe(const std::string& host, std::uint16_t port = 47823);

}  // namespace corvane_testkit
