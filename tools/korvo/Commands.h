// Subcommands of korvo that live in their own files register themselves here.
//
// A file adds, for example, `korvo inspect pkg FILE` with:
//   static korvo::CCommandRegistrar s_Pkg("inspect", [](CLI::App& inspect, int& exitCode) {
//       auto* pkg = inspect.add_subcommand("pkg", "List a package's entries");
//       ...
//       pkg->callback([&exitCode] { exitCode = Run(...); });
//   });
// The callback runs after parsing; it sets exitCode (0 success, 1 failure)
// and may throw std::exception, which main prints as "korvo: <message>".
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvo {

using CommandSetup = std::function<void(CLI::App& group, int& exitCode)>;

class CCommandRegistrar {
public:
    // group: the name of the top-level command the setup adds under
    // ("inspect"), or "" to add top-level commands.
    CCommandRegistrar(const char* group, CommandSetup setup);
};

// Runs every registered setup for the group.
void SetupCommands(const std::string& group, CLI::App& app, int& exitCode);

// Printable ASCII as is, every other byte (and the backslash) as \xNN, so
// that bytes from a file never reach the terminal as control codes. With
// keepLineFeeds, line feeds stay (for messages of several lines).
std::string Printable(const std::string& bytes, bool keepLineFeeds = false);
// The same for the library's own messages: they are printable already (names
// from outside appear in them as \xNN), so a backslash stays one, as in a
// Windows path, and line feeds stay.
std::string PrintableMessage(const std::string& text);

// The whole file; throws std::runtime_error "cannot read <path>".
std::vector<uint8_t> ReadInputFile(const std::string& path);

}  // namespace korvo
