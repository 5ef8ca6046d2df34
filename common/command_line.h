// The command-line shape that every program of the tree shares: a pure parser
// (getopt_long) that returns what the command line asks for, the options or
// what is wrong, and the printing of help, version and usage errors in main,
// in GNU wording.
#pragma once

#include <getopt.h>

#include <string>
#include <string_view>

/// What a command line asks for.
enum class CommandAction {
    run,              ///< do the program's work with the options parsed
    help,             ///< -h, --help: the help on standard output, exit 0
    version,          ///< -V, --version: the version on standard output, exit 0
    usage_error,      ///< a wrong option, value or operand; `error` says which
    missing_operand,  ///< an operand the program needs is missing; `error` says which
};

/// A parser's answer: `options` for a run, `error` for a usage error or a
/// missing operand (without the program's name).
template <typename Options>
struct ParsedCommandLine {
    CommandAction action = CommandAction::usage_error;
    Options options{};
    std::string error{};
};

/// A refusal of `action` (usage_error or missing_operand) saying `error`.
template <typename Options>
ParsedCommandLine<Options> refused_command_line(const std::string& error,
                                                CommandAction action = CommandAction::usage_error) {
    ParsedCommandLine<Options> parsed;
    parsed.action = action;
    parsed.error = error;
    return parsed;
}

/// The option as the user wrote it, for messages: "--name" of the entry of
/// `long_options` (ended by a zero entry) whose value is `code`, else "-c".
std::string option_name(int code, const option* long_options);

/// What getopt_long refused when it returned '?', in GNU wording, read from
/// getopt's state (optopt, optind) right after that call:
/// "unrecognized option '--x'" for an unknown long option or a value given
/// to one that takes none (the word as written), "invalid option -- 'x'" for
/// an unknown letter (named alone: it may sit inside a word such as "-nx").
/// `short_options` is the string given to getopt_long; every long option
/// without a letter there has a code of 256 or more.
std::string refused_option(char* const* argv, const char* short_options);

/// Prints the help `text` (whole lines) on standard output.
void print_help(std::string_view text);

/// Prints "PROG VERSION" on standard output.
void print_version(const char* version);

/// Prints "PROG: `error`" and then "Try 'PROG --help' for more information."
/// on standard error.
void print_usage_error(const std::string& error);
